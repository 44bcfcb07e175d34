// Information events: the single function through which every event passes,
// and a bounded printf-style front-end for callers that format a message.
#pragma once

#include "core/handle.h"

#include <cstdarg>
#include <cstdint>

// Appends to the sink's log file (whatever the level), then delivers the text
// to the callbacks if level <= verbosity; a non-zero number is shown as
// "%s  (%d)". A null sink does nothing.
void ORVinfoEventHelper(ORV_InfoEventInst *infoEventInst, uint8_t level, ORV_Status status, const char *text,
                        int32_t number);

// Formats the message (bounded; never overflows) and emits it. Skips the
// formatting when the event would reach neither the callbacks nor a log file.
void orvEventf(ORV_InfoEventInst *infoEventInst, uint8_t level, ORV_Status status, int32_t number, const char *format,
               ...) __attribute__((format(printf, 5, 6)));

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
