// Header lines, the record walk and the repair of moxstream files.
#include "format/moxstream_file.h"

#include <velmarix/frame.h>
#include <velmarix/recording.h>
#include <velmarix/serialize.h>

#include "support/platform.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Skips blanks as formatted input does before a number or a word.
const char *skipBlanks(const char *p) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// A decimal (or hexadecimal) number after the key; false when none follows.
bool parseNumber(const char *p, int base, int64_t *value, const char **end = nullptr) {
    p = skipBlanks(p);
    if (!*p) return false;
    errno = 0;
    char *stop = nullptr;
    const long long v = std::strtoll(p, &stop, base);
    if (stop == p || errno == ERANGE) return false;
    *value = v;
    if (end) *end = stop;
    return true;
}

bool afterKey(const std::string &line, const char *key, const char **rest) {
    const size_t n = std::strlen(key);
    if (line.compare(0, n, key) != 0) return false;
    *rest = line.c_str() + n;
    return true;
}

using orv::le32;

// Time stamp of a serialized frame of any version (same offset in all).
constexpr size_t kTimeStampOffset = 22;

} // namespace

ORV_Status orvReadHeaderLine(FILE *file, std::string &line) {
    line.clear();
    int c = std::getc(file);
    if (c == EOF) return ORV_StatusRuntimeError;
    for (; c != EOF && c != '\n'; c = std::getc(file)) {
        if (c == '\r') continue;
        if (line.size() >= orvMaxHeaderLine) return ORV_StatusOutOfMemory;
        line.push_back(static_cast<char>(c));
    }
    return ORV_StatusOk;
}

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
        if (parseNumber(rest, 16, &v)) header.deviceType = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (afterKey(line, orvGrabSerialNumberKey, &rest)) {
        // Written as decimal; older writers printed large numbers as negative.
        if (parseNumber(rest, 10, &v)) header.serialNumber = static_cast<uint32_t>(v);
    } else if (afterKey(line, orvGrabFirmwareVersionKey, &rest)) {
        int64_t major = 0, minor = 0, patch = 0;
        const char *p = rest;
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
        consumed += line.size() + 1;
        if (consumed > orvMaxHeaderBytes) return ORV_StatusInvalidParameter;
        orvParseHeaderLine(line, header);
        header.lines.push_back(line);
    }
    uint64_t position = 0;
    if (ORVfLargeTell(file, &position) != ORV_StatusOk) return ORV_StatusRuntimeError;
    header.dataStart = position;
    return ORV_StatusOk;
}

ORV_Status orvScanMoxstream(FILE *file, const OrvMoxstreamHeader &header, OrvMoxstreamScan &scan) {
    scan = OrvMoxstreamScan{};
    uint64_t size = 0;
    if (ORVfLargeSeek(file, 0, ORV_SeekOriginEnd, &size) != ORV_StatusOk) return ORV_StatusRuntimeError;
    scan.fileSize = size;
    uint64_t pos = header.dataStart;
    uint32_t previousStamp = 0;
    auto noteStamp = [&](uint32_t stamp) {
        if (!scan.haveTimeStamps) {
            scan.haveTimeStamps = true;
            scan.firstTimeStamp = stamp;
        } else {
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
                if (ORVfLargeSeek(file, static_cast<int64_t>(pos), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk)
                    return ORV_StatusRuntimeError;
                if (ORVfLargeRead(file, buffer.data(), static_cast<uint32_t>(want), nullptr) != ORV_StatusOk)
                    return ORV_StatusRuntimeError;
                ORV_Frame *frame = nullptr;
                consumed = static_cast<uint32_t>(want);
                status = ORVdeserializeFrame(&frame, buffer.data(), &consumed);
                if (frame) ORVfreeFrame(&frame);
                if (status != ORV_StatusOutOfMemory || want == size - pos || window >= 200000000) break;
                window *= 2;
            }
            if (status != ORV_StatusOk || pos + consumed + 4 > size) break;
            noteStamp(le32(buffer.data() + kTimeStampOffset));
            pos += consumed + 4;
        } else {
            uint8_t head[4 + kTimeStampOffset + 4];
            if (size - pos < 8) break;
            if (ORVfLargeSeek(file, static_cast<int64_t>(pos), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk)
                return ORV_StatusRuntimeError;
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof head, size - pos));
            if (ORVfLargeRead(file, head, want, nullptr) != ORV_StatusOk) return ORV_StatusRuntimeError;
            const uint32_t n = le32(head);
            if (uint64_t{n} + 8 > size - pos) break; // cut record
            uint8_t tail[4];
            if (ORVfLargeSeek(file, static_cast<int64_t>(pos + 4 + n), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk ||
                ORVfLargeRead(file, tail, 4, nullptr) != ORV_StatusOk)
                return ORV_StatusRuntimeError;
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

ORV_Status orvPatchFrameCount(const char *path, uint64_t frameCount) {
    FILE *file = nullptr;
    if (ORV_Status status = ORVfLargeOpen(path, "r+", &file); status != ORV_StatusOk) return status;
    ORV_Status result = ORV_StatusRuntimeError;
    std::string line;
    uint64_t lineStart = 0;
    uint64_t consumed = 0;
    while (ORVfLargeTell(file, &lineStart) == ORV_StatusOk && orvReadHeaderLine(file, line) == ORV_StatusOk) {
        if (line == orvGrabSeparator || (consumed += line.size() + 1) > orvMaxHeaderBytes) break;
        if (line.compare(0, std::strlen(orvGrabTotalFrameCountKey), orvGrabTotalFrameCountKey) != 0) continue;
        // Twelve digits keep the line, and so every offset after it, unchanged.
        char text[64];
        const int n = std::snprintf(text, sizeof text, "%s%012" PRIu64 "\n", orvGrabTotalFrameCountKey,
                                    frameCount % UINT64_C(1000000000000));
        if (ORVfLargeSeek(file, static_cast<int64_t>(lineStart), ORV_SeekOriginBegin, nullptr) == ORV_StatusOk &&
            n > 0 && ORVfLargeWrite(file, text, static_cast<uint32_t>(n), nullptr) == ORV_StatusOk)
            result = ORV_StatusOk;
        break;
    }
    if (ORVfLargeClose(file) != ORV_StatusOk) result = ORV_StatusRuntimeError;
    return result;
}

ORV_Status orvRepairMoxstream(const char *path, OrvMoxstreamScan *result) {
    FILE *file = nullptr;
    if (ORV_Status status = ORVfLargeOpen(path, "rb", &file); status != ORV_StatusOk) return status;
    OrvMoxstreamHeader header;
    OrvMoxstreamScan scan;
    ORV_Status status = orvReadMoxstreamHeader(file, header);
    if (status == ORV_StatusOk && header.version != 2) status = ORV_StatusInvalidVersion;
    if (status == ORV_StatusOk) status = orvScanMoxstream(file, header, scan);
    ORVfLargeClose(file);
    if (status != ORV_StatusOk) return status;
    if (scan.trailingBytes) {
        std::error_code error;
        std::filesystem::resize_file(path, scan.endOfRecords, error);
        if (error) return ORV_StatusRuntimeError;
    }
    status = orvPatchFrameCount(path, scan.records);
    if (result) *result = scan;
    return status;
}
