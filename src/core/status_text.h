// Texts of statuses, event ids and units, for the exported text functions and
// for the event sink, which names the status of every event it writes.
#pragma once

#include <velmarix/status.h>

#include <cstdint>

namespace orv {
// The name of a status ("ORV_StatusOk", ...), or null for a value without one.
const char *statusName(ORV_Status status);
// The unit's text ("", "m", "mm"), or null for an unknown unit.
const char *unitName(ORV_Unit unit);
// Copies `known` (or, when it is null, `value` in decimal) with its
// terminating zero. A buffer too small for all of it is left untouched
// (OutOfMemory); a null buffer gives InvalidParameter.
ORV_Status writeText(const char *known, int32_t value, char *buffer, uint16_t bufferLen);
} // namespace orv
