// The operations on an opened handle: argument checks, call and response logs,
// the library parameters answered here, and the hand-over to the interface's
// operation slots.
#include <velmarix/device.h>

#include "api/interface_table.h"
#include "core/call_log.h"
#include "core/records.h"
#include "core/events.h"
#include "support/guard.h"
#include "core/log_text.h"
#include "api/recording_lens.h"
#include "lens/undistort_state.h"
#include "recording/recording.h"
#include "support/platform.h"
#include "support/queue.h"
#include "velmarix_version.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using orv::kChangeThreshold;
using orv::kQueryThreshold;
using orv::logIfDue;

// Caps the words shown for one register access. A read of 20 registers logs its first eleven words
// and " ...", while the full number still appears as registerCount.
constexpr uint32_t kMaxLoggedWords = 11;
// Fits the text built in ORVstartGrabbing at its longest: 13 characters of "VelmarixLib v", three
// 32-bit numbers of up to 11 characters each, two dots and the terminator make 49.
constexpr size_t kLibNameSize = 70;
constexpr int kVersionMajor = VELMARIX_VERSION_MAJOR, kVersionMinor = VELMARIX_VERSION_MINOR,
              kVersionPatch = VELMARIX_VERSION_PATCH;

// Logs a fixed text. Passing it through "%s" keeps a percent sign in it from being read as a
// format. A false result means the log was due but its buffer could not be allocated; a log that
// is not due gives true, so callers may turn false straight into OutOfMemory.
bool logText(ORV_WrapperInst *handle, uint8_t threshold, const char *text) {
    return logIfDue(handle, threshold, [&](orv::LogText &log) { log.append("%s", text); });
}

// "  data 0x1, 0x2, ..." with at most eleven words and " ..." when there were more.
void appendWords(orv::LogText &log, const uint32_t *data, uint32_t count) {
    // Ensures that data[0] below exists; a null array or a count of 0 adds nothing to the line.
    if (!data || count == 0) return;
    // With a count of 11 all words are shown and no dots follow; with 12, data[0] to data[10] are
    // shown and then " ...".
    const uint32_t shown = count < kMaxLoggedWords ? count : kMaxLoggedWords;
    log.append("  data 0x%x", data[0]);
    for (uint32_t i = 1; i < shown; ++i) log.append(", 0x%x", data[i]);
    if (count > kMaxLoggedWords) log.append(" ...");
}

// Converts a float parameter to an integer of the given range, truncating
// toward zero; NaN gives 0 and values outside the range are clamped.
template <typename T>
T toInteger(float value) {
    // NaN compares false with both bounds below and would reach the cast, whose result is then
    // undefined.
    if (std::isnan(value)) return 0;
    // Truncating first makes the bounds apply to the whole number: 3.9 gives 3, and -0.5 becomes
    // -0, which the next test turns into 0.
    const double truncated = std::trunc(static_cast<double>(value));
    if (truncated <= 0.0) return 0;
    // Must come before the cast, since converting a floating value outside T's range is undefined.
    // For uint8_t, 300 gives 255; positive infinity ends here as well.
    if (truncated >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(truncated);
}

// Frames per second from the handle's time-stamp differences (microseconds),
// truncated to one decimal. When no frame arrived for longer than five average
// frame periods, the idle time sets the rate so that it falls toward 0.
float measuredFrameRate(ORV_WrapperInst *handle) {
    // An open that could not create the queue leaves this pointer null and goes on, so the rate
    // reads 0 instead of failing.
    if (!handle->frameTimeDeltas) return 0.0f;
    void **list = nullptr;
    uint32_t count = 0;
    // The array obtained here belongs to this function, which releases it with std::free once the
    // sum is built.
    if (OVQgetList(handle->frameTimeDeltas, &list, &count) != ORV_StatusOk || !list) return 0.0f;
    double sum = 0.0;
    uint32_t summed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry is a time difference stored in the pointer value itself, not an address, so
        // it is converted back and must not be dereferenced.
        sum += static_cast<double>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list[i])));
        ++summed;
        // Ends the sum once it covers at least five entries and more than 1000 microseconds.
        // Entries of 33333 stop after five; entries of 100 need eleven, because ten add up to
        // exactly 1000. A shorter list is summed whole.
        if (sum > 1000.0 && summed >= 5) break;
    }
    std::free(list);
    // Both divisions below need this: an empty list has no average, and entries that are all zero
    // would make the average 0.
    if (summed == 0 || sum <= 0.0) return 0.0f;
    const double average = sum / summed;
    // Milliseconds since the last frame. The difference is taken as an unsigned 32-bit value, so
    // it stays right when the tick count wraps past its maximum.
    const uint32_t idle = ORVgetTickCount() - handle->lastFrameTickCount.load(std::memory_order_relaxed);
    double rate;
    // Both branches compute ten times the rate, one from milliseconds and one from microseconds.
    // With an average of 40000 the limit is 200 ms: after 400 ms without a frame the result is
    // 10000 / 400 = 25, thus 2.5 frames per second; below the limit it is 10000000 / 40000 = 250,
    // thus 25.0.
    if (static_cast<double>(idle) > 5.0 * average / 1000.0) rate = 10000.0 / static_cast<double>(idle);
    else rate = 10000000.0 / average;
    // Cutting the tenfold value and then dividing leaves one decimal: an average of 30000 gives
    // 333.33, then 333, then 33.3.
    return static_cast<float>(std::trunc(rate) / 10.0);
}

