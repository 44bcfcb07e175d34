/* Velmarix: the K40 USB camera interface (vendor 0x7E31, product 0x0B51;
 * commands on 0x06, answers on 0x88, frame data on 0x82). ORVopen picks it for
 * the K40 device types and places these functions in the handle's operation
 * slots; clients normally use the generic functions of device.h, which reach
 * them through the handle. */
#ifndef VELMARIX_K40_H
#define VELMARIX_K40_H

#include "device.h"
#include "discovery.h"
#include "flash.h"
#include "recording.h"

ORV_EXTERN_C_BEGIN

/* Opens a K40 for a handle made by ORVopen: selects the camera by PON and
 * serial number (none: the first free one), sets the frame mode, loads a lens
 * calibration file and starts the capture thread when a frame callback or a
 * frame queue is configured.
 * Ownership: the interface record belongs to the handle until ORVK40close.
 * Thread: the client's. Returns: Ok; DeviceUnreachable (no such camera, or it
 * could not be claimed or reset); InvalidParameter (calibration file);
 * NotSupported (zFactors, averaging); OutOfMemory; RuntimeError. */
ORV_EXPORT ORV_Status ORVK40open(ORV_Config *config, ORV_WrapperInst *handle);
/* Stops the capture thread, the recording and the frame queue, releases the
 * camera and frees the record. Thread: the client's; from a frame callback
 * it answers IllegalOperation. */
ORV_EXPORT ORV_Status ORVK40close(ORV_WrapperInst *handle);
/* True while the record exists. Thread: any. */
ORV_EXPORT bool ORVK40isRunning(ORV_WrapperInst *handle);
/* True while the camera answers (false from a lost camera until it is back).
 * Thread: any. */
ORV_EXPORT bool ORVK40isConnected(ORV_WrapperInst *handle);

/* The operations below: a null handle or record gives InvalidParameter.
 * Thread: any client thread; each register exchange is one locked exchange
 * with the camera, interleaved with the capture thread's frame reads. */
ORV_EXPORT ORV_Status ORVK40setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
/* Ownership: *frame is the client's (ORVfreeFrame). */
ORV_EXPORT ORV_Status ORVK40getFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
ORV_EXPORT ORV_Status ORVK40flushFrameQueue(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVK40setLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
ORV_EXPORT ORV_Status ORVK40getLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
ORV_EXPORT ORV_Status ORVK40startGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                          ORV_GrabbingConfig *grabbingConfig);
ORV_EXPORT ORV_Status ORVK40readRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                         uint32_t *registerCount);
ORV_EXPORT ORV_Status ORVK40writeRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                          uint32_t *registerCount);
ORV_EXPORT ORV_Status ORVK40setIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime);
ORV_EXPORT ORV_Status ORVK40getIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime);
ORV_EXPORT ORV_Status ORVK40setFrameRate(ORV_WrapperInst *handle, float frameRate);
ORV_EXPORT ORV_Status ORVK40getFrameRate(ORV_WrapperInst *handle, float *frameRate);
ORV_EXPORT ORV_Status ORVK40setModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency);
ORV_EXPORT ORV_Status ORVK40getModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
ORV_EXPORT ORV_Status ORVK40setGlobalOffset(ORV_WrapperInst *handle, float globalOffset);
ORV_EXPORT ORV_Status ORVK40getGlobalOffset(ORV_WrapperInst *handle, float *globalOffset);
ORV_EXPORT ORV_Status ORVK40sendReset(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVK40restoreDefaultConfig(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVK40writeCurrentConfigToNvm(ORV_WrapperInst *handle);
/* Ownership: *deviceInfo is the client's (ORVfreeDeviceInfo). */
ORV_EXPORT ORV_Status ORVK40getDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
/* Firmware, wiggling, FPN and FPPN tables. Progress goes to the callback
 * given to ORVflashUpdate: (Ok, 0) first, then the outcome. Blocks for the
 * whole transfer (each flash answer may take up to 60 s). */
ORV_EXPORT ORV_Status ORVK40flashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);
/* Not available on a K40: NotSupported. */
ORV_EXPORT ORV_Status ORVK40flashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);

/* The USB search behind ORVstartDiscovery: a thread that opens every K40 it
 * finds and reports those of the configured device type to deviceFound (on
 * that thread). *instance is opaque; stopped with ORVK40stopDiscovery. */
ORV_EXPORT ORV_Status ORVK40startDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                                           ORV_InfoEventCallback infoEvent, void **instance);
ORV_EXPORT ORV_Status ORVK40stopDiscovery(void **instance);

ORV_EXTERN_C_END

#endif
