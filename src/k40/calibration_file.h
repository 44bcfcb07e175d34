// The two files a K40 open may read: the lens calibration file (a 14-byte
// header, then three signed 16-bit direction components per pixel over a
// common divisor) and the zFactors text file (19200 values, one a line).
// Parsing only: the caller reads the files and reports the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orv::k40 {

// Size of a complete lens calibration file and of its header.
inline constexpr size_t kCalibrationFileBytes = 115250;
inline constexpr size_t kCalibrationHeaderBytes = 14;
inline constexpr size_t kCalibrationDataOffset = 50;
inline constexpr uint32_t kZFactorCount = 19200;

// Parsed lens calibration file: the three direction tables. Returns false for
// a file of the wrong size or header (nothing is read beyond `file`).
struct DirectionTables {
    std::vector<float> x, y, z;
};
bool parseCalibrationFile(std::span<const uint8_t> file, DirectionTables &out);

// zFactors text: the outcome of reading it.
enum class ZFactorsResult { Complete, ParseError, TooMany, EndedEarly };
struct ZFactorsOutcome {
    ZFactorsResult result;
    uint32_t count; // values read
};
// Reads values from `text` as a zFactors file (lines through a 20-character
// buffer, "#" lines skipped).
ZFactorsOutcome parseZFactors(std::string_view text);

} // namespace orv::k40