// Stands in for the description a device did not give. The caller owns the record and releases it
// through ORVfreeDeviceInfo, just like one from the interface.
ORV_Status zeroedDeviceInfo(ORV_DeviceInfo **deviceInfo) {
    *deviceInfo = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    // On failure *deviceInfo is null, so the caller has nothing to release.
    return *deviceInfo ? ORV_StatusOk : ORV_StatusOutOfMemory;
}

} // namespace

// Every front-end below: a null handle gives InvalidParameter; an empty slot
// gives IllegalOperation when no interface opened the handle, else NotSupported
// (orv::answerEmptySlot).
#define ORV_REQUIRE_SLOT(handle, slot)                                    \
    do {                                                                  \
        if (!(handle)) return ORV_StatusInvalidParameter;                 \
        if (!(handle)->ops.slot) return orv::answerEmptySlot(handle);     \
    } while (0)

// Reports trouble as false: a null handle, an empty slot and an exception all give it, the last
// because guard returns a default value for results that are not ORV_Status. No call log is
// written.
bool ORVisRunning(ORV_WrapperInst *handle) {
    return orv::guard([&] { return handle && handle->ops.isRunning && handle->ops.isRunning(handle); });
}

// Follows the rules of ORVisRunning, so false can also mean that the handle has no such slot.
bool ORVisConnected(ORV_WrapperInst *handle) {
    return orv::guard([&] { return handle && handle->ops.isConnected && handle->ops.isConnected(handle); });
}

// Shows the order the front-ends with a slot share: check handle and slot, log the call, then hand
// over. A call log that is due but cannot be allocated ends the call before the interface is
// reached.
ORV_Status ORVgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, getDeviceInfo);
        if (!logText(handle, kQueryThreshold, "ORVgetDeviceInfo call")) return ORV_StatusOutOfMemory;
        // deviceInfo is passed on unchecked, so a null pointer is for the slot to answer. A record
        // obtained here is released with ORVfreeDeviceInfo.
        return handle->ops.getDeviceInfo(handle, deviceInfo);
    });
}

// Calls that change something log at kChangeThreshold, while those that read log at
// kQueryThreshold; a new front-end should pick its threshold the same way.
ORV_Status ORVsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, setFrameMode);
        if (!logIfDue(handle, kChangeThreshold,
                      [&](orv::LogText &log) { log.append("ORVsetFrameMode call:  frameMode %d", frameMode); }))
            return ORV_StatusOutOfMemory;
        // The mode is not checked here; the slot's status is the answer to the client.
        return handle->ops.setFrameMode(handle, frameMode);
    });
}

