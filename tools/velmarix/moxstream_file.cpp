// Header lines, the record walk and the repair of moxstream files, for the
// `velmarix` program (plain stdio with 64-bit offsets).
#include "moxstream_file.h"

#include <velmarix/frame.h>
#include <velmarix/recording.h>
#include <velmarix/serialize.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/types.h>

namespace {

// Whole reads and writes, positions as 64-bit offsets.
bool tellAt(FILE *file, uint64_t *position) {
    const off_t at = ftello(file);
    if (at < 0) return false;
    *position = static_cast<uint64_t>(at);
    return true;
}
bool seekTo(FILE *file, uint64_t position) { return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0; }
// A short read counts as failure, so callers first limit the length to what the file still holds.
bool readAll(FILE *file, void *buffer, size_t length) { return std::fread(buffer, 1, length, file) == length; }

// Skips blanks as formatted input does before a number or a word.
const char *skipBlanks(const char *p) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// A decimal (or hexadecimal) number after the key; false when none follows.
bool parseNumber(const char *p, int base, int64_t *value, const char **end = nullptr) {
    p = skipBlanks(p);
    if (!*p) return false;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number look bad.
    errno = 0;
    char *stop = nullptr;
    const long long v = std::strtoll(p, &stop, base);
    // No digits or an overflow leave *value and *end as they were. Text after the number is
    // accepted; a caller that cares looks at *end.
    if (stop == p || errno == ERANGE) return false;
    *value = v;
    if (end) *end = stop;
    return true;
}

// The result points into the line's own buffer and is valid only until the line changes.
bool afterKey(const std::string &line, const char *key, const char **rest) {
    const size_t n = std::strlen(key);
    if (line.compare(0, n, key) != 0) return false;
    *rest = line.c_str() + n;
    return true;
}

using velmarix_cli::le32;

// Time stamp of a serialized frame of any version (same offset in all).
constexpr size_t kTimeStampOffset = 22;

} // namespace

// Leaves the file just after the newline. The end of the file is an error only if nothing was read
// before it, so a last line without a newline still counts; an empty line is Ok with empty text.
ORV_Status orvReadHeaderLine(FILE *file, std::string &line) {
    line.clear();
    int c = std::getc(file);
    if (c == EOF) return ORV_StatusRuntimeError;
    for (; c != EOF && c != '\n'; c = std::getc(file)) {
        if (c == '\r') continue;
        // Stops a binary file without newlines from being collected whole as one line.
        if (line.size() >= orvMaxHeaderLine) return ORV_StatusOutOfMemory;
        line.push_back(static_cast<char>(c));
    }
    return ORV_StatusOk;
}

