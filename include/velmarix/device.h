/* Velmarix: operations on an opened device (settings, registers, library
 * parameters, frames on demand, device information, recording start). */
#ifndef VELMARIX_DEVICE_H
#define VELMARIX_DEVICE_H

#include "config.h"
#include "frame.h"

ORV_EXTERN_C_BEGIN

/* Device information. Ownership: allocated by the library, released by the
 * client with ORVfreeDeviceInfo; every pointer field owns its allocation. */
typedef struct ORV_DeviceInfo {
    int32_t deviceType;
    char *productOrderNumber;
    uint32_t serialNumber;
    uint32_t firmwareVersionMajor;
    uint32_t firmwareVersionMinor;
    uint32_t firmwareVersionPatch;
    uint32_t infoWord1;
    uint32_t infoWord2;
    uint32_t infoWord3;
    uint8_t *deviceMacAddr;
    uint32_t deviceMacAddrLen;
    uint8_t *deviceIpAddr;
    uint32_t deviceIpAddrLen;
    uint8_t *subnetMask;
    uint32_t subnetMaskLen;
    uint8_t *gatewayIpAddr;
    uint32_t gatewayIpAddrLen;
    uint16_t tcpDataPort;
    uint16_t tcpControlPort;
    uint8_t *udpDataIpAddr;
    uint32_t udpDataIpAddrLen;
    uint16_t udpDataPort;
    uint16_t udpControlPort;
} ORV_DeviceInfo;

/* Library parameters (float values). */
typedef int32_t ORV_LibParam;
enum {
    ORV_LibParamKeepAliveMsgInterval = 0,
    ORV_LibParamCrcControlEnabled = 1,
    ORV_LibParamStreamTotalFrameCount = 2,
    ORV_LibParamStreamAutoPlaybackSpeed = 3,
    ORV_LibParamStreamPos = 4,
    ORV_LibParamStreamPosIncrement = 5,
    ORV_LibParamTestPattern = 6,
    ORV_LibParamPauseCaptureThread = 7,
    ORV_LibParamOutputPhase = 8,
    ORV_LibParamUndistortEnabled = 9,
    ORV_LibParamInfoEventVerbosity = 10,
    ORV_LibParamJpgDecodeEnabled = 11,
    ORV_LibParamDataStreamBytesReceived = 12, /* read and reset */
    ORV_LibParamFramesReceived = 13,          /* read and reset */
    ORV_LibParamMeasuredFrameRate = 14,       /* read only */
    /* Loss accounting of the Ethernet frame stream; each is read and reset. */
    ORV_LibParamDatagramsReceived = 15,          /* datagrams that arrived on the data socket */
    ORV_LibParamDatagramsDroppedShort = 16,      /* too short for their header, or a lying payload length */
    ORV_LibParamDatagramsDroppedCrc = 17,        /* CRC-32 mismatch */
    ORV_LibParamDatagramsDroppedCapacity = 18,   /* packet index beyond what a frame may use */
    ORV_LibParamDatagramsDroppedLate = 19,       /* duplicates, or packets of a frame no longer held */
    ORV_LibParamFramesIncomplete = 20,           /* frames given up before all their packets arrived */
    ORV_LibParamFramesDecodeFailed = 21,         /* complete frames the decoder rejected */
    ORV_LibParamFramesDelivered = 22,            /* frames handed to the fan-out */
    ORV_LibParamFramesDroppedByQueue = 23        /* frames the full frame queue dropped */
};

/* Channels a device delivers. */
typedef int32_t ORV_FrameMode;
enum {
    ORV_FrameModeCurrentConfig = 0,
    ORV_FrameModeDistAmp = 1,
    ORV_FrameModeXAmp = 2,
    ORV_FrameModeDistAmpFlags = 3,
    ORV_FrameModeXYZ = 4,
    ORV_FrameModeXYZAmp = 5,
    ORV_FrameModeDistAmpColor = 6,
    ORV_FrameModeXYZAmpFlags = 7,
    ORV_FrameModeRawPhases = 8,
    ORV_FrameModeIntensities = 9,
    ORV_FrameModeDistColor = 10,
    ORV_FrameModeDistAmpAuxiliary = 11,
    ORV_FrameModeXYZColor = 12
};

