// Call and response logs of the C entry points: a bounded text built only
// when the handle's sink would show it, delivered at the sink's own verbosity.
#pragma once

#include "core/events.h"
#include "core/log_text.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orv {

constexpr size_t kLogBufferSize = 1024;
constexpr uint8_t kChangeThreshold = 6; // calls that change something
constexpr uint8_t kQueryThreshold = 10; // queries and responses

// The verbosity at which a log is due, or 0 when none is.
inline uint8_t logVerbosity(ORV_WrapperInst *handle, uint8_t threshold) {
    ORV_InfoEventInst *sink = orvSink(handle);
    if (!sink) return 0;
    const uint8_t verbosity = sink->verbosity.load(std::memory_order_relaxed);
    return verbosity > threshold ? verbosity : 0;
}

// Emits a formatted call or response log when the verbosity exceeds the
// threshold, at the sink's own verbosity so it is always delivered. Returns
// false only when the log was due and its buffer could not be allocated.
template <typename Build>
bool logIfDue(ORV_WrapperInst *handle, uint8_t threshold, Build build) {
    const uint8_t verbosity = logVerbosity(handle, threshold);
    if (verbosity == 0) return true;
    LogText log(kLogBufferSize);
    if (!log.ok()) return false;
    build(log);
    orv::event(handle->infoEventInst, verbosity, ORV_StatusInformation, log.c_str(), 0);
    return true;
}

} // namespace orv
