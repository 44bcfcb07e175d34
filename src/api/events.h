// Information events: the single function through which every event passes,
// and a bounded printf-style front-end for callers that format a message.
#pragma once

#include "api/handle.h"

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

// The sink of a handle, or null.
inline ORV_InfoEventInst *orvSink(ORV_WrapperInst *handle) { return handle ? handle->infoEventInst : nullptr; }