/* Flash transfer configuration, defined in flash.h. */
typedef struct ORV_FlashUpdateConfig ORV_FlashUpdateConfig;

/* Recording configuration (client-owned). */
typedef struct ORV_GrabbingConfig {
    char *filename; /* file to create; an existing file is replaced */
} ORV_GrabbingConfig;

/* All functions below: a null handle gives InvalidParameter (false for the two
 * truth queries) without any event. Thread: any client thread, not while
 * another thread closes the handle; the interfaces serialise device access.
 * Other statuses come from the device's interface and are passed on unchanged:
 * NotSupported, IllegalOperation (closing), NotConnected, TimeOut, RuntimeError ...
 * With verbosity above 6 (calls that change something) or above 10 (queries)
 * each call is logged as an Information event, and a query's result after
 * success; OutOfMemory when such a log cannot be formatted (nothing is done). */

/* Whether the interface's threads run / the device connection is up. */
ORV_EXPORT bool ORVisRunning(ORV_WrapperInst *handle);
ORV_EXPORT bool ORVisConnected(ORV_WrapperInst *handle);
/* Reads the device's identity and network settings.
 * Ownership: *deviceInfo is the client's (ORVfreeDeviceInfo). */
ORV_EXPORT ORV_Status ORVgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
/* Selects the channels the device delivers. */
ORV_EXPORT ORV_Status ORVsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
/* Oldest frame of the frame queue, waiting up to timeout ms (0 = no limit).
 * Ownership: *frame is the client's (ORVfreeFrame). Returns: Ok; TimeOut;
 * IllegalOperation when frame queueing was not enabled at open. */
ORV_EXPORT ORV_Status ORVgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
/* Frees every frame waiting in the frame queue. */
ORV_EXPORT ORV_Status ORVflushFrameQueue(ORV_WrapperInst *handle);
/* Device settings: integration time in microseconds, frame rate in frames per
 * second, modulation frequency in hertz, global offset in the device's
 * distance unit. */
ORV_EXPORT ORV_Status ORVsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime);
ORV_EXPORT ORV_Status ORVgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime);
ORV_EXPORT ORV_Status ORVsetFrameRate(ORV_WrapperInst *handle, float frameRate);
ORV_EXPORT ORV_Status ORVgetFrameRate(ORV_WrapperInst *handle, float *frameRate);
ORV_EXPORT ORV_Status ORVsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency);
ORV_EXPORT ORV_Status ORVgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
ORV_EXPORT ORV_Status ORVsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset);
ORV_EXPORT ORV_Status ORVgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset);
/* Register access. registerCount: in = words wanted (null = 1), out = words
 * transferred. Address ranges and counts are checked by the interface. */
ORV_EXPORT ORV_Status ORVreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount);
ORV_EXPORT ORV_Status ORVwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount);
/* Library parameters. TestPattern, InfoEventVerbosity (truncated to an
 * integer), JpgDecodeEnabled and UndistortEnabled (non-zero = on) are kept by
 * the handle; FramesReceived is read and reset; MeasuredFrameRate is computed
 * from the last frames' time stamps (frames per second, one decimal); the rest
 * belong to the interface.
 * Returns: Ok; RuntimeError for a switch the opened interface does not have;
 * NotSupported for a parameter the interface does not know; InvalidParameter
 * for a null value pointer. */
ORV_EXPORT ORV_Status ORVsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
ORV_EXPORT ORV_Status ORVgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
/* Resets the device; stores its current configuration in non-volatile memory;
 * restores its factory defaults. */
ORV_EXPORT ORV_Status ORVsendReset(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVwriteCurrentConfigToNvm(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVrestoreDefaultConfig(ORV_WrapperInst *handle);
/* Starts recording into grabbingConfig->filename; null stops a running
 * recording. The recording's header carries the device information (all zero
 * when the device cannot be asked). Ownership: the configuration stays the
 * client's. Thread: frames are written by a recording thread. */
ORV_EXPORT ORV_Status ORVstartGrabbing(ORV_WrapperInst *handle, ORV_GrabbingConfig *grabbingConfig);

/* Releases a device information record. Returns: Ok; InvalidParameter for null. */
ORV_EXPORT ORV_Status ORVfreeDeviceInfo(ORV_DeviceInfo *deviceInfo);

ORV_EXTERN_C_END

#endif
