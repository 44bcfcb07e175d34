/* Velmarix: configuration record, device types, version, open and close. */
#ifndef VELMARIX_CONFIG_H
#define VELMARIX_CONFIG_H

#include "status.h"

ORV_EXTERN_C_BEGIN

/* Defined in frame.h (whose typedef C99 allows only once). */
struct ORV_Frame;

/* Device type codes. The generic codes select an interface class; the specific
 * codes name a product (see ORVgetVersion for the full list). */
typedef int32_t ORV_DeviceType;
enum {
    ORV_DeviceTypeAny = 0,           /* try every interface in turn */
    ORV_DeviceTypeGenericEth = 1,
    ORV_DeviceTypeGenericUsb = 2,
    ORV_DeviceTypeGenericUart = 3,
    ORV_DeviceTypeGenericStream = 15 /* play back a moxstream file */
};

/* What an enqueue into a full queue does. */
typedef int32_t ORV_QueueMode;
enum {
    ORV_QueueModeDoNotQueue = 0,
    ORV_QueueModeDropOldest = 1,
    ORV_QueueModeDropCurrent = 2,
    ORV_QueueModeAvoidDrop = 3
};

/* Frame callbacks. The frame is valid only during the call (clone it to keep
 * it). Thread: the interface's frame thread, or the client's thread for a K40
 * camera without capture thread. */
typedef void (*ORV_FrameArrivedCallback)(struct ORV_Frame *frame);
typedef void (*ORV_FrameArrivedExCallback)(ORV_WrapperInst *handle, struct ORV_Frame *frame);

/* The configuration record: 37 fields, each at the start of its own 8-byte
 * slot (field i at byte 8*i), so that a client may fill it by index with the
 * help of ORVgetConfigStructOrg. All zero is the default of every field. */
typedef struct ORV_Config {
    uint8_t *udpDataIpAddr;              /*  0 local IPv4 address receiving the frame stream */
    uint8_t udpDataIpAddrLen;            /*  1 */
    uint8_t pad1_[7];
    uint16_t udpDataPort;                /*  2 */
    uint8_t pad2_[6];
    uint8_t *udpControlOutIpAddr;        /*  3 device address for UDP control */
    uint8_t udpControlOutIpAddrLen;      /*  4 */
    uint8_t pad4_[7];
    uint16_t udpControlOutPort;          /*  5 */
    uint8_t pad5_[6];
    uint8_t *udpControlInIpAddr;         /*  6 local address for UDP control responses */
    uint8_t udpControlInIpAddrLen;       /*  7 */
    uint8_t pad7_[7];
    uint16_t udpControlInPort;           /*  8 */
    uint8_t pad8_[6];
    uint8_t *tcpDeviceIpAddr;            /*  9 device address for TCP control */
    uint8_t tcpDeviceIpAddrLen;          /* 10 */
    uint8_t pad10_[7];
    uint16_t tcpDataPort;                /* 11 */
    uint8_t pad11_[6];
    uint16_t tcpControlPort;             /* 12 */
    uint8_t pad12_[6];
    char *uartPortName;                  /* 13 */
    uint32_t uartBaudRate;               /* 14 */
    uint8_t pad14_[4];
    uint8_t uartDataBits;                /* 15 */
    uint8_t pad15_[7];
    uint8_t uartStopBits;                /* 16 */
    uint8_t pad16_[7];
    uint8_t uartParity;                  /* 17 */
    uint8_t pad17_[7];
    uint8_t uartTransmitterAddress;      /* 18 */
    uint8_t pad18_[7];
    uint8_t uartReceiverAddress;         /* 19 */
    uint8_t pad19_[7];
    int32_t deviceType;                  /* 20 ORV_DeviceType; rewritten to its class by ORVopen */
    uint8_t pad20_[4];
    char *pon;                           /* 21 required product order number, null = any */
    uint32_t serialNumber;               /* 22 required serial number, 0 = any */
    uint8_t pad22_[4];
    char *calibFileName;                 /* 23 K40 */
    char *zFactorsFileName;              /* 24 K40 */
    char *wigglingFileName;              /* 25 not used */
    int32_t frameMode;                   /* 26 ORV_FrameMode set while opening */
    uint8_t pad26_[4];
    ORV_InfoEventCallback infoEvent;     /* 27 */
    ORV_InfoEventExCallback infoEventEx; /* 28 preferred over infoEvent */
    uint8_t verbosity;                   /* 29 0..10 */
    uint8_t pad29_[7];
    ORV_FrameArrivedCallback frameArrived;     /* 30 */
    ORV_FrameArrivedExCallback frameArrivedEx; /* 31 */
    uint16_t frameQueueLength;           /* 32 0 = no frame queue */
    uint8_t pad32_[6];
    int32_t frameQueueMode;              /* 33 ORV_QueueMode: DropOldest or DropCurrent */
    uint8_t pad33_[4];
    uint16_t averageWindowLength;        /* 34 K40 */
    uint8_t pad34_[6];
    char *moxstreamFilename;             /* 35 recording to play back */
    char *infoEventFilename;             /* 36 every event is appended to this file */
} ORV_Config;

