// What the interfaces of cameras that are driven through 16-bit registers
// (Ethernet and USB bulk) share above their transports: the settings that are
// plain registers, the range rules of register calls, the control-channel
// library parameters and the wait for a frame from the frame queue.
#pragma once

#include "core/events.h"
#include "core/handle.h"
#include "support/malloc_ptr.h"
#include "support/nvm_commands.h"
#include "support/platform.h"
#include "support/queue.h"

#include <velmarix/config.h>
#include <velmarix/frame.h>
#include <velmarix/modulation.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace orv::regdev {

inline constexpr uint32_t kRegImageMode = 4;
inline constexpr uint32_t kRegIntegrationTime = 5;
inline constexpr uint32_t kRegDeviceType = 6;
inline constexpr uint32_t kRegModulationFrequency = 9;
inline constexpr uint32_t kRegFrameRate = 10;
inline constexpr uint32_t kRegGlobalOffset = 193; // one register per modulation frequency of the device type
inline constexpr uint32_t kImageModeMask = 0xFFu << 3; // bits 3..10
// Configuration storage: the guard register (orv::kNvmGuardValue before each
// command), the command register and the command's result (1 done, 0 busy).
inline constexpr uint32_t kRegGuard = 34;
inline constexpr uint32_t kRegCommand = 51;
inline constexpr uint32_t kRegCommandResult = 52;
// How long the device may take to answer again, and to finish a command.
inline constexpr uint32_t kNvmWindowMs = 20000;
// The device needs this long after a frame mode write before it reports it.
inline constexpr uint32_t kFrameModeSettleMs = 1000;

// Event texts of the register calls that break a range rule (each interface
// has its own).
struct RegisterTexts {
    const char *addressOverflow;
    const char *lengthZero;
};

// Image mode of the image mode register (bits 3..10) for a frame mode, or -1.
int imageModeOf(ORV_FrameMode frameMode);

// Copies the big-endian register words of a read answer into `data`: at most
// `n` words, no more than the payload holds. Returns how many were copied.
uint32_t unpackRegisters(const uint8_t *payload, uint32_t payloadLength, uint32_t n, uint32_t *data);

// The identity blocks every register device has: the info block at register 1
// (information words, device type, firmware version; `defaultType` when the
// device reports 0), the serial number at 12 and the third information word at
// 64. `readBlock(address, data, registerCount)` reads one block; a block that
// fails or comes short leaves its fields as they are.
template <class ReadBlock>
void readIdentity(ReadBlock readBlock, ORV_DeviceInfo *info, int32_t defaultType) {
    uint32_t block[8] = {};
    uint32_t count = 8;
    if (readBlock(1, block, &count) == ORV_StatusOk && count == 8) {
        info->infoWord1 = block[0];
        info->infoWord2 = block[2];
        info->deviceType = block[5] != 0 ? static_cast<int32_t>(block[5]) : defaultType;
        info->firmwareVersionMajor = (block[7] >> 11) & 0x1F;
        info->firmwareVersionMinor = (block[7] >> 6) & 0x1F;
        info->firmwareVersionPatch = block[7] & 0x3F;
    }
    uint32_t pair[2] = {};
    count = 2;
    if (readBlock(12, pair, &count) == ORV_StatusOk && count == 2)
        info->serialNumber = (pair[0] & 0xFFFF) | (pair[1] << 16);
    count = 2;
    if (readBlock(64, pair, &count) == ORV_StatusOk && count == 2)
        info->infoWord3 = (pair[0] & 0xFFFF) | (pair[1] << 16);
}

// The product order number registers (0x570..0x572) as "ddd-dddd-d". Status:
// the read's; *found is false when the device holds none (a zero part), so
// that the interface may fall back to its own table.
template <class ReadBlock>
ORV_Status readProductOrderNumber(ReadBlock readBlock, char (&text)[20], bool *found) {
    uint32_t pon[3] = {};
    uint32_t count = 3;
    *found = false;
    const ORV_Status status = readBlock(0x570, pon, &count);
    if (status != ORV_StatusOk) return status;
    if (count == 3 && pon[0] != 0 && pon[1] != 0) {
        std::snprintf(text, sizeof text, "%03d-%04d-%d", static_cast<int>(pon[0]), static_cast<int>(pon[1]),
                      static_cast<int>(pon[2]));
        *found = true;
    }
    return ORV_StatusOk;
}

