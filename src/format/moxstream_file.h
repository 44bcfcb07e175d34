// The moxstream file as data: header lines and their keys, the record walk
// used by playback, `velmarix info` and `velmarix repair`, and the repair of a
// recording that was cut off (killed process, full disk).
#pragma once

#include <velmarix/status.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Header lines longer than this, or headers longer than kMaxHeaderBytes, are
// not moxstream headers: reading stops instead of buffering a whole file.
inline constexpr size_t orvMaxHeaderLine = 64 * 1024;
inline constexpr uint64_t orvMaxHeaderBytes = 1024 * 1024;
// Product order numbers longer than this are cut.
inline constexpr size_t orvMaxPonLength = 255;

struct OrvMoxstreamHeader {
    int32_t version = -1;           // -1: no version line
    int32_t deviceType = 0;
    bool hasPon = false;
    std::string pon;
    uint32_t serialNumber = 0;
    uint32_t firmwareMajor = 0, firmwareMinor = 0, firmwarePatch = 0;
    bool hasTotalFrameCount = false;
    uint64_t totalFrameCount = 0;
    bool frameCountNotPatched = false; // the count line still holds twelve zeros
    // Lens data of the camera that made the recording (empty when the file
    // has none): the geometric lens model and the colour intrinsics record as
    // the camera keeps them in flash, and whether colour images were
    // undistorted when the recording started.
    std::vector<uint8_t> lensModel, colorLens;
    bool hasColorUndistorted = false, colorUndistorted = false;
    std::vector<std::string> lines;    // every header line, separator excluded
    uint64_t dataStart = 0;            // first byte after the separator line
};

// Reads one line (without its line feed and carriage returns) of at most
// orvMaxHeaderLine bytes. Returns Ok; RuntimeError at end of file before any
// byte; OutOfMemory for a longer line.
ORV_Status orvReadHeaderLine(FILE *file, std::string &line);

// Applies one header line to the header (unknown lines are ignored).
void orvParseHeaderLine(const std::string &line, OrvMoxstreamHeader &header);

// Header lines that carry the lens data, between the frame count line and the
// separator. Readers that know only the ten standard lines skip them like the
// date and the library text: they begin with none of the standard keys, and
// their values are hexadecimal digits, so even a reader that cuts long lines
// into pieces finds no key and no separator in them.
inline constexpr const char *orvMoxstreamLensModelKey = "Lens model: ";
inline constexpr const char *orvMoxstreamColorLensKey = "Color lens: ";
inline constexpr const char *orvMoxstreamColorUndistortedKey = "Color undistorted: ";
// Records longer than this are not lens records (the camera's flash buffer).
inline constexpr size_t orvMaxLensRecord = 1024;

// The lens lines for the header, each ending in a line feed; empty records
// give no line. undistorted < 0: no undistortion line.
std::string orvComposeLensLines(const std::vector<uint8_t> &lensModel, const std::vector<uint8_t> &colorLens,
                                int undistorted);

// Reads the header of an open file from its start up to the separator line.
// Returns Ok; InvalidParameter when the file ends first or a line or the
// header is too long to be a moxstream header; RuntimeError when the data
// start cannot be told.
ORV_Status orvReadMoxstreamHeader(FILE *file, OrvMoxstreamHeader &header);

// What a walk over the records found.
struct OrvMoxstreamScan {
    uint64_t records = 0;        // complete, well-framed records
    uint64_t endOfRecords = 0;   // file offset just after the last complete record
    uint64_t fileSize = 0;
    uint64_t trailingBytes = 0;  // bytes after the last complete record (a cut record or garbage)
    bool badFraming = false;     // a record's trailing length differs from its leading one
    uint64_t damagedRegions = 0; // damaged stretches with intact records after them (version 2)
    uint64_t damagedBytes = 0;   // bytes of those stretches
    // Intact records as runs of adjacent records [start, end), in file order (version 2).
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    bool haveTimeStamps = false;
    uint32_t firstTimeStamp = 0; // microseconds
    uint64_t spanMicroseconds = 0; // sum of forward differences between consecutive frames
};

// Walks the records of an open file from the data start. Version 2 records
// count as intact when their two lengths agree and the block between them
// decodes; past a damaged one the walk looks for the next intact record
// (leading length, block preamble, trailing length, decodable block), so that
// one bad record does not hide the ones after it. Version 1 records are read
// by deserializing them.
ORV_Status orvScanMoxstream(FILE *file, const OrvMoxstreamHeader &header, OrvMoxstreamScan &scan);

// Writes the frame count into the header's count line, keeping the line's
// length ("Total frame count: " and twelve digits). Returns Ok; RuntimeError
// when the line is missing; OutOfMemory, writing nothing, when the line is not
// exactly that long (the count would spill over the next line); the open
// status when the file cannot be opened.
ORV_Status orvPatchFrameCount(const char *path, uint64_t frameCount);
// The same; with zeroAsWritten a count of 0 is written right-aligned in
// blanks, so that the file no longer reads as a recording never closed.
ORV_Status orvPatchFrameCountLine(const char *path, uint64_t frameCount, bool zeroAsWritten);

// Repairs a version 2 recording: keeps every intact record, drops damaged
// stretches between them and a cut or garbled tail, and writes the count of
// intact records into the header. A file that only needs its tail trimmed and
// its count written is changed in place; otherwise a repaired copy, made in a
// temporary file of its own beside it (with the original's mode and group),
// replaces it. A link is followed and stays a link. A read-only file is left
// as it is (IllegalOperation). Failures of the file system give their errno
// in *systemError (0 otherwise).
ORV_Status orvRepairMoxstream(const char *path, OrvMoxstreamScan *result, int *systemError = nullptr);

namespace orv {

// A 32-bit field of a record, in the order of the little-endian hosts that
// write the files.
inline uint32_t le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace orv