// Logs up to two lines: the call before the slot runs, and the response when a frame came back.
ORV_Status ORVgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, getFrame);
        if (!logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVgetFrame call:  timeout %d", static_cast<int>(timeout));
            }))
            return ORV_StatusOutOfMemory;
        // The slot gets the timeout unsigned as given; just the log shows it as an int, so
        // 0xFFFFFFFF appears there as -1.
        const ORV_Status status = handle->ops.getFrame(handle, frame, timeout);
        // The frame is looked at after success alone, and both pointer levels are tested because
        // frameCounter is read through them.
        if (status == ORV_StatusOk && frame && *frame) {
            const uint32_t frameCounter = (*frame)->frameCounter;
            logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVgetFrame response:  frameCounter %d", static_cast<int>(frameCounter));
            });
        }
        // The result of the response log is ignored on purpose: the frame has already been handed
        // out, and an error now would make the client drop it.
        return status;
    });
}

ORV_Status ORVflushFrameQueue(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, flushFrameQueue);
        // Logged before the flush, so the line is there even when the slot then fails.
        if (!logText(handle, kChangeThreshold, "ORVflushFrameQueue call")) return ORV_StatusOutOfMemory;
        return handle->ops.flushFrameQueue(handle);
    });
}

// The value reaches the slot without a range check here, and the slot's status comes back
// unchanged.
ORV_Status ORVsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, setIntegrationTime);
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVsetIntegrationTime call:  integrationTime %d", static_cast<int>(integrationTime));
            }))
            return ORV_StatusOutOfMemory;
        return handle->ops.setIntegrationTime(handle, integrationTime);
    });
}

ORV_Status ORVgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, getIntegrationTime);
        if (!logText(handle, kQueryThreshold, "ORVgetIntegrationTime call")) return ORV_StatusOutOfMemory;
        const ORV_Status status = handle->ops.getIntegrationTime(handle, integrationTime);
        // Without Ok the slot may not have set the value, so a failed read leaves the call line
        // without a response line.
        if (status == ORV_StatusOk && integrationTime) {
            logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVgetIntegrationTime response:  integrationTime %d", static_cast<int>(*integrationTime));
            });
        }
        return status;
    });
}

// The cast to double in the log matches what %f reads. NaN, zero and negative rates are not
// filtered here and go to the slot as given.
ORV_Status ORVsetFrameRate(ORV_WrapperInst *handle, float frameRate) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, setFrameRate);
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVsetFrameRate call:  frameRate %f", static_cast<double>(frameRate));
            }))
            return ORV_StatusOutOfMemory;
        return handle->ops.setFrameRate(handle, frameRate);
    });
}

// Asks the interface for its frame rate. The rate measured from arriving frames is a different
// value, read through ORVgetLibParam with ORV_LibParamMeasuredFrameRate.
ORV_Status ORVgetFrameRate(ORV_WrapperInst *handle, float *frameRate) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, getFrameRate);
        if (!logText(handle, kQueryThreshold, "ORVgetFrameRate call")) return ORV_StatusOutOfMemory;
        const ORV_Status status = handle->ops.getFrameRate(handle, frameRate);
        if (status == ORV_StatusOk && frameRate) {
            logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVgetFrameRate response:  frameRate %f", static_cast<double>(*frameRate));
            });
        }
        return status;
    });
}

ORV_Status ORVsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, setModulationFrequency);
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVsetModulationFrequency call:  modulationFrequency %d",
                           static_cast<int>(modulationFrequency));
            }))
            return ORV_StatusOutOfMemory;
        // Gets the unsigned value; the conversion to int above concerns the log text alone.
        return handle->ops.setModulationFrequency(handle, modulationFrequency);
    });
}