// Checks a register call's range: an address above 0xFFFF, a block reaching
// past 0xFFFF, or a count of 0 give InvalidParameter with an event. *n: the
// number of registers (1 without a count); the count is set to 0 until the
// transfer succeeds.
ORV_Status checkRegisterRange(ORV_WrapperInst *handle, uint32_t address, uint32_t *registerCount,
                              const RegisterTexts &texts, uint32_t *n);

// The interface's answer when the handle was opened without a frame queue.
ORV_Status noFrameQueue(ORV_WrapperInst *handle);

// Takes the next frame from the queue within `timeout` ms (0: without end).
// The wait runs in slices, so that a closing handle is not held up by a client
// waiting for a frame that never comes; a frame ends each slice at once.
// Returns the queue's status, or IllegalOperation once the handle is closing.
ORV_Status waitForQueuedFrame(ORV_WrapperInst *handle, OFQ queue, const std::atomic<uint8_t> &closing,
                              ORV_Frame **frame, uint32_t timeout);

// The library parameters of the control channel: the keep-alive interval
// (at least 0) and CRC checking of answers. Handled: true when the parameter
// is one of them (*status then tells the outcome).
bool setControlLibParam(ORV_WrapperInst *handle, std::atomic<float> &keepAliveMsgInterval,
                        std::atomic<uint8_t> &crcControlEnabled, ORV_LibParam libParam, float value,
                        ORV_Status *status);
bool getControlLibParam(const std::atomic<float> &keepAliveMsgInterval, const std::atomic<uint8_t> &crcControlEnabled,
                        ORV_LibParam libParam, float *value);

// Settings that are one register, over the interface's own one-register
// read and write (each a callable: ORV_Status(uint32_t address, uint32_t *value)
// and ORV_Status(uint32_t address, uint32_t value)).
template <class ReadOne>
ORV_Status getIntegrationTime(ReadOne readOne, uint32_t *integrationTime) {
    if (!integrationTime) return ORV_StatusInvalidParameter;
    return readOne(kRegIntegrationTime, integrationTime);
}

template <class WriteOne>
ORV_Status setIntegrationTime(WriteOne writeOne, uint32_t integrationTime) {
    if (integrationTime < 1 || integrationTime > 65535) return ORV_StatusInvalidParameter;
    return writeOne(kRegIntegrationTime, integrationTime);
}

template <class ReadOne>
ORV_Status getFrameRate(ReadOne readOne, float *frameRate) {
    if (!frameRate) return ORV_StatusInvalidParameter;
    uint32_t value = 0;
    const ORV_Status status = readOne(kRegFrameRate, &value);
    if (status == ORV_StatusOk) *frameRate = static_cast<float>(value);
    return status;
}

template <class WriteOne>
ORV_Status setFrameRate(WriteOne writeOne, float frameRate) {
    if (!(frameRate >= 1.0f && frameRate <= 65535.0f)) return ORV_StatusInvalidParameter;
    return writeOne(kRegFrameRate, static_cast<uint32_t>(frameRate));
}

// The register holds the frequency in units of 10 kHz.
template <class ReadOne>
ORV_Status getModulationFrequency(ReadOne readOne, uint32_t *modulationFrequency) {
    if (!modulationFrequency) return ORV_StatusInvalidParameter;
    uint32_t value = 0;
    const ORV_Status status = readOne(kRegModulationFrequency, &value);
    *modulationFrequency = status == ORV_StatusOk ? value * 10000 : 0;
    return status;
}

// The register front-end shared by the transports. Each interface describes
// its transport with a struct `T` of static members:
//   using Use = ...;   // the operation guard: Use(handle); status(); inst()
//   static bool opened(ORV_WrapperInst *);  // the handle has the interface's state
//   static constexpr RegisterTexts readTexts, writeTexts;
//   static ORV_Status readExchange(ORV_WrapperInst *, Inst &, uint32_t address, uint32_t count,
//                                  uint8_t **payload, uint32_t *payloadLength); // payload: malloc'ed
//   static ORV_Status writeExchange(ORV_WrapperInst *, Inst &, uint32_t address, const uint32_t *data,
//                                   uint32_t count);
//   static ORV_Status deviceType(ORV_WrapperInst *, int32_t *type);
//   static void sleepUnlessClosing(Inst &, uint32_t ms); // Inst: what Use::inst() gives
// Texts stay the interface's own: they come from T or as arguments.

