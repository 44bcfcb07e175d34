/*
 * Writes an MCAP file in one forward pass, buffering messages into chunks and flushing each chunk
 * when it grows large enough. Schemas and channels are registered in memory and reach the file
 * only with the first message that needs them; the per-chunk details gathered along the way become
 * the summary written on close. A running byte offset and CRC follow every write, so the two must
 * advance together. The first error sticks and blocks further record writes. Output goes to a
 * ".partial" file that takes the final name only when closing succeeds.
 */
#include "mcap_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#ifdef VELMARIX_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef VELMARIX_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace velmarix::ros2 {

namespace {

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
enum Op : uint8_t {
    kHeader = 0x01, kFooter = 0x02, kSchema = 0x03, kChannel = 0x04, kMessage = 0x05, kChunk = 0x06,
    kMessageIndex = 0x07, kChunkIndex = 0x08, kStatistics = 0x0B, kSummaryOffset = 0x0E, kDataEnd = 0x0F,
};

// Little-endian record building.
void u8(std::vector<uint8_t> &o, uint8_t v) { o.push_back(v); }
void u16(std::vector<uint8_t> &o, uint16_t v) { o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void u32(std::vector<uint8_t> &o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void u64(std::vector<uint8_t> &o, uint64_t v) {
    for (int i = 0; i < 8; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void str(std::vector<uint8_t> &o, std::string_view s) {
    u32(o, uint32_t(s.size()));
    o.insert(o.end(), s.begin(), s.end());
}
// Overwrites eight bytes already in the buffer. The position is an index, not a pointer, because
// the vector may reallocate between opening and closing a record.
void setU64(std::vector<uint8_t> &o, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) o[at + i] = uint8_t(v >> (8 * i));
}
// Opens a record: opcode and a length filled in by endRecord.
size_t beginRecord(std::vector<uint8_t> &o, uint8_t op) {
    o.push_back(op);
    const size_t at = o.size();
    u64(o, 0);
    return at;
}
// The length excludes the opcode and the length field itself. A Data End record at the start of a
// buffer has at = 1 and 13 bytes in total, so the stored length is 13 - 1 - 8 = 4, its CRC.
void endRecord(std::vector<uint8_t> &o, size_t at) { setU64(o, at, o.size() - at - 8); }

const std::array<uint32_t, 256> &crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight steps of the reflected CRC-32 polynomial, one per bit. For i = 128 the lone
            // bit is shifted down seven times to 1, and the eighth step gives t[128] = 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// The name stored in chunk and chunk index records; an empty string marks uncompressed data.
const char *compressionName(Compression c) {
    switch (c) {
    case Compression::Zstd: return "zstd";
    case Compression::Lz4: return "lz4";
    default: return "";
    }
}

} // namespace

// Can be continued: the inversion on entry undoes the one on return, so crc32(crc32(0, a), b)
// equals the CRC of a followed by b. Start with 0. The ASCII digits "123456789" give 0xCBF43926.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> data) {
    const auto &t = crcTable();
    crc = ~crc;
    for (uint8_t b : data) crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Matches exact lower-case names; on unknown text *out is left untouched. Success does not mean
// this build can write the format, which compressionAvailable tells.
bool parseCompression(std::string_view text, Compression *out) {
    if (text == "none") *out = Compression::None;
    else if (text == "zstd") *out = Compression::Zstd;
    else if (text == "lz4") *out = Compression::Lz4;
    else return false;
    return true;
}

bool compressionAvailable(Compression c) {
    switch (c) {
    case Compression::None: return true;
#ifdef VELMARIX_HAVE_ZSTD
    case Compression::Zstd: return true;
#endif
#ifdef VELMARIX_HAVE_LZ4
    case Compression::Lz4: return true;
#endif
    default: return false;
    }
}

// file_ is still set only if close() never ran to its end, so the partial file is discarded and
// nothing appears under the final name.
McapWriter::~McapWriter() {
    if (file_) {
        std::fclose(file_);
        ::unlink(tempPath_.c_str());
    }
}

// Keeps the first message, since later failures are usually consequences of it. A non-empty error_
// is also the flag that put() and write() test.
void McapWriter::fail(const std::string &why) {
    if (error_.empty()) error_ = why;
}

bool McapWriter::open(const std::string &path, const McapOptions &options, std::string *error) {
    // Checked before any file is created. Without this, flushChunk() would have no compression
    // branch to take and would store raw bytes under a compressed format's name.
    if (!compressionAvailable(options.compression)) {
        if (error) *error = std::string("this build cannot write ") + compressionName(options.compression) + " compression";
        return false;
    }
    options_ = options;
    path_ = path;
    tempPath_ = path + ".partial";
    file_ = std::fopen(tempPath_.c_str(), "wb");
    if (!file_) {
        if (error) *error = "cannot create " + tempPath_ + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> head(kMagic, kMagic + 8);
    const size_t at = beginRecord(head, kHeader);
    str(head, options_.profile);
    str(head, "velmarix");
    endRecord(head, at);
    if (!put(head)) {
        if (error) *error = error_;
        return false;
    }
    return true;
}

// Appends to the file and moves dataCrc_ and offset_ along with it. Later index records store
// offset_ as absolute file positions, so bytes written by any other route must update both as
// well.
bool McapWriter::put(const std::vector<uint8_t> &bytes) {
    if (!error_.empty()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        fail("cannot write " + tempPath_ + ": " + std::strerror(errno));
        return false;
    }
    // The data section's CRC covers everything from the magic up to the Data End record.
    dataCrc_ = crc32(dataCrc_, bytes);
    offset_ += bytes.size();
    return true;
}

void McapWriter::schemaRecord(std::vector<uint8_t> &o, const Schema &s) const {
    const size_t at = beginRecord(o, kSchema);
    u16(o, s.id);
    str(o, s.name);
    str(o, s.encoding);
    str(o, s.data);
    endRecord(o, at);
}

void McapWriter::channelRecord(std::vector<uint8_t> &o, const Channel &c) const {
    const size_t at = beginRecord(o, kChannel);
    u16(o, c.id);
    u16(o, c.schemaId);
    str(o, c.topic);
    str(o, c.encoding);
    // Built separately because the map's byte length precedes its entries. One pair {"a", "b"}
    // takes 4 + 1 + 4 + 1 = 10 bytes.
    std::vector<uint8_t> map;
    for (const auto &[k, v] : c.metadata) str(map, k), str(map, v);
    u32(o, uint32_t(map.size()));
    o.insert(o.end(), map.begin(), map.end());
    endRecord(o, at);
}

// Returns the existing id when name, encoding and data all match, so channels can share a schema.
// Ids start at 1 and equal the index plus one; schemaInFile_ must grow in step with schemas_.
uint16_t McapWriter::addSchema(std::string_view name, std::string_view encoding, std::string_view data) {
    for (const Schema &s : schemas_)
        if (s.name == name && s.encoding == encoding && s.data == data) return s.id;
    schemas_.push_back({uint16_t(schemas_.size() + 1), std::string(name), std::string(encoding), std::string(data)});
    schemaInFile_.push_back(false);
    return schemas_.back().id;
}

// Unlike schemas, channels are not deduplicated: each call makes a new one, even for the same
// topic. A schemaId of 0 means the channel has no schema.
uint16_t McapWriter::addChannel(uint16_t schemaId, std::string_view topic, std::string_view messageEncoding,
                                const std::vector<std::pair<std::string, std::string>> &metadata) {
    channels_.push_back({uint16_t(channels_.size() + 1), schemaId, std::string(topic), std::string(messageEncoding),
                         metadata, false});
    return channels_.back().id;
}

bool McapWriter::write(uint16_t channelId, uint64_t logTime, uint64_t publishTime, std::span<const uint8_t> data) {
    if (!file_ || !error_.empty() || channelId == 0 || channelId > channels_.size()) return false;
    Channel &c = channels_[channelId - 1];
    // Schema and channel go before their first message, inside the chunk, so
    // that a reader streaming the file meets them in order.
    if (!c.inChunk) {
        if (c.schemaId && !schemaInFile_[c.schemaId - 1]) {
            schemaRecord(chunk_, schemas_[c.schemaId - 1]);
            schemaInFile_[c.schemaId - 1] = true;
        }
        channelRecord(chunk_, c);
        // Never reset by a flush, so the channel record goes into the data section once, in the
        // chunk holding the channel's first message.
        c.inChunk = true;
    }
    // An empty message map marks a fresh chunk, so the range restarts from this message. Log times
    // may arrive out of order: 5, 3, 9 gives start 3 and end 9.
    if (chunkMessages_.empty()) chunkStart_ = chunkEnd_ = logTime;
    chunkStart_ = std::min(chunkStart_, logTime);
    chunkEnd_ = std::max(chunkEnd_, logTime);
    // The recorded position is that of the message's opcode within the uncompressed chunk, so it
    // must be taken before the push below.
    chunkMessages_[channelId].emplace_back(logTime, chunk_.size());
    chunk_.push_back(kMessage);
    u64(chunk_, 2 + 4 + 8 + 8 + data.size());
    u16(chunk_, channelId);
    // The sequence number is the count of the channel's earlier messages, so it starts at 0; the
    // count is raised only further down.
    u32(chunk_, uint32_t(channelCounts_[channelId]));
    u64(chunk_, logTime);
    u64(chunk_, publishTime);
    chunk_.insert(chunk_.end(), data.begin(), data.end());

    if (messageCount_ == 0) startTime_ = endTime_ = logTime;
    startTime_ = std::min(startTime_, logTime);
    endTime_ = std::max(endTime_, logTime);
    ++messageCount_;
    ++channelCounts_[channelId];
    // Tested after appending, so a message is never split and a chunk may exceed chunkSize. A
    // message larger than chunkSize triggers a flush at once.
    if (chunk_.size() >= options_.chunkSize) return flushChunk();
    return true;
}

bool McapWriter::flushChunk() {
    if (chunk_.empty()) return true;
    std::span<const uint8_t> body = chunk_;
#ifdef VELMARIX_HAVE_ZSTD
    if (options_.compression == Compression::Zstd) {
        // Sized for the worst case; n is the real compressed size, and body covers only those
        // bytes. The buffer must stay unchanged until body is written.
        compressed_.resize(ZSTD_compressBound(chunk_.size()));
        const size_t n = ZSTD_compress(compressed_.data(), compressed_.size(), chunk_.data(), chunk_.size(), 1);
        if (ZSTD_isError(n)) {
            fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
            return false;
        }
        body = {compressed_.data(), n};
    }
#endif
#ifdef VELMARIX_HAVE_LZ4
    if (options_.compression == Compression::Lz4) {
        compressed_.resize(LZ4F_compressFrameBound(chunk_.size(), nullptr));
        const size_t n = LZ4F_compressFrame(compressed_.data(), compressed_.size(), chunk_.data(), chunk_.size(), nullptr);
        if (LZ4F_isError(n)) {
            fail(std::string("lz4 compression failed: ") + LZ4F_getErrorName(n));
            return false;
        }
        body = {compressed_.data(), n};
    }
#endif
    // offset_ is still the position of the chunk's opcode here. The zero lengths and empty offset
    // list are filled in once the chunk and its message indexes are written.
    ChunkIndex index{chunkStart_, chunkEnd_, offset_, 0, {}, 0, body.size(), chunk_.size()};
    record_.clear();
    const size_t at = beginRecord(record_, kChunk);
    u64(record_, chunkStart_);
    u64(record_, chunkEnd_);
    u64(record_, chunk_.size());
    // This CRC covers the uncompressed records, whereas dataCrc_ covers the bytes as stored in the
    // file.
    u32(record_, crc32(0, chunk_));
    str(record_, compressionName(options_.compression));
    u64(record_, body.size());
    // The (possibly compressed) records go straight from their buffer.
    setU64(record_, at, record_.size() - at - 8 + body.size());
    if (!put(record_)) return false;
    if (std::fwrite(body.data(), 1, body.size(), file_) != body.size()) {
        fail("cannot write " + tempPath_ + ": " + std::strerror(errno));
        return false;
    }
    // The body bypassed put(), so its CRC and offset updates are repeated here, after the
    // header's, in file order.
    dataCrc_ = crc32(dataCrc_, body);
    offset_ += body.size();
    index.length = offset_ - index.offset;

    // One message index per channel of the chunk, right after it.
    const uint64_t indexStart = offset_;
    record_.clear();
    for (const auto &[channel, entries] : chunkMessages_) {
        // Absolute file position of this channel's index record: record_ will be written at
        // indexStart, so its current size is the distance from there.
        index.indexOffsets.emplace_back(channel, indexStart + record_.size());
        const size_t r = beginRecord(record_, kMessageIndex);
        u16(record_, channel);
        u32(record_, uint32_t(entries.size() * 16));
        for (const auto &[time, where] : entries) u64(record_, time), u64(record_, where);
        endRecord(record_, r);
    }
    if (!put(record_)) return false;
    index.indexLength = record_.size();
    chunkIndexes_.push_back(std::move(index));
    // Cleared only now, because body may point into chunk_ and the index loop reads
    // chunkMessages_.
    chunk_.clear();
    chunkMessages_.clear();
    return true;
}

bool McapWriter::close(std::string *error) {
    if (!file_) {
        if (error) *error = "not open";
        return false;
    }
    // Results of this and the put() calls below are ignored, because a failure stays in error_ and
    // is picked up after the footer.
    flushChunk();
    std::vector<uint8_t> o;
    size_t at = beginRecord(o, kDataEnd);
    u32(o, dataCrc_);
    endRecord(o, at);
    put(o);

    // Summary: groups of schemas, channels, statistics and chunk indexes, each
    // located by a summary offset record.
    const uint64_t summaryStart = offset_;
    o.clear();
    std::vector<std::array<uint64_t, 3>> groups; // opcode, start, length
    // Buffer positions become file positions by adding summaryStart, which works because o was
    // just cleared. An empty group gets no offset record.
    auto group = [&](uint8_t op, size_t from) {
        if (o.size() > from) groups.push_back({op, summaryStart + from, o.size() - from});
    };
    size_t from = o.size();
    for (const Schema &s : schemas_) schemaRecord(o, s);
    group(kSchema, from);
    from = o.size();
    for (const Channel &c : channels_) channelRecord(o, c);
    group(kChannel, from);
    from = o.size();
    at = beginRecord(o, kStatistics);
    u64(o, messageCount_);
    u16(o, uint16_t(schemas_.size()));
    u32(o, uint32_t(channels_.size()));
    u32(o, 0); // attachments
    u32(o, 0); // metadata
    u32(o, uint32_t(chunkIndexes_.size()));
    u64(o, startTime_);
    u64(o, endTime_);
    // Each map entry is a 2-byte channel id and an 8-byte count, hence 10 bytes.
    u32(o, uint32_t(channelCounts_.size() * 10));
    for (const auto &[channel, count] : channelCounts_) u16(o, channel), u64(o, count);
    endRecord(o, at);
    group(kStatistics, from);
    from = o.size();
    for (const ChunkIndex &c : chunkIndexes_) {
        at = beginRecord(o, kChunkIndex);
        u64(o, c.start);
        u64(o, c.end);
        u64(o, c.offset);
        u64(o, c.length);
        u32(o, uint32_t(c.indexOffsets.size() * 10));
        for (const auto &[channel, where] : c.indexOffsets) u16(o, channel), u64(o, where);
        u64(o, c.indexLength);
        str(o, compressionName(options_.compression));
        u64(o, c.compressedSize);
        u64(o, c.uncompressedSize);
        endRecord(o, at);
    }
    group(kChunkIndex, from);
    const uint64_t summaryOffsetStart = summaryStart + o.size();
    for (const auto &g : groups) {
        at = beginRecord(o, kSummaryOffset);
        u8(o, uint8_t(g[0]));
        u64(o, g[1]);
        u64(o, g[2]);
        endRecord(o, at);
    }
    // The footer's length goes in before the summary CRC, which covers the
    // summary up to and including the footer's two offsets.
    u8(o, kFooter);
    u64(o, 8 + 8 + 4);
    u64(o, summaryStart);
    u64(o, summaryOffsetStart);
    // The CRC is computed before u32() appends it, so it does not cover itself.
    u32(o, crc32(0, o));
    o.insert(o.end(), kMagic, kMagic + 8);
    put(o);

    bool ok = error_.empty();
    // Data is forced to disk before the rename, so the final name is not given to a file whose
    // contents failed to be written.
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) ok = false, fail("cannot write " + tempPath_ + ": " + std::strerror(errno));
    // fclose comes first in the condition so that it runs even after an earlier failure; the
    // stream is unusable afterwards either way.
    if (std::fclose(file_) != 0 && ok) ok = false, fail("cannot write " + tempPath_ + ": " + std::strerror(errno));
    file_ = nullptr;
    if (ok && std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        ok = false;
        fail("cannot rename " + tempPath_ + " to " + path_ + ": " + std::strerror(errno));
    }
    if (!ok) {
        ::unlink(tempPath_.c_str());
        if (error) *error = error_;
    }
    return ok;
}

} // namespace velmarix::ros2