ORV_Status ORVgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, getModulationFrequency);
        if (!logText(handle, kQueryThreshold, "ORVgetModulationFrequency call")) return ORV_StatusOutOfMemory;
        const ORV_Status status = handle->ops.getModulationFrequency(handle, modulationFrequency);
        // The pointer test protects the log, not the slot, which has already received the pointer
        // as given.
        if (status == ORV_StatusOk && modulationFrequency) {
            logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVgetModulationFrequency response:  modulationFrequency %d",
                           static_cast<int>(*modulationFrequency));
            });
        }
        return status;
    });
}

ORV_Status ORVsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, setGlobalOffset);
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVsetGlobalOffset call:  globalOffset %f", static_cast<double>(globalOffset));
            }))
            return ORV_StatusOutOfMemory;
        return handle->ops.setGlobalOffset(handle, globalOffset);
    });
}

ORV_Status ORVgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, getGlobalOffset);
        if (!logText(handle, kQueryThreshold, "ORVgetGlobalOffset call")) return ORV_StatusOutOfMemory;
        const ORV_Status status = handle->ops.getGlobalOffset(handle, globalOffset);
        if (status == ORV_StatusOk && globalOffset) {
            logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVgetGlobalOffset response:  globalOffset %f", static_cast<double>(*globalOffset));
            });
        }
        // Returns the slot's status even when the response could not be logged, since the offset
        // is already in the caller's variable.
        return status;
    });
}

// registerCount works in both directions: on entry the number of words data can hold, after the
// call the number the slot reports as read. A null registerCount stands for one word.
ORV_Status ORVreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, readRegister);
        // Saved before the slot runs, because the slot may overwrite *registerCount and the
        // response log still needs the caller's limit.
        const uint32_t requested = registerCount ? *registerCount : 1;
        if (!logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVreadRegister call:      address 0x%04x", address);
                if (registerCount) log.append("  registerCount %d", static_cast<int>(requested));
            }))
            return ORV_StatusOutOfMemory;
        const ORV_Status status = handle->ops.readRegister(handle, address, data, registerCount);
        if (status == ORV_StatusOk) {
            // If 4 words were requested and the slot reports 2, two are logged; if it reports 16,
            // four words are logged but registerCount shows 16.
            const uint32_t read = registerCount ? *registerCount : 1;
            logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
                log.append("ORVreadRegister response:  address 0x%04x", address);
                // Never more words than the caller's array was said to hold.
                appendWords(log, data, read < requested ? read : requested);
                if (registerCount) log.append("  registerCount %d", static_cast<int>(read));
            });
        }
        return status;
    });
}

// The words are logged before the slot runs, so the log also holds the data of a write that fails.
// A null registerCount stands for one word, as in ORVreadRegister.
ORV_Status ORVwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, writeRegister);
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVwriteRegister call:  address 0x%04x", address);
                // A null data pointer is no problem for the log, as appendWords then adds nothing;
                // the slot gets the pointer unchanged.
                appendWords(log, data, registerCount ? *registerCount : 1);
                if (registerCount) log.append("  registerCount %d", static_cast<int>(*registerCount));
            }))
            return ORV_StatusOutOfMemory;
        return handle->ops.writeRegister(handle, address, data, registerCount);
    });
}

