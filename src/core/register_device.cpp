// Register range rules, control library parameters and the frame-queue wait
// shared by the register-driven interfaces.
#include "core/register_device.h"

#include "support/platform.h"

namespace orv::regdev {

// A mode without a case gives -1, which a caller must catch before applyImageMode: shifted left by
// 3 it would set every register bit from 3 up.
int imageModeOf(ORV_FrameMode frameMode) {
    switch (frameMode) {
    case ORV_FrameModeDistAmp: return 0;
    case ORV_FrameModeXAmp: return 10;
    case ORV_FrameModeXYZ: return 3;
    case ORV_FrameModeXYZAmp: return 4;
    case ORV_FrameModeDistAmpColor: return 2;
    case ORV_FrameModeRawPhases: return 7;
    case ORV_FrameModeDistColor: return 6;
    case ORV_FrameModeDistAmpAuxiliary: return 23;
    case ORV_FrameModeXYZColor: return 5;
    default: return -1;
    }
}

uint32_t unpackRegisters(const uint8_t *payload, uint32_t payloadLength, uint32_t n, uint32_t *data) {
    // Counts whole words only, so an odd last byte is dropped: 5 payload bytes with n = 4 give 5 /
    // 2 = 2 words.
    const uint32_t k = (payloadLength < 2 * n ? payloadLength : 2 * n) / 2;
    for (uint32_t i = 0; i < k; ++i) data[i] = static_cast<uint32_t>(payload[2 * i] << 8 | payload[2 * i + 1]);
    return k;
}

ORV_Status checkRegisterRange(ORV_WrapperInst *handle, uint32_t address, uint32_t *registerCount,
                              const RegisterTexts &texts, uint32_t *n) {
    if (address > 0xFFFF) {
        if (registerCount) *registerCount = 0;
        event(handle, level::kDetail, ORV_StatusInvalidParameter, texts.addressOverflow);
        return ORV_StatusInvalidParameter;
    }
    *n = 1;
    if (registerCount) {
        *n = *registerCount;
        *registerCount = 0;
        // The sum is taken in 64 bits so that a huge count cannot wrap past the check. Address
        // 0xFFFF with count 1 gives 0x10000 and passes; count 2 is refused.
        if (uint64_t{address} + *n > 0x10000) {
            event(handle, level::kDetail, ORV_StatusInvalidParameter, texts.addressOverflow);
            return ORV_StatusInvalidParameter;
        }
        if (*n == 0) {
            event(handle, level::kDetail, ORV_StatusInvalidParameter, texts.lengthZero);
            return ORV_StatusInvalidParameter;
        }
    }
    return ORV_StatusOk;
}

ORV_Status noFrameQueue(ORV_WrapperInst *handle) {
    event(handle, level::kFailure, ORV_StatusIllegalOperation, "ORVgetFrame: Frame queueing must be enabled in ORVopen");
    return ORV_StatusIllegalOperation;
}

ORV_Status waitForQueuedFrame(ORV_WrapperInst *handle, OFQ queue, const std::atomic<uint8_t> &closing,
                              ORV_Frame **frame, uint32_t timeout) {
    constexpr uint32_t kSliceMs = 50;
    const uint32_t deadline = ORVgetTickCount() + timeout;
    for (;;) {
        uint32_t slice = kSliceMs;
        if (timeout != 0) {
            // The signed difference stays right when the tick counter wraps: a deadline of 0x10
            // seen at 0xFFFFFFF0 leaves 32 ms.
            const auto left = static_cast<int32_t>(deadline - ORVgetTickCount());
            // Time is up: one last 1 ms try still picks up a frame that has just come, and its
            // status becomes the answer.
            if (left <= 0) return OFQdequeue(queue, frame, 1);
            if (static_cast<uint32_t>(left) < slice) slice = static_cast<uint32_t>(left);
        }
        const ORV_Status status = OFQdequeue(queue, frame, slice);
        // Only a slice that timed out goes on, so a frame or another queue status is returned even
        // while the handle closes. The closing flag is looked at between slices, about every 50
        // ms.
        if (status != ORV_StatusTimeOut) return status;
        if (closing) {
            event(handle, level::kDetail, ORV_StatusIllegalOperation, "The instance is closing");
            return ORV_StatusIllegalOperation;
        }
    }
}

// The return value tells whether the parameter belongs here, not whether the value was accepted.
// On false, *status is not written, so the caller must test the result first.
bool setControlLibParam(ORV_WrapperInst *handle, std::atomic<float> &keepAliveMsgInterval,
                        std::atomic<uint8_t> &crcControlEnabled, ORV_LibParam libParam, float value,
                        ORV_Status *status) {
    switch (libParam) {
    case ORV_LibParamKeepAliveMsgInterval:
        // Written as a negation so that NaN, which fails every comparison, is refused along with
        // negative values. The stored interval then stays as it was.
        if (!(value >= 0.0f)) {
            event(handle, level::kDetail, ORV_StatusInvalidParameter, "ORVsetLibParam: Interval must be >= 0");
            *status = ORV_StatusInvalidParameter;
        } else {
            keepAliveMsgInterval = value;
            *status = ORV_StatusOk;
        }
        return true;
    case ORV_LibParamCrcControlEnabled:
        // Any value other than zero switches checking on, and getControlLibParam reports it back
        // as 1.0.
        crcControlEnabled = value != 0.0f ? 1 : 0;
        *status = ORV_StatusOk;
        return true;
    default: return false;
    }
}

// Writes through value unchecked, so it must not be null; on false it is left untouched.
bool getControlLibParam(const std::atomic<float> &keepAliveMsgInterval, const std::atomic<uint8_t> &crcControlEnabled,
                        ORV_LibParam libParam, float *value) {
    switch (libParam) {
    case ORV_LibParamKeepAliveMsgInterval: *value = keepAliveMsgInterval; return true;
    case ORV_LibParamCrcControlEnabled: *value = crcControlEnabled ? 1.0f : 0.0f; return true;
    default: return false;
    }
}

} // namespace orv::regdev
