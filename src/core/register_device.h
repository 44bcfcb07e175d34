// What the interfaces of cameras that are driven through 16-bit registers
// (Ethernet and USB bulk) share above their transports: the settings that are
// plain registers, the range rules of register calls, the control-channel
// library parameters and the wait for a frame from the frame queue.
#pragma once

#include "core/events.h"
#include "core/handle.h"
#include "support/queue.h"

#include <velmarix/config.h>
#include <velmarix/frame.h>

#include <atomic>
#include <cstdint>

namespace orv::regdev {

inline constexpr uint32_t kRegImageMode = 4;
inline constexpr uint32_t kRegIntegrationTime = 5;
inline constexpr uint32_t kRegDeviceType = 6;
inline constexpr uint32_t kRegModulationFrequency = 9;
inline constexpr uint32_t kRegFrameRate = 10;
inline constexpr uint32_t kRegGlobalOffset = 193; // one register per modulation frequency of the device type
inline constexpr uint32_t kImageModeMask = 0xFFu << 3; // bits 3..10

// Event texts of the register calls that break a range rule (each interface
// has its own).
struct RegisterTexts {
    const char *addressOverflow;
    const char *lengthZero;
};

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

} // namespace orv::regdev