// Does not use ORV_REQUIRE_SLOT, because four parameters are kept on the handle's side and can be
// set even when the interface has no setLibParam slot.
ORV_Status ORVsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value) {
    return orv::guard([&]() -> ORV_Status {
        if (!handle) return ORV_StatusInvalidParameter;
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVsetLibParam call:  libParam %d  value %f", libParam, static_cast<double>(value));
            }))
            return ORV_StatusOutOfMemory;
        // The parameters named here do not reach the interface's slot. The two that ORVgetLibParam
        // measures, frames received and measured frame rate, have no case, so setting them goes to
        // the default branch.
        switch (libParam) {
        case ORV_LibParamTestPattern:
            // The stored pattern is a whole number from 0 to 65535: 2.9 is kept as 2, -1 as 0 and
            // 70000 as 65535.
            handle->testPattern.store(toInteger<uint16_t>(value));
            return ORV_StatusOk;
        case ORV_LibParamUndistortEnabled:
            // Anything but zero switches it on, including 0.5 and NaN. Whatever error comes back
            // is reported as RuntimeError.
            if (orvUndistortSetEnabled(handle, value != 0.0f) != ORV_StatusOk) return ORV_StatusRuntimeError;
            return ORV_StatusOk;
        case ORV_LibParamInfoEventVerbosity:
            // The verbosity lives in the event sink, so without a sink there is no place to store
            // it.
            if (!handle->infoEventInst) return ORV_StatusRuntimeError;
            handle->infoEventInst->verbosity.store(toInteger<uint8_t>(value));
            return ORV_StatusOk;
        case ORV_LibParamJpgDecodeEnabled:
            // Without jpgInst the switch cannot be set and the call fails, whereas ORVgetLibParam
            // reports it as 0 with Ok.
            if (!handle->jpgInst) return ORV_StatusRuntimeError;
            // The frame thread reads the switch once per frame.
            std::atomic_ref<uint8_t>(*handle->jpgInst).store(value != 0.0f ? 1 : 0, std::memory_order_relaxed);
            return ORV_StatusOk;
        default:
            // The slot test sits here rather than at the top so that an empty slot affects just
            // the parameters the interface would have to answer.
            if (!handle->ops.setLibParam) return orv::answerEmptySlot(handle);
            return handle->ops.setLibParam(handle, libParam, value);
        }
    });
}

// Unlike the readers above, this one checks the result pointer itself, because most cases write
// through it without calling a slot.
ORV_Status ORVgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value) {
    return orv::guard([&]() -> ORV_Status {
        if (!handle || !value) return ORV_StatusInvalidParameter;
        if (!logIfDue(handle, kQueryThreshold,
                      [&](orv::LogText &log) { log.append("ORVgetLibParam call:  libParam %d", libParam); }))
            return ORV_StatusOutOfMemory;
        // Cases that break share the response log below; the default case returns early when the
        // slot is empty or fails.
        switch (libParam) {
        case ORV_LibParamTestPattern:
            *value = handle->testPattern.load();
            break;
        case ORV_LibParamUndistortEnabled:
            *value = orvUndistortEnabled(handle) ? 1.0f : 0.0f;
            break;
        // A missing jpgInst reads as off. Otherwise the byte is read atomically, matching the
        // store in ORVsetLibParam.
        case ORV_LibParamJpgDecodeEnabled:
            *value = handle->jpgInst && std::atomic_ref<uint8_t>(*handle->jpgInst).load(std::memory_order_relaxed) ? 1.0f : 0.0f;
            break;
        case ORV_LibParamInfoEventVerbosity:
            *value = handle->infoEventInst ? handle->infoEventInst->verbosity.load() : 0.0f;
            break;
        // Reading changes state: the value counts frames since the previous read, so a second read
        // straight after gives 0 and two readers would split the count. As a float it is exact up
        // to 16777216.
        case ORV_LibParamFramesReceived:
            // Read and reset in one step, so a frame arriving in between is not lost.
            *value = static_cast<float>(handle->framesReceived.exchange(0));
            break;
        // Computed anew at each read from the recorded time differences; nothing is cached.
        case ORV_LibParamMeasuredFrameRate:
            *value = measuredFrameRate(handle);
            break;
        default: {
            if (!handle->ops.getLibParam) return orv::answerEmptySlot(handle);
            const ORV_Status status = handle->ops.getLibParam(handle, libParam, value);
            // Leaves before the response log, since a failed slot may not have written *value.
            if (status != ORV_StatusOk) return status;
            break;
        }
        }
        // Its result is ignored: the value is already delivered, and for the frames-received count
        // the counter is already reset, so an error here would lose those frames from the count.
        logIfDue(handle, kQueryThreshold, [&](orv::LogText &log) {
            log.append("ORVgetLibParam response:  libParam %d  value %f", libParam, static_cast<double>(*value));
        });
        return ORV_StatusOk;
    });
}

