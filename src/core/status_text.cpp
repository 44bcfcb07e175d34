// Texts of statuses, event ids and units.
#include "core/status_text.h"

#include <cstdio>
#include <cstring>


// Maps status and unit values to constant strings, and copies such a string, or a number in its
// place, into a caller's buffer. A lookup gives null for a value outside its switch, and writeText
// answers a null text by printing the value in decimal, so a lookup's result can be handed
// straight to it. The returned strings are literals and are not to be freed.
const char *orv::statusName(ORV_Status status) {
    switch (status) {
    case ORV_StatusOk: return "ORV_StatusOk";
    case ORV_StatusInformation: return "ORV_StatusInformation";
    case ORV_StatusWarning: return "ORV_StatusWarning";
    case ORV_StatusInvalidParameter: return "ORV_StatusInvalidParameter";
    case ORV_StatusIllegalOperation: return "ORV_StatusIllegalOperation";
    case ORV_StatusTimeOut: return "ORV_StatusTimeOut";
    case ORV_StatusDeviceUnreachable: return "ORV_StatusDeviceUnreachable";
    case ORV_StatusNotConnected: return "ORV_StatusNotConnected";
    case ORV_StatusInvalidVersion: return "ORV_StatusInvalidVersion";
    case ORV_StatusRuntimeError: return "ORV_StatusRuntimeError";
    case ORV_StatusOutOfMemory: return "ORV_StatusOutOfMemory";
    case ORV_StatusNotSupported: return "ORV_StatusNotSupported";
    case ORV_StatusCrcError: return "ORV_StatusCrcError";
    case ORV_StatusUnknown: return "ORV_StatusUnknown";
    default: return nullptr;
    }
}

const char *orv::unitName(ORV_Unit unit) {
    switch (unit) {
    case ORV_UnitUnitLess: return "";
    case ORV_UnitMeter: return "m";
    case ORV_UnitMillimeter: return "mm";
    default: return nullptr;
    }
}

// Copies a known text, or the value in decimal, with its terminating zero.
// A buffer too small for all of it is left untouched.
ORV_Status orv::writeText(const char *known, int32_t value, char *buffer, uint16_t bufferLen) {
    if (!buffer) return ORV_StatusInvalidParameter;
    // The longest int32_t text, "-2147483648", takes 11 characters plus the zero, so 16 bytes hold
    // any value.
    char number[16];
    if (!known) {
        std::snprintf(number, sizeof number, "%d", static_cast<int>(value));
        known = number;
    }
    const size_t length = std::strlen(known);
    // The zero counts too: "ORV_StatusOk" has 12 characters, so bufferLen 12 is refused and 13 is
    // enough.
    if (static_cast<size_t>(bufferLen) < length + 1) return ORV_StatusOutOfMemory;
    std::memcpy(buffer, known, length + 1);
    return ORV_StatusOk;
}

