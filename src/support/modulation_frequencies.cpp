// The modulation frequencies each device type supports, in the order the
// device numbers them (a device keeps one global offset per index).
#include <velmarix/modulation.h>

#include "support/guard.h"

#include <span>

namespace {

// Finds, for a requested modulation frequency in Hz, the nearest one that a device type supports,
// together with its index. tableFor maps the device type to one of seven constant tables, and
// ORVgetValidModFreq scans that table inside orv::guard, so no exception leaves the C function.
// The position of an entry is part of the result: 20 MHz is index 4 in modFreqs1, 5 in modFreqs3
// and 0 in modFreqs6. Reordering or inserting entries therefore changes the indices callers
// receive.
constexpr uint32_t modFreqs1[] = {5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000};
constexpr uint32_t modFreqs2[] = {5000000, 5630000, 6430000, 7500000, 9000000,
                                  11250000, 15000000, 22500000, 45000000};
constexpr uint32_t modFreqs3[] = {1000000,  5000000,  7500000,  10000000, 15000000,
                                  20000000, 25000000, 30000000, 35000000, 40000000};
constexpr uint32_t modFreqs4[] = {12000000, 16000000, 20000000, 24000000,
                                  28000000, 32000000, 36000000, 40000000};
constexpr uint32_t modFreqs5[] = {5004000,  7500000,  10007000, 15000000, 20013000, 25016000, 30000000,
                                  40026000, 50032000, 60000000, 70000000, 80051000, 90000000, 100063000};
// 20 MHz divided by 1 to 16, to the nearest 10 kHz, ordered by the divisor.
constexpr uint32_t modFreqs6[] = {20000000, 10000000, 6670000, 5000000, 4000000, 3330000, 2860000, 2500000,
                                  2220000,  2000000,  1820000, 1670000, 1540000, 1430000, 1330000, 1250000};
// Holds the same seven values as modFreqs1 but serves other device types, so an edit to one table
// leaves the devices of the other unchanged.
constexpr uint32_t modFreqs7[] = {5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000};

// The span refers to arrays with static storage, so it stays valid after the return. An empty span
// means that the device type is unknown.
std::span<const uint32_t> tableFor(int32_t deviceType) {
    switch (deviceType) {
    case 0x3DE4: case 0x4762: case 0x4859: case 0x5032: case 0x5A79:
    case 0x9BA6: case 0xA9C1: case 0xB320: case 0xB321: case 0xB510:
        return modFreqs1;
    case 0x795C: case 0xB620:
        return modFreqs2;
    case 0x7502:
        return modFreqs3;
    case 0x1E3C: case 0x31EE: case 0xBE41:
        return modFreqs4;
    case 0x03FC: case 0x5110: case 0xB509:
        return modFreqs5;
    case 31293: // serial device
        return modFreqs6;
    case 41924: case 5035: // K40
        return modFreqs7;
    default:
        return {};
    }
}

} // namespace

extern "C" ORV_Status ORVgetValidModFreq(int32_t deviceType, uint32_t modFreq, uint32_t *validModFreq,
                                         int32_t *modFreqIndex) {
    return orv::guard([&]() -> ORV_Status {
        if (validModFreq == nullptr && modFreqIndex == nullptr) return ORV_StatusInvalidParameter;
        const std::span<const uint32_t> table = tableFor(deviceType);
        if (table.empty()) {
            if (modFreqIndex != nullptr) *modFreqIndex = -1;
            if (validModFreq != nullptr) *validModFreq = 0;
            return ORV_StatusNotSupported;
        }
        // Strictly smaller distance wins, so a tie keeps the lower index.
        uint32_t bestDistance = UINT32_MAX;
        // The first entry always replaces this start value, because no distance to a table entry
        // reaches UINT32_MAX.
        size_t best = 0;
        for (size_t i = 0; i < table.size(); ++i) {
            // Subtracts the smaller from the larger, since the unsigned difference would otherwise
            // wrap. For 6250000 in modFreqs1 both 5000000 and 7500000 are 1250000 away, and index
            // 0 is kept.
            const uint32_t distance = table[i] > modFreq ? table[i] - modFreq : modFreq - table[i];
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        if (validModFreq != nullptr) *validModFreq = table[best];
        if (modFreqIndex != nullptr) *modFreqIndex = static_cast<int32_t>(best);
        return ORV_StatusOk;
    });
}
