// Information events: the single function through which every event passes,
// and a bounded printf-style front-end for callers that format a message.
#pragma once

#include "core/handle.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Appends to the sink's log file (whatever the level), then delivers the text
// to the callbacks if level <= verbosity; a non-zero number is shown as
// "%s  (%d)". A null sink does nothing.
void ORVinfoEventHelper(ORV_InfoEventInst *infoEventInst, uint8_t level, ORV_Status status, const char *text,
                        int32_t number);

// Creates an event sink for a handle or a discovery, with a private copy of the
// log file name (if given). Returns null when an allocation fails.
// Ownership: released with orvFreeInfoEventInst.
ORV_InfoEventInst *orvCreateInfoEventInst(void *owner, ORV_InfoEventCallback infoEvent,
                                          ORV_InfoEventExCallback infoEventEx, const char *infoEventFilename,
                                          uint8_t verbosity);
// Releases a sink and its file name; null is fine.
void orvFreeInfoEventInst(ORV_InfoEventInst *infoEventInst);

// The sink of a handle, or null.
inline ORV_InfoEventInst *orvSink(ORV_WrapperInst *handle) { return handle ? handle->infoEventInst : nullptr; }

namespace orv {

// Event levels: an event reaches the callbacks when its level is at most the
// sink's verbosity (docs/errors.md lists what is reported at each).
namespace level {
inline constexpr uint8_t kAlways = 0;     // failures that are always delivered
inline constexpr uint8_t kFailure = 1;    // open and close failures, wrong usage, discovery and playback failures
inline constexpr uint8_t kConnection = 2; // connection state changes and failures, flash-update failures
inline constexpr uint8_t kSetting = 3;    // unsupported settings, flash progress, grabbing start and stop
inline constexpr uint8_t kFrameAssembly = 5;
inline constexpr uint8_t kStreamData = 7; // file read errors, per-frame grabbing errors
inline constexpr uint8_t kPacketDrop = 8;
inline constexpr uint8_t kTransport = 9;  // per-frame and per-request transport errors
inline constexpr uint8_t kDetail = 10;    // per-call detail
} // namespace level

// Where an event goes: the sink of a handle, or a sink itself (a null handle
// or sink: nowhere). Converts implicitly so that one helper serves both.
struct EventTarget {
    ORV_InfoEventInst *sink;
    EventTarget(ORV_InfoEventInst *infoEventInst) : sink(infoEventInst) {}
    EventTarget(ORV_WrapperInst *handle) : sink(orvSink(handle)) {}
    EventTarget(std::nullptr_t) : sink(nullptr) {}
};

// The one event helper: (where, level, status, text, number). A non-zero
// number is shown after the text as "text  (number)".
inline void event(EventTarget target, uint8_t level, ORV_Status status, const char *text, int32_t number = 0) {
    ORVinfoEventHelper(target.sink, level, status, text, number);
}

// The same event with a printf-style text (bounded; never overflows). The
// formatting is skipped when the event would reach neither the callbacks nor a
// log file.
void eventf(EventTarget target, uint8_t level, ORV_Status status, int32_t number, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

} // namespace orv