/* One row per configuration field: its name and whether the slot holds a
 * pointer to an address or a text. */
typedef struct ORV_ConfigStructOrg {
    const char *name;
    uint8_t isPointer;
} ORV_ConfigStructOrg;

ORV_EXPORT extern const ORV_ConfigStructOrg orvConfigStructOrg[37];
ORV_EXPORT extern const uint32_t orvConfigStructOrgLen;

/* Zeroes all 37 slots. Returns: Ok; InvalidParameter for null. */
ORV_EXPORT ORV_Status ORVinitConfig(ORV_Config *config);

/* Returns orvConfigStructOrg; writes 37 and 8 where the pointers are given.
 * Ownership: the table is static; do not free. */
ORV_EXPORT const ORV_ConfigStructOrg *ORVgetConfigStructOrg(uint32_t *fieldCount, uint8_t *bytesPerField);

/* Library version (2.5.0), build date and time, and the supported device types.
 * supportedDeviceTypesLen: in = capacity in entries, out = entries written.
 * Returns: Ok; OutOfMemory when a buffer is too small (see the docs). */
ORV_EXPORT ORV_Status ORVgetVersion(int32_t *verMajor, int32_t *verMinor, int32_t *verPatch,
                                    char *buildDateTime, uint32_t buildDateTimeLen,
                                    uint16_t *supportedDeviceTypes, uint32_t *supportedDeviceTypesLen);

/* Device type classes. */
ORV_EXPORT bool ORVisEthDevice(int32_t deviceType);
ORV_EXPORT bool ORVisUsbDevice(int32_t deviceType);
ORV_EXPORT bool ORVisK40Device(int32_t deviceType);
ORV_EXPORT bool ORVisUartDevice(int32_t deviceType);

/* Opens a device. config->deviceType is rewritten to its class (1, 2, 3) on the
 * way. *handle receives the new handle, null on failure.
 * Ownership: the handle is the client's until ORVclose.
 * Thread: any client thread; the interface's threads may call the frame and
 * event callbacks before ORVopen returns.
 * Returns: Ok; InvalidParameter (nulls, device type, queue settings); OutOfMemory;
 * DeviceUnreachable (device type 0 and no interface found a device); or the
 * status of the one interface the device type selects. */
ORV_EXPORT ORV_Status ORVopen(ORV_Config *config, ORV_WrapperInst **handle);

/* Closes the handle: stops the interface's threads and releases everything.
 * Takes the address of the client's handle variable (left unchanged). A failing
 * interface close keeps the handle valid.
 * Thread: not while another thread uses the handle.
 * Returns: Ok; InvalidParameter; OutOfMemory; the interface close's status. */
ORV_EXPORT ORV_Status ORVclose(ORV_WrapperInst **handle);

ORV_EXTERN_C_END

#endif
