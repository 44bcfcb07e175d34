/* Velmarix: writing and reading device flash (firmware, calibration, lens data). */
#ifndef VELMARIX_FLASH_H
#define VELMARIX_FLASH_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* What a flash transfer writes or reads. The areas named by a number are the
 * device's own; the library only routes them. Values without a name (3) and
 * values above 16 are rejected. */
typedef uint32_t ORV_FlashTarget;
enum {
    ORV_FlashTargetArea11 = 0,
    ORV_FlashTargetFirmware = 1,
    ORV_FlashTargetAddressed = 2,       /* flash `flashId` at `address` */
    ORV_FlashTargetArea21 = 4,
    ORV_FlashTargetAddressedFlash2 = 5, /* the third flash at `address` */
    ORV_FlashTargetArea31 = 6,
    ORV_FlashTargetWiggling = 7,
    ORV_FlashTargetArea41 = 8,
    ORV_FlashTargetIntrinsicColor = 9,  /* color intrinsics record */
    ORV_FlashTargetArea43 = 10,
    ORV_FlashTargetArea23 = 11,
    ORV_FlashTargetFpn = 12,            /* K40 only */
    ORV_FlashTargetFppn = 13,           /* K40 only */
    ORV_FlashTargetGeomModel = 14,      /* geometric lens model record */
    ORV_FlashTargetArea25 = 15,         /* update only */
    ORV_FlashTargetArea32 = 16          /* update only */
};

/* Which flash memory ORV_FlashTargetAddressed means. */
typedef uint32_t ORV_FlashId;
enum {
    ORV_FlashIdFirst = 0,
    ORV_FlashIdSecond = 1
};

/* One flash transfer (client-owned). */
struct ORV_FlashUpdateConfig {
    ORV_FlashTarget target;
    ORV_FlashId flashId; /* only with ORV_FlashTargetAddressed */
    uint32_t address;    /* only with the two addressed targets */
    uint8_t *data;       /* update: the content; read: the client's buffer */
    uint32_t dataLen;    /* update: bytes in data; read: in = capacity, out = bytes received (0 if too small) */
};

/* Progress of a transfer: (status, percentage). Percentages do not decrease
 * within one transfer; success ends with (Ok, 100), failure with (status, 0),
 * a device that never finishes an update with (TimeOut, 80). The result is
 * ignored. Thread: called on the caller's thread, during an Ethernet transfer
 * while the control connection is reserved: it must not issue requests on the
 * same handle. */
typedef int (*ORV_ProgressReport)(ORV_Status status, uint8_t percentage);

/* Writes config->data to the device's flash and follows the device until it
 * has stored it (up to 300 s after the transfer). progressReport may be null.
 * Ownership: config and its data stay the caller's. Thread: blocks the caller.
 * Returns: Ok; InvalidParameter (null handle/config, rejected target or flash
 * id, no data); NotConnected; DeviceUnreachable; RuntimeError (the device's
 * failure states); CrcError; TimeOut; Unknown; NotSupported (interface). */
ORV_EXPORT ORV_Status ORVflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                                     ORV_ProgressReport progressReport);

/* Reads a flash target into config->data (capacity config->dataLen); dataLen
 * becomes the bytes received. progressReport may be null.
 * Ownership: config and its buffer stay the caller's. Thread: blocks the caller.
 * Returns: Ok; InvalidParameter; OutOfMemory (buffer too small: dataLen 0);
 * NotConnected; DeviceUnreachable; RuntimeError; CrcError; NotSupported. */
ORV_EXPORT ORV_Status ORVflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                                   ORV_ProgressReport progressReport);

/* Read a whole file and update the firmware, FPN, FPPN or wiggling target with
 * it. Ownership: the file name stays the caller's; the file is closed before
 * the transfer. Thread: blocks the caller.
 * Returns: the file layer's status when the file cannot be opened, measured or
 * read; OutOfMemory; otherwise as ORVflashUpdate. */
ORV_EXPORT ORV_Status ORVfirmwareUpdate(ORV_WrapperInst *handle, const char *filename,
                                        ORV_ProgressReport progressReport);
ORV_EXPORT ORV_Status ORVfpnUpdate(ORV_WrapperInst *handle, const char *filename,
                                   ORV_ProgressReport progressReport);
ORV_EXPORT ORV_Status ORVfppnUpdate(ORV_WrapperInst *handle, const char *filename,
                                    ORV_ProgressReport progressReport);
ORV_EXPORT ORV_Status ORVwigglingUpdate(ORV_WrapperInst *handle, const char *filename,
                                        ORV_ProgressReport progressReport);

ORV_EXTERN_C_END

#endif
