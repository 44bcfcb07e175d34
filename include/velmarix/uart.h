/* Velmarix: the serial-line interface (image modes of the serial image
 * payload and the interface functions that ORVopen places in the handle's
 * operation slots). Clients normally use the generic functions of device.h;
 * these are reached through the handle. */
#ifndef VELMARIX_UART_H
#define VELMARIX_UART_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* Image mode of a serial image frame (bits 15..3 of its mode word). */
typedef uint16_t ORV_UartImgMode;
enum {
    ORV_UartImgModeDistAmp = 0,  /* distance (mm) and amplitude, 16 bits each */
    ORV_UartImgModeDist = 12     /* distance (mm), 16 bits */
};

/* Channel id, data format and unit of channel `index` of a serial image mode;
 * 0 for a mode or index without a channel. Thread: any. */
ORV_EXPORT ORV_ChannelId ORVUARTgetChannelId(ORV_UartImgMode imageMode, uint8_t index);
ORV_EXPORT ORV_DataFormat ORVUARTgetDataFormat(ORV_UartImgMode imageMode, uint8_t index);
ORV_EXPORT ORV_Unit ORVUARTgetUnit(ORV_UartImgMode imageMode, uint8_t index);

/* Opens the serial port named by uartPortName (uartBaudRate, uartDataBits,
 * uartStopBits, uartParity; zeros give 115200 8N1) for a handle made by
 * ORVopen and starts the read thread. uartTransmitterAddress is the device's
 * address, uartReceiverAddress the library's; they must differ.
 * Ownership: the interface record belongs to the handle until ORVUARTclose.
 * Thread: the client's; frame and event callbacks may run before it returns.
 * Returns: Ok; InvalidParameter (no port name, equal addresses, unsupported
 * line settings, not a terminal); DeviceUnreachable (no such port);
 * IllegalOperation (port in use or not permitted); OutOfMemory. */
ORV_EXPORT ORV_Status ORVUARTopen(ORV_Config *config, ORV_WrapperInst *handle);
/* Ends a running register access and the read thread, stops a recording,
 * closes the frame queue and the port, frees the record.
 * Thread: the client's; never from a frame callback of the same handle.
 * Returns: Ok; InvalidParameter; IllegalOperation from a frame callback. */
ORV_EXPORT ORV_Status ORVUARTclose(ORV_WrapperInst *handle);
/* True while the interface is open. Thread: any. */
ORV_EXPORT bool ORVUARTisRunning(ORV_WrapperInst *handle);
/* True while the port is usable; false after it vanished and until it is
 * reopened. Thread: any. */
ORV_EXPORT bool ORVUARTisConnected(ORV_WrapperInst *handle);

/* The operations below: a null handle or record gives InvalidParameter, a
 * closing handle IllegalOperation. A register access waits up to 3000 ms for
 * its answer while image frames keep being delivered.
 * Thread: any client thread; the port carries one request at a time. */

/* Reads one 16-bit register. registerCount: in = 1 (null = 1), out = read.
 * Returns: Ok; InvalidParameter (address > 0xFFFF, count other than 1);
 * TimeOut; NotConnected (port gone); the port's write statuses. */
ORV_EXPORT ORV_Status ORVUARTreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                          uint32_t *registerCount);
/* Writes the low 16 bits of *data to one register. Returns: as read, and the
 * device's result: IllegalOperation (15), InvalidParameter (17), CrcError
 * (252), RuntimeError (255), Unknown (other codes). */
ORV_EXPORT ORV_Status ORVUARTwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                           uint32_t *registerCount);
/* Integration time (register 5), 1..65535 when set. */
ORV_EXPORT ORV_Status ORVUARTgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime);
ORV_EXPORT ORV_Status ORVUARTsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime);
/* Frame rate (register 10), 1.0..65535.0 when set (truncated). */
ORV_EXPORT ORV_Status ORVUARTgetFrameRate(ORV_WrapperInst *handle, float *frameRate);
ORV_EXPORT ORV_Status ORVUARTsetFrameRate(ORV_WrapperInst *handle, float frameRate);
/* Modulation frequency in Hz (register 9 in 10 kHz); set picks the frequency
 * the device type supports. Returns: Ok; NotSupported. */
ORV_EXPORT ORV_Status ORVUARTgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
ORV_EXPORT ORV_Status ORVUARTsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency);
/* Device type, serial number and firmware version from the registers.
 * Ownership: *deviceInfo is the client's (ORVfreeDeviceInfo). */
ORV_EXPORT ORV_Status ORVUARTgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
/* Store the configuration in non-volatile memory / restore the defaults; each
 * may take up to about 40 s. Returns: Ok; RuntimeError; register statuses. */
ORV_EXPORT ORV_Status ORVUARTwriteCurrentConfigToNvm(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVUARTrestoreDefaultConfig(ORV_WrapperInst *handle);
/* Oldest queued frame, waiting up to timeout ms; flush empties the queue.
 * Ownership: *frame is the client's (ORVfreeFrame).
 * Returns: Ok; TimeOut; IllegalOperation without a frame queue. */
ORV_EXPORT ORV_Status ORVUARTgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
ORV_EXPORT ORV_Status ORVUARTflushFrameQueue(ORV_WrapperInst *handle);
/* Starts recording frames (config given) or stops the running recording (null). */
ORV_EXPORT ORV_Status ORVUARTstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                           ORV_GrabbingConfig *grabbingConfig);
/* Do nothing: Ok. */
ORV_EXPORT ORV_Status ORVUARTstartDiscovery(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVUARTstopDiscovery(ORV_WrapperInst *handle);
/* Not available on a serial line: NotSupported. */
ORV_EXPORT ORV_Status ORVUARTsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
ORV_EXPORT ORV_Status ORVUARTsendReset(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVUARTgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset);
ORV_EXPORT ORV_Status ORVUARTsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset);
ORV_EXPORT ORV_Status ORVUARTflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);
ORV_EXPORT ORV_Status ORVUARTflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *flashConfig);
ORV_EXPORT ORV_Status ORVUARTsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
ORV_EXPORT ORV_Status ORVUARTgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);

ORV_EXTERN_C_END

#endif
