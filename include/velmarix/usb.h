/* Velmarix: the USB bulk interface, for devices that speak the Ethernet
 * control protocol over USB bulk endpoints (vendor 0x7E31, product 0x0B52;
 * requests on 0x06, responses on 0x88, frame blocks on 0x82). ORVopen never
 * picks this interface: a client opens such a device with ORVUSBopenHandle
 * and then uses the generic functions of device.h on the handle. */
#ifndef VELMARIX_USB_H
#define VELMARIX_USB_H

#include "device.h"
#include "flash.h"
#include "recording.h"
#include "discovery.h"

ORV_EXTERN_C_BEGIN

/* Creates a handle (event sink, frame callbacks, frame-rate bookkeeping) for
 * the first USB bulk device found and opens it with ORVUSBopen. The
 * configuration fields read: the four callbacks, verbosity,
 * infoEventFilename, frameQueueLength and frameQueueMode (as for ORVopen).
 * Ownership: *handle is the client's, released with ORVclose.
 * Thread: the client's; frame callbacks run on the interface's frame thread.
 * Returns: Ok; InvalidParameter (null arguments, queue settings, no callback
 * and no queue); OutOfMemory; DeviceUnreachable (no device); RuntimeError. */
ORV_EXPORT ORV_Status ORVUSBopenHandle(ORV_Config *config, ORV_WrapperInst **handle);

/* Opens the first USB bulk device for a handle that has its event sink and
 * frame callbacks: claims the device, resets it, drains its response
 * endpoint and starts the connection monitor and the frame thread.
 * Ownership: the interface record belongs to the handle until ORVUSBclose.
 * Thread: the client's. Returns: Ok; InvalidParameter; OutOfMemory;
 * DeviceUnreachable ("No valid usb device found"); RuntimeError (reset or
 * thread start failed). */
ORV_EXPORT ORV_Status ORVUSBopen(ORV_Config *config, ORV_WrapperInst *handle);
/* Stops both threads, releases and closes the device, stops a recording and
 * frees the record. Thread: the client's; never from a frame callback.
 * Returns: Ok; InvalidParameter; TimeOut when operations still run after 10 s
 * (the record stays and may be closed again). */
ORV_EXPORT ORV_Status ORVUSBclose(ORV_WrapperInst *handle);
/* True once the connection monitor was started. Thread: any. */
ORV_EXPORT bool ORVUSBisRunning(ORV_WrapperInst *handle);
/* True while the record exists and the device has not been found gone
 * (a transfer failing with "no such device"). Thread: any. */
ORV_EXPORT bool ORVUSBisConnected(ORV_WrapperInst *handle);

/* The operations below: a null handle or record gives InvalidParameter, a
 * closing handle IllegalOperation; device failures come back as
 * DeviceUnreachable, CrcError, RuntimeError, IllegalOperation or
 * InvalidParameter (device answer codes). One request and its response at a
 * time (a single attempt each). Thread: any client thread. */
ORV_EXPORT ORV_Status ORVUSBreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                         uint32_t *registerCount);
/* Sends the 64-byte request header and the register values in two transfers. */
ORV_EXPORT ORV_Status ORVUSBwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                          uint32_t *registerCount);
ORV_EXPORT ORV_Status ORVUSBgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime);
ORV_EXPORT ORV_Status ORVUSBsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime);
ORV_EXPORT ORV_Status ORVUSBgetFrameRate(ORV_WrapperInst *handle, float *frameRate);
ORV_EXPORT ORV_Status ORVUSBsetFrameRate(ORV_WrapperInst *handle, float frameRate);
ORV_EXPORT ORV_Status ORVUSBgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
ORV_EXPORT ORV_Status ORVUSBsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency);
ORV_EXPORT ORV_Status ORVUSBgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset);
ORV_EXPORT ORV_Status ORVUSBsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset);
/* The Ethernet frame modes except ORV_FrameModeXAmp. Returns: Ok;
 * NotSupported (unknown mode, or the device kept its mode). */
ORV_EXPORT ORV_Status ORVUSBsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
/* Ownership: *deviceInfo is the client's (ORVfreeDeviceInfo). */
ORV_EXPORT ORV_Status ORVUSBgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
ORV_EXPORT ORV_Status ORVUSBsendReset(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVUSBwriteCurrentConfigToNvm(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVUSBrestoreDefaultConfig(ORV_WrapperInst *handle);
/* ORV_LibParamKeepAliveMsgInterval (seconds, >= 0; 0 sends no keep-alive)
 * and ORV_LibParamCrcControlEnabled. Returns: Ok; InvalidParameter;
 * NotSupported for other parameters. */
ORV_EXPORT ORV_Status ORVUSBsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
ORV_EXPORT ORV_Status ORVUSBgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
/* Ownership: *frame is the client's (ORVfreeFrame). Returns: Ok; TimeOut;
 * IllegalOperation without a frame queue. */
ORV_EXPORT ORV_Status ORVUSBgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
ORV_EXPORT ORV_Status ORVUSBflushFrameQueue(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVUSBstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                          ORV_GrabbingConfig *grabbingConfig);
/* Not available over USB bulk: NotSupported. */
ORV_EXPORT ORV_Status ORVUSBflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);
ORV_EXPORT ORV_Status ORVUSBflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);
ORV_EXPORT ORV_Status ORVUSBstartDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                                           ORV_InfoEventCallback infoEvent, ORV_DiscoveryInst **instance);
ORV_EXPORT ORV_Status ORVUSBstopDiscovery(ORV_DiscoveryInst **instance);

ORV_EXTERN_C_END

#endif