// The first key that matches decides. A value that does not parse leaves its field as it was, and
// unknown lines are ignored, so a header with extra keys still reads.
void orvParseHeaderLine(const std::string &line, OrvMoxstreamHeader &header) {
    const char *rest = nullptr;
    int64_t v = 0;
    if (afterKey(line, orvGrabPonKey, &rest)) {
        // The word up to the first blank, bounded.
        const char *word = skipBlanks(rest);
        size_t n = 0;
        while (word[n] && !std::isspace(static_cast<unsigned char>(word[n]))) ++n;
        if (n) {
            header.pon.assign(word, n < orvMaxPonLength ? n : orvMaxPonLength);
            header.hasPon = true;
        }
    } else if (afterKey(line, orvGrabVersionKey, &rest)) {
        if (parseNumber(rest, 10, &v) && v >= INT32_MIN && v <= INT32_MAX) header.version = static_cast<int32_t>(v);
    } else if (afterKey(line, orvGrabDeviceTypeKey, &rest)) {
        // Goes through 32 unsigned bits so that types with the top bit set keep their pattern:
        // ffffffff is read as 4294967295 and stored as -1.
        if (parseNumber(rest, 16, &v)) header.deviceType = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (afterKey(line, orvGrabSerialNumberKey, &rest)) {
        // Written as decimal; older writers printed large numbers as negative.
        if (parseNumber(rest, 10, &v)) header.serialNumber = static_cast<uint32_t>(v);
    } else if (afterKey(line, orvGrabFirmwareVersionKey, &rest)) {
        int64_t major = 0, minor = 0, patch = 0;
        const char *p = rest;
        // Each number must end right at a dot, and all three must parse before one is stored:
        // "1.12.3" sets 1, 12 and 3, while "1.12" changes nothing.
        if (parseNumber(p, 10, &major, &p) && *p == '.' && parseNumber(p + 1, 10, &minor, &p) && *p == '.' &&
            parseNumber(p + 1, 10, &patch, &p)) {
            header.firmwareMajor = static_cast<uint32_t>(major);
            header.firmwareMinor = static_cast<uint32_t>(minor);
            header.firmwarePatch = static_cast<uint32_t>(patch);
        }
    } else if (afterKey(line, orvGrabTotalFrameCountKey, &rest)) {
        if (parseNumber(rest, 10, &v) && v >= 0) {
            header.totalFrameCount = static_cast<uint64_t>(v);
            header.hasTotalFrameCount = true;
            // Only exactly twelve zeros count as not patched; a plain "0" is a real count of zero.
            header.frameCountNotPatched = std::strcmp(skipBlanks(rest), "000000000000") == 0;
        }
    }
}

ORV_Status orvReadMoxstreamHeader(FILE *file, OrvMoxstreamHeader &header) {
    std::string line;
    uint64_t consumed = 0;
    for (;;) {
        // The file ended before the separator, or it is no header at all.
        if (orvReadHeaderLine(file, line) != ORV_StatusOk) return ORV_StatusInvalidParameter;
        if (line == orvGrabSeparator) break;
        // The 1 stands for the newline. Dropped carriage returns are not counted, so this sum
        // serves only as a limit and the data offset is asked from the file below.
        consumed += line.size() + 1;
        if (consumed > orvMaxHeaderBytes) return ORV_StatusInvalidParameter;
        orvParseHeaderLine(line, header);
        header.lines.push_back(line);
    }
    uint64_t position = 0;
    if (!tellAt(file, &position)) return ORV_StatusRuntimeError;
    header.dataStart = position;
    return ORV_StatusOk;
}

// Walks the records without changing the file. pos moves only past a complete record, so a cut or
// damaged one ends the walk with pos at its start. That still returns Ok; the caller learns of it
// from trailingBytes and badFraming. An error status means that seeking, telling or reading
// failed.
ORV_Status orvScanMoxstream(FILE *file, const OrvMoxstreamHeader &header, OrvMoxstreamScan &scan) {
    scan = OrvMoxstreamScan{};
    uint64_t size = 0;
    if (fseeko(file, 0, SEEK_END) != 0 || !tellAt(file, &size)) return ORV_StatusRuntimeError;
    scan.fileSize = size;
    uint64_t pos = header.dataStart;
    uint32_t previousStamp = 0;
    auto noteStamp = [&](uint32_t stamp) {
        if (!scan.haveTimeStamps) {
            scan.haveTimeStamps = true;
            scan.firstTimeStamp = stamp;
        } else {
            // Unsigned 32-bit subtraction stays right when the stamp wraps: from 4294967290 to 10
            // adds 16. The sum itself must not be reduced to last minus first.
            scan.spanMicroseconds += static_cast<uint32_t>(stamp - previousStamp);
        }
        previousStamp = stamp;
    };
    std::vector<uint8_t> buffer;
    while (pos < size) {
        if (header.version == 1) {
            // No leading length: read growing windows until the frame decodes.
            uint64_t window = 78000;
            ORV_Status status = ORV_StatusOutOfMemory;
            uint32_t consumed = 0;
            for (;;) {
                const uint64_t want = std::min<uint64_t>(window, size - pos);
                buffer.resize(want);
                if (!seekTo(file, pos))
                    return ORV_StatusRuntimeError;
                if (!readAll(file, buffer.data(), static_cast<size_t>(want)))
                    return ORV_StatusRuntimeError;
                ORV_Frame *frame = nullptr;
                // Goes in as the bytes available and comes back as the bytes the frame used.
                consumed = static_cast<uint32_t>(want);
                status = ORVdeserializeFrame(&frame, buffer.data(), &consumed);
                if (frame) ORVfreeFrame(&frame);
                // Out of memory is taken to mean that the window was too short. The limit is
                // tested on the window just tried, so doubling from 78000 goes through 159744000
                // and ends with 319488000. A window that already reaches the end of the file is
                // not tried again.
                if (status != ORV_StatusOutOfMemory || want == size - pos || window >= 200000000) break;
                window *= 2;
            }
            // In version 1 four more bytes follow each frame; they are skipped unread but must be
            // there for the record to count.
            if (status != ORV_StatusOk || pos + consumed + 4 > size) break;
            noteStamp(le32(buffer.data() + kTimeStampOffset));
            pos += consumed + 4;
        } else {
            uint8_t head[4 + kTimeStampOffset + 4];
            if (size - pos < 8) break;
            if (!seekTo(file, pos))
                return ORV_StatusRuntimeError;
            // Near the end fewer than 30 bytes may be left. The stamp is still read only from
            // filled bytes: it needs n of at least 26, and such a record takes 34 bytes.
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof head, size - pos));
            if (!readAll(file, head, want)) return ORV_StatusRuntimeError;
            const uint32_t n = le32(head);
            // Added in 64 bits, so that a length near 4294967295 cannot wrap round and pass.
            if (uint64_t{n} + 8 > size - pos) break; // cut record
            uint8_t tail[4];
            if (!seekTo(file, pos + 4 + n) || !readAll(file, tail, 4))
                return ORV_StatusRuntimeError;
            // The length is stored before and after the frame. A mismatch, or a frame too short to
            // hold its stamp, is bad framing, as opposed to a record cut off by the end of the
            // file.
            if (le32(tail) != n || n < kTimeStampOffset + 4) {
                scan.badFraming = true;
                break;
            }
            noteStamp(le32(head + 4 + kTimeStampOffset));
            pos += uint64_t{n} + 8;
        }
        ++scan.records;
    }
    scan.endOfRecords = pos;
    scan.trailingBytes = size - pos;
    return ORV_StatusOk;
}

