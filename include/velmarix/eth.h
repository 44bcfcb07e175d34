/* Velmarix: the Ethernet interface (control protocol values and the interface
 * functions that ORVopen places in the handle's operation slots). Clients
 * normally use the generic functions of device.h; these are reached through
 * the handle. */
#ifndef VELMARIX_ETH_H
#define VELMARIX_ETH_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* Commands of the control protocol (byte 3 of a control message). Each flash
 * read command is its update command plus 100. */
typedef uint8_t ORV_EthCommand;
enum {
    ORV_EthCommandReadRegister = 3,
    ORV_EthCommandWriteRegister = 4,
    ORV_EthCommandReset = 7,
    ORV_EthCommandFlashUpdateArea11 = 11,
    ORV_EthCommandFlashUpdateFirmware = 12,
    ORV_EthCommandFlashUpdateAddressed = 13,
    ORV_EthCommandFlashUpdateArea21 = 21,
    ORV_EthCommandFlashUpdateWiggling = 22,
    ORV_EthCommandFlashUpdateArea23 = 23,
    ORV_EthCommandFlashUpdateGeomModel = 24,
    ORV_EthCommandFlashUpdateArea25 = 25,
    ORV_EthCommandFlashUpdateArea31 = 31,
    ORV_EthCommandFlashUpdateArea32 = 32,
    ORV_EthCommandFlashUpdateArea41 = 41,
    ORV_EthCommandFlashUpdateIntrinsicColor = 42,
    ORV_EthCommandFlashUpdateArea43 = 43,
    ORV_EthCommandFlashReadArea11 = 111,
    ORV_EthCommandFlashReadFirmware = 112,
    ORV_EthCommandFlashReadAddressed = 113,
    ORV_EthCommandFlashReadArea21 = 121,
    ORV_EthCommandFlashReadWiggling = 122,
    ORV_EthCommandFlashReadArea23 = 123,
    ORV_EthCommandFlashReadGeomModel = 124,
    ORV_EthCommandFlashReadArea31 = 131,
    ORV_EthCommandFlashReadArea41 = 141,
    ORV_EthCommandFlashReadIntrinsicColor = 142,
    ORV_EthCommandFlashReadArea43 = 143,
    ORV_EthCommandDiscovery = 253,
    ORV_EthCommandKeepAlive = 254
};

/* Sub-command (byte 4): 0, or the flash number of the addressed flash commands. */
typedef uint8_t ORV_EthSubCommand;
enum { ORV_EthSubCommandNone = 0 };

/* State of one channel of an Ethernet connection. */
typedef uint8_t ORV_EthConnectionStatus;
enum {
    ORV_EthConnectionStatusNone = 0,        /* not configured, or the other control channel won */
    ORV_EthConnectionStatusPending = 1,     /* configured; the connection monitor opens it */
    ORV_EthConnectionStatusLost = 2,        /* TCP: a send or receive failed; reconnecting */
    ORV_EthConnectionStatusUnanswered = 3,  /* UDP control: a request timed out; socket kept */
    ORV_EthConnectionStatusConnected = 8,   /* socket open, first answer awaited */
    ORV_EthConnectionStatusAlive = 16,      /* an answer or datagram was received */
    ORV_EthConnectionStatusClosed = 255     /* closed while the handle closes */
};

/* Opens an Ethernet device for a handle made by ORVopen: starts the connection
 * monitor, waits (at most 5 s) until the configured channels answer, checks
 * pon and serialNumber, sets frameMode and starts the frame thread.
 * Ownership: the connection record belongs to the handle until ORVETHclose.
 * Thread: the client's; the frame and event callbacks may run before it returns.
 * Returns: Ok; InvalidParameter (missing or non-IPv4 addresses, no channel,
 * data channel without callback or queue); OutOfMemory; DeviceUnreachable
 * (timeout, wrong device); or the status of a failed register read. */
ORV_EXPORT ORV_Status ORVETHopen(ORV_Config *config, ORV_WrapperInst *handle);
/* Stops the threads, closes the sockets and frees the connection record.
 * Ownership: releases the queue, recording, JPEG switch and undistortion state.
 * Thread: the client's; never from a frame callback of the same handle.
 * Returns: Ok; InvalidParameter; TimeOut when operations still run after 10 s
 * (the record stays and may be closed again). */
ORV_EXPORT ORV_Status ORVETHclose(ORV_WrapperInst *handle);
/* True once the connection monitor was started. Thread: any. */
ORV_EXPORT bool ORVETHisRunning(ORV_WrapperInst *handle);
/* True when every configured channel is alive. Thread: any. */
ORV_EXPORT bool ORVETHisConnected(ORV_WrapperInst *handle);

