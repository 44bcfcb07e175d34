// The K40 USB driver: finds K40 cameras through libusb-0.1, keeps them in the
// ten-slot device table and speaks their command protocol over three bulk
// endpoints (commands out on 0x06, 4-byte answers in on 0x88, frame data in on
// 0x82). Every function returns a driver code (below), not an ORV_Status; the
// K40 interface translates them.
#pragma once

#include "k40/device_table.h"

#include <cstdint>

namespace orv::k40 {

// Driver codes.
inline constexpr int kOk = 0;
inline constexpr int kNoDevice = -1;          // no (matching) camera found
inline constexpr int kNotInUse = -2;          // endpoint drain on a free slot
inline constexpr int kTransferFailed = -3;    // USB transfer failed, slot released meanwhile, or reset failed
inline constexpr int kAddressTooHigh = -4;    // register address above 255
inline constexpr int kNoFreeSlot = -5;        // all ten slots in use
inline constexpr int kReadFailed = -6;        // register read failed (selection, getters)
inline constexpr int kWriteFailed = -7;       // register write failed (setters)
inline constexpr int kCloseFailed = -8;       // invalid slot or libusb close failed
inline constexpr int kShortFrame = -9;        // fewer frame bytes than asked for (a time-out)
inline constexpr int kUnusableData = -10;     // frame data unusable (depth conversion)
inline constexpr int kDeviceRefused = -12;    // frame or flash command answered with a non-zero status
inline constexpr int kRegisterStatus2 = -14;  // register command answered with status 2
inline constexpr int kRegisterReadOnly = -16; // status 16: the register is read only
inline constexpr int kRegisterStatus32 = -17; // status 32
inline constexpr int kRegisterStatus4 = -19;  // status 4
inline constexpr int kInvalidSlot = -20;
inline constexpr int kDeviceBusy = -21;       // a camera was found but another program holds it
inline constexpr int kOutOfMemory = -99;
inline constexpr int kInvalidTarget = -32768; // flash target other than 2, 4, 16 (ORV_StatusInvalidParameter)

// USB identity and endpoints.
inline constexpr uint16_t kVendorId = 0x7E31;
inline constexpr uint16_t kProductId = 0x0B51;
inline constexpr int kEndpointCommand = 0x06;
inline constexpr int kEndpointResponse = 0x88;
inline constexpr int kEndpointFrame = 0x82;

// Command classes and flash sub-commands.
inline constexpr uint8_t kClassFlash = 0x10;
inline constexpr uint8_t kClassRegisterRead = 0x20;
inline constexpr uint8_t kClassRegisterWrite = 0x30;
inline constexpr uint8_t kClassFrameRead = 0x40;
inline constexpr uint8_t kFlashSerial = 0x01;
inline constexpr uint8_t kFlashTransfer = 0x13;
inline constexpr uint8_t kFlashProgram = 0x14;
inline constexpr uint8_t kFlashLock = 0x15;

// Flash targets.
inline constexpr uint8_t kTargetFirmware = 0xA0;
inline constexpr uint8_t kTargetWiggling = 16;
inline constexpr uint8_t kTargetFpn = 4;
inline constexpr uint8_t kTargetFppn = 2;
inline constexpr uint8_t kTargetConfiguration = 1;

// The word that unlocks flash programming: four ASCII characters, sent most
// significant byte first ("VMXF"). Zero locks flash again.
inline constexpr uint32_t kUnlockWord = uint32_t('V') << 24 | uint32_t('M') << 16 | uint32_t('X') << 8 | uint32_t('F');

// Transfer time-outs (ms).
inline constexpr int kCommandTimeoutMs = 2000;
inline constexpr int kFlashResponseTimeoutMs = 60000;
inline constexpr int kDrainTimeoutFirstMs = 100;
inline constexpr int kDrainTimeoutSelectMs = 2000;

// Registers the driver itself uses.
inline constexpr uint32_t kRegIdentity = 1;
inline constexpr uint32_t kRegIntegrationTime0 = 129;
inline constexpr uint32_t kRegModulationFrequency0 = 130;
inline constexpr uint32_t kRegFramePeriod = 131;

// Open flags.
inline constexpr int kOpenFirst = 1;
inline constexpr int kOpenSelect = 2;

int openDevice(int *slotOut, int productCode, int serialNumber, int flags);
int closeDevice(int slot);
int readFrame(int slot, uint8_t *buffer, uint32_t size);
int getRegister(int slot, uint32_t address, uint32_t *value);
// Only the low 8 bits of the address are sent.
int setRegister(int slot, uint32_t address, uint32_t value);
int getIntegrationTime(int slot, uint32_t *value, int sequence);
int setIntegrationTime(int slot, uint32_t value, int sequence);
int getModulationFrequency(int slot, uint32_t *value, int sequence);
int setModulationFrequency(int slot, uint32_t value, int sequence);
int setFPS(int slot, float fps);
int getFPS(int slot, float *fps);
int firmwareUpdate(int slot, const uint8_t *data, uint32_t size);
int k40WriteToFlash(int slot, const uint8_t *data, uint32_t size, uint8_t target);
int saveSerial(int slot, uint32_t serialNumber);
int saveConfig(int slot);

// Internal steps, exposed for the tests.
// Opens and claims the first free camera; kNoDevice when there is none, or
// kDeviceBusy when the only ones found could not be configured or claimed.
int k40_open(int *slotOut);
int k40_clear_response(int slot, int timeoutMs);
int k40_clear_frame(int slot, int timeoutMs);
int flash_command(int slot, uint8_t subCommand, uint32_t argument);

} // namespace orv::k40
