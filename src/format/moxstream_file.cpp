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
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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

// Smallest serialized frame: the block header and its last byte.
constexpr uint32_t kMinBlock = 28;
// The preamble every serialized frame starts with (0xB105, little-endian).
constexpr uint8_t kPreamble0 = 0x05, kPreamble1 = 0xB1;

// Checks the version 2 record at pos and leaves it (lengths included) in
// buffer. Returns Ok for an intact record (its time stamp in *stamp);
// OutOfMemory when the record cannot fit in the file (cut, or a damaged
// leading length); CrcError when its lengths disagree; InvalidVersion when
// the block does not decode; RuntimeError when the file cannot be read.
ORV_Status intactRecordAt(FILE *file, uint64_t pos, uint64_t size, std::vector<uint8_t> &buffer, uint32_t *stamp) {
    if (size - pos < 8) return ORV_StatusOutOfMemory;
    uint8_t head[4];
    if (ORVfLargeSeek(file, static_cast<int64_t>(pos), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk ||
        ORVfLargeRead(file, head, 4, nullptr) != ORV_StatusOk)
        return ORV_StatusRuntimeError;
    const uint32_t n = le32(head);
    if (uint64_t{n} + 8 > size - pos) return ORV_StatusOutOfMemory;
    if (n < kMinBlock) return ORV_StatusCrcError;
    buffer.resize(uint64_t{n} + 8);
    std::memcpy(buffer.data(), head, 4);
    if (ORVfLargeRead(file, buffer.data() + 4, n + 4, nullptr) != ORV_StatusOk) return ORV_StatusRuntimeError;
    if (le32(buffer.data() + 4 + n) != n) return ORV_StatusCrcError;
    ORV_Frame *frame = nullptr;
    uint32_t length = n;
    const ORV_Status status = ORVdeserializeFrame(&frame, buffer.data() + 4, &length);
    if (frame) ORVfreeFrame(&frame);
    if (status != ORV_StatusOk) return ORV_StatusInvalidVersion;
    *stamp = le32(buffer.data() + 4 + kTimeStampOffset);
    return ORV_StatusOk;
}

// Reads the 4-byte fields that candidates point at, through a block of the
// file kept from the last read: candidates close together point at fields
// close together, so most reads cost no file access. Moves the stream (every
// reader here seeks before it reads).
class FieldReader {
public:
    explicit FieldReader(FILE *file) : file_(file) {}
    // False when the file cannot be read there.
    bool read32(uint64_t pos, uint64_t size, uint32_t *value) {
        if (block_.empty() || pos < blockStart_ || pos + 4 > blockStart_ + block_.size()) {
            if (pos + 4 > size) return false;
            block_.resize(static_cast<size_t>(std::min<uint64_t>(kBlock, size - pos)));
            if (ORVfLargeSeek(file_, static_cast<int64_t>(pos), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk ||
                ORVfLargeRead(file_, block_.data(), static_cast<uint32_t>(block_.size()), nullptr) != ORV_StatusOk) {
                block_.clear();
                return false;
            }
            blockStart_ = pos;
        }
        *value = le32(block_.data() + (pos - blockStart_));
        return true;
    }

private:
    static constexpr uint64_t kBlock = 64 * 1024;
    FILE *file_;
    uint64_t blockStart_ = 0;
    std::vector<uint8_t> block_;
};

// Finds the first intact version 2 record at or after from. Candidates are
// the places where a block preamble follows four bytes of length. Returns Ok
// with *found (the record left in buffer); OutOfMemory when there is none;
// RuntimeError when the file cannot be read.
ORV_Status nextIntactRecord(FILE *file, uint64_t from, uint64_t size, std::vector<uint8_t> &buffer, uint64_t *found,
                            uint32_t *stamp) {
    constexpr uint64_t kWindow = 1 << 20;
    std::vector<uint8_t> window;
    FieldReader fields(file);
    uint64_t start = from;
    while (start + 8 + kMinBlock <= size) {
        const uint64_t want = std::min<uint64_t>(kWindow, size - start);
        window.resize(want);
        if (ORVfLargeSeek(file, static_cast<int64_t>(start), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk ||
            ORVfLargeRead(file, window.data(), static_cast<uint32_t>(want), nullptr) != ORV_StatusOk)
            return ORV_StatusRuntimeError;
        // Candidates whose preamble lies in this window. Each costs a fixed
        // amount until its trailing length agrees with its leading one: only
        // then is the record read whole, so that a file full of false record
        // starts is walked in time linear in its size.
        for (uint64_t i = 0; i + 6 <= want; ++i) {
            if (window[i + 4] != kPreamble0 || window[i + 5] != kPreamble1) continue;
            const uint32_t n = le32(window.data() + i);
            if (n < kMinBlock || uint64_t{n} + 8 > size - (start + i)) continue;
            const uint64_t tailAt = i + 4 + n;
            uint32_t tail = 0;
            if (tailAt + 4 <= want) tail = le32(window.data() + tailAt);
            else if (!fields.read32(start + tailAt, size, &tail)) return ORV_StatusRuntimeError;
            if (tail != n) continue;
            const ORV_Status status = intactRecordAt(file, start + i, size, buffer, stamp);
            if (status == ORV_StatusOk) {
                *found = start + i;
                return ORV_StatusOk;
            }
            if (status == ORV_StatusRuntimeError) return status;
        }
        if (want < kWindow) break;
        start += want - 5; // the last candidates need bytes of the next window
    }
    return ORV_StatusOutOfMemory;
}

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

namespace {
// Hexadecimal text (two digits per byte, nothing else) into bytes; false for
// anything else or more than orvMaxLensRecord bytes.
bool fromHex(const char *text, std::vector<uint8_t> &out) {
    out.clear();
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; text[i]; i += 2) {
        const int hi = digit(text[i]);
        const int lo = hi < 0 ? -1 : digit(text[i + 1]);
        if (lo < 0 || out.size() >= orvMaxLensRecord) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

void appendHex(std::string &h, const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
        h += digits[b >> 4];
        h += digits[b & 15];
    }
}
} // namespace

std::string orvComposeLensLines(const std::vector<uint8_t> &lensModel, const std::vector<uint8_t> &colorLens,
                                int undistorted) {
    std::string h;
    if (!lensModel.empty() && lensModel.size() <= orvMaxLensRecord) {
        h += orvMoxstreamLensModelKey;
        appendHex(h, lensModel);
        h += '\n';
    }
    if (!colorLens.empty() && colorLens.size() <= orvMaxLensRecord) {
        h += orvMoxstreamColorLensKey;
        appendHex(h, colorLens);
        h += '\n';
    }
    if (undistorted >= 0) {
        h += orvMoxstreamColorUndistortedKey;
        h += undistorted ? "1\n" : "0\n";
    }
    return h;
}

void orvParseHeaderLine(const std::string &line, OrvMoxstreamHeader &header) {
    const char *rest = nullptr;
    int64_t v = 0;
    if (afterKey(line, orvMoxstreamLensModelKey, &rest)) {
        fromHex(skipBlanks(rest), header.lensModel);
    } else if (afterKey(line, orvMoxstreamColorLensKey, &rest)) {
        fromHex(skipBlanks(rest), header.colorLens);
    } else if (afterKey(line, orvMoxstreamColorUndistortedKey, &rest)) {
        if (parseNumber(rest, 10, &v)) {
            header.hasColorUndistorted = true;
            header.colorUndistorted = v != 0;
        }
    } else if (afterKey(line, orvGrabPonKey, &rest)) {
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
            uint32_t stamp = 0;
            const ORV_Status status = intactRecordAt(file, pos, size, buffer, &stamp);
            if (status == ORV_StatusRuntimeError) return status;
            if (status != ORV_StatusOk) {
                if (status == ORV_StatusCrcError) scan.badFraming = true;
                // Look for the next intact record; none means a cut or garbled tail.
                uint64_t next = 0;
                if (ORV_Status found = nextIntactRecord(file, pos + 1, size, buffer, &next, &stamp);
                    found == ORV_StatusRuntimeError)
                    return found;
                else if (found != ORV_StatusOk)
                    break;
                ++scan.damagedRegions;
                scan.damagedBytes += next - pos;
                pos = next;
            }
            noteStamp(stamp);
            const uint64_t end = pos + le32(buffer.data()) + 8;
            if (!scan.runs.empty() && scan.runs.back().second == pos) scan.runs.back().second = end;
            else scan.runs.emplace_back(pos, end);
            pos = end;
        }
        ++scan.records;
    }
    scan.endOfRecords = pos;
    scan.trailingBytes = size - pos;
    return ORV_StatusOk;
}

namespace {

// The count line's text: the key and twelve places. A count of 0 written by a
// repair is right-aligned in blanks, so that it reads as written and not as
// the twelve zeros of a recording that was never closed.
std::string countLine(uint64_t frameCount, bool zeroAsWritten) {
    char text[64];
    if (frameCount == 0 && zeroAsWritten)
        std::snprintf(text, sizeof text, "%s%12d", orvGrabTotalFrameCountKey, 0);
    else
        std::snprintf(text, sizeof text, "%s%012" PRIu64, orvGrabTotalFrameCountKey,
                      frameCount % UINT64_C(1000000000000));
    return text;
}

} // namespace

ORV_Status orvPatchFrameCount(const char *path, uint64_t frameCount) {
    return orvPatchFrameCountLine(path, frameCount, false);
}

ORV_Status orvPatchFrameCountLine(const char *path, uint64_t frameCount, bool zeroAsWritten) {
    FILE *file = nullptr;
    if (ORV_Status status = ORVfLargeOpen(path, "r+", &file); status != ORV_StatusOk) return status;
    ORV_Status result = ORV_StatusRuntimeError;
    std::string line;
    uint64_t lineStart = 0;
    uint64_t consumed = 0;
    while (ORVfLargeTell(file, &lineStart) == ORV_StatusOk && orvReadHeaderLine(file, line) == ORV_StatusOk) {
        if (line == orvGrabSeparator || (consumed += line.size() + 1) > orvMaxHeaderBytes) break;
        if (line.compare(0, std::strlen(orvGrabTotalFrameCountKey), orvGrabTotalFrameCountKey) != 0) continue;
        // Twelve places keep the line, and so every offset after it, unchanged.
        const std::string text = countLine(frameCount, zeroAsWritten) + "\n";
        // The text must take the line's place exactly (line feed included):
        // a shorter or longer line would be overwritten past its end or keep
        // stray digits.
        uint64_t lineEnd = 0;
        if (ORVfLargeTell(file, &lineEnd) != ORV_StatusOk) break;
        if (lineEnd - lineStart != text.size() || line.size() + 1 != text.size()) {
            result = ORV_StatusOutOfMemory;
            break;
        }
        if (ORVfLargeSeek(file, static_cast<int64_t>(lineStart), ORV_SeekOriginBegin, nullptr) == ORV_StatusOk &&
            ORVfLargeWrite(file, text.data(), static_cast<uint32_t>(text.size()), nullptr) == ORV_StatusOk)
            result = ORV_StatusOk;
        break;
    }
    if (ORVfLargeClose(file) != ORV_StatusOk) result = ORV_StatusRuntimeError;
    return result;
}

namespace {

// Fails with the system's reason in *systemError.
ORV_Status systemFailure(int *systemError, int error) {
    if (systemError) *systemError = error ? error : EIO;
    return ORV_StatusRuntimeError;
}

// A temporary file beside the recording, created exclusively under a name of
// its own (never an existing file or a link), removed unless released.
class TempFile {
public:
    // Creates "<dir>/.<name>.repair-XXXXXX" with the original's mode, owner
    // (where permitted) and group. Returns 0 or the errno of the failure.
    int create(const std::filesystem::path &original, const struct stat &st) {
        // Built by appending: GCC 12's -O3 overlap check misreads "." + string.
        std::string leaf = ".";
        leaf.append(original.filename().string()).append(".repair-XXXXXX");
        path_ = (original.parent_path().empty() ? std::filesystem::path(".") : original.parent_path()) / leaf;
        std::string name = path_.string();
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return errno;
        path_ = name;
        // The group must stay: a user not in it cannot give the copy that group,
        // and then the original is left as it is.
        if (fchown(fd_, st.st_uid, st.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0)
            return errno;
        if (fchmod(fd_, st.st_mode & 07777) != 0) return errno;
        return 0;
    }
    // Takes the descriptor over as a stream; null (errno set) on failure.
    FILE *stream() {
        FILE *out = fdopen(fd_, "wb");
        if (out) fd_ = -1;
        return out;
    }
    const std::filesystem::path &path() const { return path_; }
    void release() { path_.clear(); }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Writes a repaired copy of a version 2 file next to it and puts it in its
// place: the header with the count line written anew (added before the
// separator when missing) and the intact records.
ORV_Status rewriteMoxstream(const std::string &path, const struct stat &st, const OrvMoxstreamHeader &header,
                            const OrvMoxstreamScan &scan, int *systemError) {
    TempFile temp;
    if (int error = temp.create(path, st); error != 0) return systemFailure(systemError, error);
    FILE *in = nullptr;
    if (ORV_Status status = ORVfLargeOpen(path.c_str(), "rb", &in); status != ORV_StatusOk)
        return systemFailure(systemError, errno);
    FILE *out = temp.stream();
    if (!out) {
        const int error = errno;
        ORVfLargeClose(in);
        return systemFailure(systemError, error);
    }
    const std::string count = countLine(scan.records, true);
    std::string text;
    bool haveCount = false;
    for (const std::string &line : header.lines) {
        if (!haveCount && line.compare(0, std::strlen(orvGrabTotalFrameCountKey), orvGrabTotalFrameCountKey) == 0) {
            text += count;
            haveCount = true;
        } else {
            text += line;
        }
        text += '\n';
    }
    if (!haveCount) text += count + "\n";
    text += orvGrabSeparator;
    text += '\n';
    errno = 0;
    bool ok = ORVfLargeWrite(out, text.data(), static_cast<uint32_t>(text.size()), nullptr) == ORV_StatusOk;
    std::vector<uint8_t> chunk(1 << 20);
    for (const auto &[start, end] : scan.runs) {
        if (!ok) break;
        ok = ORVfLargeSeek(in, static_cast<int64_t>(start), ORV_SeekOriginBegin, nullptr) == ORV_StatusOk;
        for (uint64_t at = start; ok && at < end;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), end - at));
            ok = ORVfLargeRead(in, chunk.data(), n, nullptr) == ORV_StatusOk &&
                 ORVfLargeWrite(out, chunk.data(), n, nullptr) == ORV_StatusOk;
            at += n;
        }
    }
    ok = ok && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    int error = ok ? 0 : errno;
    if (ORVfLargeClose(out) != ORV_StatusOk && ok) {
        ok = false;
        error = errno;
    }
    ORVfLargeClose(in);
    if (!ok) return systemFailure(systemError, error);
    if (std::rename(temp.path().c_str(), path.c_str()) != 0) return systemFailure(systemError, errno);
    temp.release();
    return ORV_StatusOk;
}

} // namespace

ORV_Status orvRepairMoxstream(const char *path, OrvMoxstreamScan *result, int *systemError) {
    if (systemError) *systemError = 0;
    // A link is followed: the file it names is repaired and the link stays.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) {
        if (systemError) *systemError = error.value();
        return ORV_StatusUnknown;
    }
    const std::string file = target.string();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (systemError) *systemError = errno;
        return ORV_StatusUnknown;
    }
    // One rule for trimming in place and for a repaired copy: a file that is
    // read-only (no write permission bit, or none for this user) is left as it is.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(file.c_str(), W_OK) != 0) {
        if (systemError) *systemError = EACCES;
        return ORV_StatusIllegalOperation;
    }
    FILE *in = nullptr;
    if (ORV_Status status = ORVfLargeOpen(file.c_str(), "rb", &in); status != ORV_StatusOk) {
        if (systemError) *systemError = errno;
        return status;
    }
    OrvMoxstreamHeader header;
    OrvMoxstreamScan scan;
    ORV_Status status = orvReadMoxstreamHeader(in, header);
    if (status == ORV_StatusOk && header.version != 2) status = ORV_StatusInvalidVersion;
    if (status == ORV_StatusOk) status = orvScanMoxstream(in, header, scan);
    ORVfLargeClose(in);
    if (status != ORV_StatusOk) return status;
    // Intact records that do not start right at the data start, or with gaps
    // between them, need a new file; so does a count line without room for
    // twelve digits.
    const bool contiguous = scan.runs.empty() || (scan.runs.size() == 1 && scan.runs[0].first == header.dataStart);
    if (contiguous) {
        if (scan.trailingBytes && ::truncate(file.c_str(), static_cast<off_t>(scan.endOfRecords)) != 0)
            return systemFailure(systemError, errno);
        errno = 0;
        status = orvPatchFrameCountLine(file.c_str(), scan.records, true);
        if (status != ORV_StatusOk && status != ORV_StatusOutOfMemory && header.hasTotalFrameCount) {
            if (systemError) *systemError = errno ? errno : EIO;
            if (status == ORV_StatusUnknown) status = ORV_StatusRuntimeError;
        }
    }
    if (!contiguous || status == ORV_StatusOutOfMemory ||
        (status == ORV_StatusRuntimeError && !header.hasTotalFrameCount)) {
        if (systemError) *systemError = 0;
        status = rewriteMoxstream(file, st, header, scan, systemError);
    }
    if (result) *result = scan;
    return status;
}