// Reads `*registerCount` registers (null: one) from `address` into `data`;
// `*registerCount` returns how many the answer held.
template <class T>
ORV_Status readRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    if (!handle || !data || !T::opened(handle)) return ORV_StatusInvalidParameter;
    uint32_t n = 0;
    ORV_Status status = checkRegisterRange(handle, address, registerCount, T::readTexts, &n);
    if (status != ORV_StatusOk) return status;
    typename T::Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    uint8_t *payload = nullptr;
    uint32_t payloadLength = 0;
    status = T::readExchange(handle, use.inst(), address, n, &payload, &payloadLength);
    const orv::MallocPtr<uint8_t> owned(payload);
    if (status != ORV_StatusOk) return status;
    const uint32_t k = unpackRegisters(payload, payloadLength, n, data);
    if (registerCount) *registerCount = k;
    return ORV_StatusOk;
}

template <class T>
ORV_Status writeRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    if (!handle || !data || !T::opened(handle)) return ORV_StatusInvalidParameter;
    uint32_t n = 0;
    ORV_Status status = checkRegisterRange(handle, address, registerCount, T::writeTexts, &n);
    if (status != ORV_StatusOk) return status;
    typename T::Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    status = T::writeExchange(handle, use.inst(), address, data, n);
    if (status != ORV_StatusOk) return status;
    if (registerCount) *registerCount = n;
    return ORV_StatusOk;
}

template <class T>
ORV_Status readOne(ORV_WrapperInst *handle, uint32_t address, uint32_t *value) {
    return readRegisters<T>(handle, address, value, nullptr);
}

template <class T>
ORV_Status writeOne(ORV_WrapperInst *handle, uint32_t address, uint32_t value) {
    return writeRegisters<T>(handle, address, &value, nullptr);
}

// Index of the current modulation frequency in the device type's table; the
// device type without a table is reported with `notSupportedText`.
template <class T>
ORV_Status modulationIndex(ORV_WrapperInst *handle, const char *notSupportedText, int32_t *index) {
    uint32_t frequency = 0;
    ORV_Status status = readOne<T>(handle, kRegModulationFrequency, &frequency);
    if (status != ORV_StatusOk) return status;
    int32_t type = 0;
    status = T::deviceType(handle, &type);
    if (status != ORV_StatusOk) return status;
    uint32_t valid = 0;
    status = ORVgetValidModFreq(type, frequency * 10000, &valid, index);
    if (status == ORV_StatusNotSupported)
        orv::event(handle, orv::level::kSetting, ORV_StatusNotSupported, notSupportedText, type);
    if (status == ORV_StatusOk && *index < 0) return ORV_StatusNotSupported;
    return status;
}

// Writes the valid frequency nearest the asked one (register in 10 kHz).
template <class T>
ORV_Status setModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency) {
    typename T::Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    int32_t type = 0;
    ORV_Status status = T::deviceType(handle, &type);
    if (status != ORV_StatusOk) return status;
    uint32_t valid = 0;
    int32_t index = -1;
    status = ORVgetValidModFreq(type, modulationFrequency, &valid, &index);
    if (status == ORV_StatusNotSupported)
        orv::event(handle, orv::level::kSetting, ORV_StatusNotSupported,
                   "ORVsetModulationFrequency: Not supported for this deviceType", type);
    if (status != ORV_StatusOk) return status;
    return writeOne<T>(handle, kRegModulationFrequency, valid / 10000);
}

// The global offset of the current modulation frequency: one signed 16-bit
// register per frequency of the device type's table.
template <class T>
ORV_Status getGlobalOffset(ORV_WrapperInst *handle, float *globalOffset) {
    typename T::Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    int32_t index = -1;
    ORV_Status status = modulationIndex<T>(handle, "ORVgetGlobalOffset: Not supported for this deviceType", &index);
    if (status != ORV_StatusOk) return status;
    uint32_t value = 0;
    status = readOne<T>(handle, kRegGlobalOffset + static_cast<uint32_t>(index), &value);
    if (status == ORV_StatusOk) *globalOffset = static_cast<float>(static_cast<int16_t>(value & 0xFFFF));
    return status;
}

template <class T>
ORV_Status setGlobalOffset(ORV_WrapperInst *handle, float globalOffset, const char *notSupportedText) {
    typename T::Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    int32_t index = -1;
    const ORV_Status status = modulationIndex<T>(handle, notSupportedText, &index);
    if (status != ORV_StatusOk) return status;
    const auto value = static_cast<uint32_t>(static_cast<int32_t>(globalOffset)) & 0xFFFF;
    return writeOne<T>(handle, kRegGlobalOffset + static_cast<uint32_t>(index), value);
}

