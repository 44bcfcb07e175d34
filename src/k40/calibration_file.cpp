// Parsing of the lens calibration file and of the zFactors text. Both come
// from the user's disk and are untrusted: nothing is read beyond the bytes
// given, and a file of the wrong size or header is refused whole.
#include "k40/calibration_file.h"

#include "k40/device_table.h"

#include <cstdio>
#include <cstring>

namespace orv::k40 {
namespace {

uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

} // namespace

bool parseCalibrationFile(std::span<const uint8_t> file, DirectionTables &out) {
    // A short file is refused before any table is read; so is a longer one,
    // which is no calibration file of this camera either.
    if (file.size() != kCalibrationFileBytes) return false;
    if (le16(file, 0) != 0xF011 || le16(file, 2) != 0xB1AD || le16(file, 4) != 1 || le16(file, 10) != 160 ||
        le16(file, 12) != 120)
        return false;
    // A divisor of 0 would make every direction infinite or undefined.
    if (le16(file, 16) == 0) return false;
    const float d = float(le16(file, 16));
    out.x.resize(kPixelCount);
    out.y.resize(kPixelCount);
    out.z.resize(kPixelCount);
    for (size_t p = 0; p < size_t(kPixelCount); ++p) {
        const size_t at = kCalibrationDataOffset + 6 * p;
        out.x[p] = float(int16_t(le16(file, at))) / d;
        out.y[p] = float(int16_t(le16(file, at + 2))) / d;
        out.z[p] = float(int16_t(le16(file, at + 4))) / d;
    }
    return true;
}

ZFactorsOutcome parseZFactors(std::string_view text) {
    uint32_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // One read through a 20-character buffer: up to 19 characters, ending
        // after a newline.
        size_t end = pos;
        while (end < text.size() && end - pos < 19) {
            if (text[end++] == '\n') break;
        }
        const std::string_view piece = text.substr(pos, end - pos);
        pos = end;
        if (piece.front() == '#') continue;
        char buf[20] = {};
        std::memcpy(buf, piece.data(), piece.size());
        float v;
        if (std::sscanf(buf, "%f", &v) != 1) return {ZFactorsResult::ParseError, count};
        if (++count > kZFactorCount) return {ZFactorsResult::TooMany, count};
    }
    if (count != kZFactorCount) return {ZFactorsResult::EndedEarly, count};
    return {ZFactorsResult::Complete, count};
}

} // namespace orv::k40