// As with the other changing calls, a due log line that cannot be allocated stops the call here,
// and the interface is not asked to reset.
ORV_Status ORVsendReset(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, sendReset);
        if (!logText(handle, kChangeThreshold, "ORVsendReset call")) return ORV_StatusOutOfMemory;
        return handle->ops.sendReset(handle);
    });
}

ORV_Status ORVwriteCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, writeCurrentConfigToNvm);
        if (!logText(handle, kChangeThreshold, "ORVwriteCurrentConfigToNvm call")) return ORV_StatusOutOfMemory;
        return handle->ops.writeCurrentConfigToNvm(handle);
    });
}

ORV_Status ORVrestoreDefaultConfig(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, restoreDefaultConfig);
        if (!logText(handle, kChangeThreshold, "ORVrestoreDefaultConfig call")) return ORV_StatusOutOfMemory;
        return handle->ops.restoreDefaultConfig(handle);
    });
}

// Serves both starting and stopping: a null grabbingConfig stops. It gathers the library text, a
// device record and the lens lines, hands them to the slot, and then releases the record itself.
ORV_Status ORVstartGrabbing(ORV_WrapperInst *handle, ORV_GrabbingConfig *grabbingConfig) {
    return orv::guard([&]() -> ORV_Status {
        ORV_REQUIRE_SLOT(handle, startGrabbing);
        if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
                log.append("ORVstartGrabbing call");
                // A stop logs no filename. A null filename is replaced by a text because passing
                // null to %s is undefined.
                if (grabbingConfig)
                    log.append("  filename %s", grabbingConfig->filename ? grabbingConfig->filename : "(null)");
            }))
            return ORV_StatusOutOfMemory;

        // This buffer ends with the call, so a slot that needs the text later has to copy it.
        char libNameVer[kLibNameSize];
        std::snprintf(libNameVer, sizeof libNameVer, "VelmarixLib v%d.%d.%d", kVersionMajor, kVersionMinor,
                      kVersionPatch);

        // A recording also starts when the device cannot describe itself; its
        // header then carries an all-zero device record. Stopping (no
        // configuration) needs no description: it never waits for the device.
        ORV_DeviceInfo *deviceInfo = nullptr;
        // The order of the tests matters: on a stop the first one is false and the device is not
        // asked. Ok with a null record still counts as not described.
        const bool described = grabbingConfig && handle->ops.getDeviceInfo &&
                               handle->ops.getDeviceInfo(handle, &deviceInfo) == ORV_StatusOk && deviceInfo;
        if (!described) {
            // A slot may have set the pointer and still failed; releasing that record first keeps
            // it from leaking when the pointer is overwritten.
            if (deviceInfo) ORVfreeDeviceInfo(deviceInfo);
            if (zeroedDeviceInfo(&deviceInfo) != ORV_StatusOk) return ORV_StatusOutOfMemory;
        }
        // The recording also carries the camera's lens data (extra header
        // lines); a device that did not describe itself is not asked again.
        const orv::RecordingHeaderLinesScope lensLines(described ? orvRecordingLensLines(handle) : std::string());
        // Runs while lensLines is still in scope, so the lens lines are in place for the whole
        // call. From here on deviceInfo is not null, whether it is real or zeroed.
        const ORV_Status status = handle->ops.startGrabbing(handle, reinterpret_cast<uint8_t *>(libNameVer),
                                                            deviceInfo, grabbingConfig);
        // Released whatever the slot answered, so the slot may use the record during the call but
        // must not keep the pointer.
        ORVfreeDeviceInfo(deviceInfo);
        return status;
    });
}

// Takes no handle, so a record can be released after its handle is closed; for the same reason
// nothing is logged.
ORV_Status ORVfreeDeviceInfo(ORV_DeviceInfo *deviceInfo) {
    return orv::guard([&] { return orv::freeDeviceInfo(deviceInfo); });
}
