// The exported text functions of statuses, event ids and units (core/status_text.h).
#include <velmarix/status.h>

#include "core/status_text.h"
#include "support/guard.h"

// The name is looked up first, then written with the numeric status into the caller's buffer,
// bounded by statusStringLen.
ORV_Status ORVstatusToString(ORV_Status status, char *statusString, uint16_t statusStringLen) {
    return orv::guard([&] { return orv::writeText(orv::statusName(status), status, statusString, statusStringLen); });
}

// Event ids share the status type and its name lookup, so a value gives the same text here as in
// ORVstatusToString.
ORV_Status ORVeventIdToString(ORV_Status eventId, char *eventIdString, uint16_t eventIdStringLen) {
    return orv::guard([&] { return orv::writeText(orv::statusName(eventId), eventId, eventIdString, eventIdStringLen); });
}

ORV_Status ORVunitToString(ORV_Unit unit, char *unitString, uint16_t unitStringLen) {
    return orv::guard([&] { return orv::writeText(orv::unitName(unit), unit, unitString, unitStringLen); });
}