/* The settings and register operations below all follow the same rule: a null
 * handle or record gives InvalidParameter, a closing handle IllegalOperation;
 * device failures come back as DeviceUnreachable, NotConnected, CrcError,
 * RuntimeError, IllegalOperation or InvalidParameter (device answer codes).
 * Thread: any client thread; one request and its response at a time. */

/* Reads consecutive 16-bit registers into data (one per element).
 * registerCount: in = wanted (null = 1), out = delivered. Over UDP control a
 * request is tried three times. Returns: Ok; InvalidParameter (address overflow,
 * count 0); the device's statuses. */
ORV_EXPORT ORV_Status ORVETHreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                         uint32_t *registerCount);
/* Writes consecutive 16-bit registers (the low 16 bits of each element).
 * registerCount: in = count (null = 1), out = written. Returns: as read. */
ORV_EXPORT ORV_Status ORVETHwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                          uint32_t *registerCount);
/* Integration time (register 5), 1..65535 when set. Returns: Ok; InvalidParameter. */
ORV_EXPORT ORV_Status ORVETHgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime);
ORV_EXPORT ORV_Status ORVETHsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime);
/* Frame rate in frames per second (register 10), 1.0..65535.0 when set
 * (truncated to an integer). Returns: Ok; InvalidParameter. */
ORV_EXPORT ORV_Status ORVETHgetFrameRate(ORV_WrapperInst *handle, float *frameRate);
ORV_EXPORT ORV_Status ORVETHsetFrameRate(ORV_WrapperInst *handle, float frameRate);
/* Modulation frequency in Hz (register 9 in units of 10 kHz); set picks the
 * nearest frequency the device type supports. Returns: Ok; NotSupported. */
ORV_EXPORT ORV_Status ORVETHgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
ORV_EXPORT ORV_Status ORVETHsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency);
/* Global offset of the current modulation frequency (signed 16-bit register).
 * Returns: Ok; InvalidParameter (out of range); NotSupported. */
ORV_EXPORT ORV_Status ORVETHgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset);
ORV_EXPORT ORV_Status ORVETHsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset);
/* Selects the channels the device sends (register 4) and verifies the change
 * after 1 s. Returns: Ok; NotSupported (mode unknown or refused by the device). */
ORV_EXPORT ORV_Status ORVETHsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
/* Device information from the device's registers.
 * Ownership: *deviceInfo is the client's (ORVfreeDeviceInfo). Returns: Ok;
 * InvalidParameter; OutOfMemory. */
ORV_EXPORT ORV_Status ORVETHgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
/* Resets the device. Returns: Ok; the device's statuses. */
ORV_EXPORT ORV_Status ORVETHsendReset(ORV_WrapperInst *handle);
/* Stores the current configuration in the device's non-volatile memory, or
 * restores its defaults; each may take up to about 40 s.
 * Returns: Ok; RuntimeError when the device reports a failure; read/write statuses. */
ORV_EXPORT ORV_Status ORVETHwriteCurrentConfigToNvm(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVETHrestoreDefaultConfig(ORV_WrapperInst *handle);
/* Library parameters of the Ethernet interface: keep-alive interval, control
 * CRC, and the stream counters (read and reset). Thread: any.
 * Returns: Ok; InvalidParameter; NotSupported for other parameters. */
ORV_EXPORT ORV_Status ORVETHsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
ORV_EXPORT ORV_Status ORVETHgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
/* Oldest queued frame, waiting up to timeout ms (0 = no limit); flush empties
 * the queue. Ownership: *frame is the client's (ORVfreeFrame).
 * Returns: Ok; TimeOut; IllegalOperation without a frame queue. */
ORV_EXPORT ORV_Status ORVETHgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
ORV_EXPORT ORV_Status ORVETHflushFrameQueue(ORV_WrapperInst *handle);
/* Starts recording frames (config given) or stops the running recording (null).
 * Ownership: the recording belongs to the handle; closing the handle stops it.
 * Returns: Ok; InvalidParameter; the recorder's statuses (IllegalOperation
 * while a recording runs, file and memory failures). */
ORV_EXPORT ORV_Status ORVETHstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                          ORV_GrabbingConfig *grabbingConfig);
/* Flash transfer over the control channel (see flash.h for the rules). */
ORV_EXPORT ORV_Status ORVETHflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);
ORV_EXPORT ORV_Status ORVETHflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);

ORV_EXTERN_C_END

#endif