// Writes image mode `imageMode` into bits 3..10 of the image mode register,
// waits for the device and reads it back: *applied tells whether the device
// kept it. Runs inside the caller's operation (its Use).
template <class T, class Inst>
ORV_Status applyImageMode(ORV_WrapperInst *handle, Inst &inst, int imageMode, bool *applied) {
    uint32_t value = 0;
    ORV_Status status = readOne<T>(handle, kRegImageMode, &value);
    if (status != ORV_StatusOk) return status;
    value = (value & ~kImageModeMask) | (static_cast<uint32_t>(imageMode) << 3);
    status = writeOne<T>(handle, kRegImageMode, value);
    if (status != ORV_StatusOk) return status;
    T::sleepUnlessClosing(inst, kFrameModeSettleMs);
    uint32_t check = 0;
    status = readOne<T>(handle, kRegImageMode, &check);
    if (status != ORV_StatusOk) return status;
    *applied = (check & kImageModeMask) == (value & kImageModeMask);
    return ORV_StatusOk;
}

// The pauses of a configuration command. With `answerPollMs` the device may
// restart while it works: the command first waits until it answers again
// (polling every answerPollMs), then `settleMs`; without, it waits settleMs
// at once. The result is then read every `resultPollMs`, before each read or
// after it.
struct NvmPauses {
    uint32_t answerPollMs;
    uint32_t settleMs;
    uint32_t resultPollMs;
    bool pauseBeforeRead;
};

// Writes the guard and `command`, then waits for the command's result: Ok when
// the device reports it done, RuntimeError with `failedText` when it reports a
// failure or keeps busy for longer than the window.
template <class T>
ORV_Status nvmCommand(ORV_WrapperInst *handle, uint32_t command, const NvmPauses &pauses, const char *failedText) {
    typename T::Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    auto &inst = use.inst();

    ORV_Status status = writeOne<T>(handle, kRegGuard, orv::kNvmGuardValue);
    if (status != ORV_StatusOk) return status;
    T::sleepUnlessClosing(inst, 200);
    status = writeOne<T>(handle, kRegCommand, command);
    if (status != ORV_StatusOk) return status;

    if (pauses.answerPollMs) {
        const uint32_t deadline = ORVgetTickCount() + kNvmWindowMs;
        for (;;) {
            T::sleepUnlessClosing(inst, pauses.answerPollMs);
            uint32_t deviceType = 0;
            status = readOne<T>(handle, kRegDeviceType, &deviceType);
            if (status == ORV_StatusOk) break;
            if (inst.closing || static_cast<int32_t>(ORVgetTickCount() - deadline) >= 0) return status;
        }
    }
    T::sleepUnlessClosing(inst, pauses.settleMs);
    const uint32_t deadline = ORVgetTickCount() + kNvmWindowMs;
    for (;;) {
        if (pauses.pauseBeforeRead) T::sleepUnlessClosing(inst, pauses.resultPollMs);
        uint32_t result = 0;
        status = readOne<T>(handle, kRegCommandResult, &result);
        if (status != ORV_StatusOk) return status;
        if (result == 1) return ORV_StatusOk;
        if (result != 0 || static_cast<int32_t>(ORVgetTickCount() - deadline) >= 0) {
            orv::event(handle, orv::level::kConnection, ORV_StatusRuntimeError, failedText, static_cast<int32_t>(result));
            return ORV_StatusRuntimeError;
        }
        if (!pauses.pauseBeforeRead) T::sleepUnlessClosing(inst, pauses.resultPollMs);
    }
}

// Frames from the handle's frame queue, and clearing it, inside the
// interface's operation guard `Use`.
template <class Use>
ORV_Status getFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    if (frame) *frame = nullptr;
    if (!handle || !frame) return ORV_StatusInvalidParameter;
    Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    auto &inst = use.inst();
    if (!inst.frameQueue) return noFrameQueue(handle);
    return waitForQueuedFrame(handle, inst.frameQueue, inst.closing, frame, timeout);
}

template <class Use>
ORV_Status flushFrameQueue(ORV_WrapperInst *handle) {
    Use use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    if (!use.inst().frameQueue) return noFrameQueue(handle);
    return OFQclear(use.inst().frameQueue);
}

} // namespace orv::regdev