// Overwrites the count line in place; "r+" neither creates nor empties the file. The result starts
// as an error, so a header without that line is reported as failed.
ORV_Status orvPatchFrameCount(const char *path, uint64_t frameCount) {
    FILE *file = std::fopen(path, "r+");
    if (!file) return ORV_StatusUnknown; // as the library reports a file it cannot open
    ORV_Status result = ORV_StatusRuntimeError;
    std::string line;
    uint64_t lineStart = 0;
    uint64_t consumed = 0;
    // The position is taken before each line is read, so the write can return to its first byte.
    while (tellAt(file, &lineStart) && orvReadHeaderLine(file, line) == ORV_StatusOk) {
        // Stopping at the separator keeps frame data from being searched for the key.
        if (line == orvGrabSeparator || (consumed += line.size() + 1) > orvMaxHeaderBytes) break;
        if (line.compare(0, std::strlen(orvGrabTotalFrameCountKey), orvGrabTotalFrameCountKey) != 0) continue;
        // Twelve digits keep the line, and so every offset after it, unchanged.
        char text[64];
        const int n = std::snprintf(text, sizeof text, "%s%012" PRIu64 "\n", orvGrabTotalFrameCountKey,
                                    frameCount % UINT64_C(1000000000000));
        // The seek is also needed because C requires a positioning call between reading and
        // writing on the same stream.
        if (seekTo(file, lineStart) && n > 0 && std::fwrite(text, 1, static_cast<size_t>(n), file) == static_cast<size_t>(n))
            result = ORV_StatusOk;
        break;
    }
    // Buffered data may reach the disk only now, so a failed close overrides an earlier success.
    if (std::fclose(file) != 0) result = ORV_StatusRuntimeError;
    return result;
}

// Cuts the file after its last complete record and then writes the number of records into the
// header. Only version 2 is accepted; other versions return before anything is changed.
ORV_Status orvRepairMoxstream(const char *path, OrvMoxstreamScan *result) {
    FILE *file = std::fopen(path, "rb");
    if (!file) return ORV_StatusUnknown; // as the library reports a file it cannot open
    OrvMoxstreamHeader header;
    OrvMoxstreamScan scan;
    ORV_Status status = orvReadMoxstreamHeader(file, header);
    if (status == ORV_StatusOk && header.version != 2) status = ORV_StatusInvalidVersion;
    if (status == ORV_StatusOk) status = orvScanMoxstream(file, header, scan);
    std::fclose(file);
    if (status != ORV_StatusOk) return status;
    // The cut starts at the first record that was incomplete or badly framed, so everything after
    // that point goes, whatever it holds. If the cut fails, the count in the header stays as it
    // was.
    if (scan.trailingBytes) {
        std::error_code error;
        std::filesystem::resize_file(path, scan.endOfRecords, error);
        if (error) return ORV_StatusRuntimeError;
    }
    status = orvPatchFrameCount(path, scan.records);
    // Filled in even when patching failed, but not after an earlier error. Its sizes describe the
    // file before the cut.
    if (result) *result = scan;
    return status;
}
