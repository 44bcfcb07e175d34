// Writes MCAP files: the magic, a header, chunks of records (optionally zstd-
// or lz4-compressed) each followed by its message indexes, then a summary
// (schemas, channels, statistics, chunk indexes) with summary offsets and the
// footer, so readers can seek by time without reading every chunk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmarix::ros2 {

enum class Compression { None, Zstd, Lz4 };
// "none", "zstd", "lz4"; false for anything else.
bool parseCompression(std::string_view text, Compression *out);
// Whether this build can write the compression (zstd and lz4 are optional).
bool compressionAvailable(Compression c);

struct McapOptions {
    std::string profile = "ros2";
    Compression compression = Compression::Zstd;
    size_t chunkSize = 4u << 20; // uncompressed bytes after which a chunk is closed
};

class McapWriter {
public:
    McapWriter() = default;
    ~McapWriter(); // an unfinished file is closed and removed
    McapWriter(const McapWriter &) = delete;
    McapWriter &operator=(const McapWriter &) = delete;

    // Creates `path` (replacing it only when it is written completely: the
    // file grows under a temporary name and is renamed by close()).
    bool open(const std::string &path, const McapOptions &options, std::string *error);
    // Ids start at 1.
    uint16_t addSchema(std::string_view name, std::string_view encoding, std::string_view data);
    uint16_t addChannel(uint16_t schemaId, std::string_view topic, std::string_view messageEncoding,
                        const std::vector<std::pair<std::string, std::string>> &metadata = {});
    bool write(uint16_t channelId, uint64_t logTime, uint64_t publishTime, std::span<const uint8_t> data);
    // Writes the last chunk, the summary and the footer, and renames the file into place.
    bool close(std::string *error);

    uint64_t messageCount() const { return messageCount_; }
    uint64_t bytesWritten() const { return offset_; }
    const std::string &error() const { return error_; }

private:
    struct Schema {
        uint16_t id;
        std::string name, encoding, data;
    };
    struct Channel {
        uint16_t id, schemaId;
        std::string topic, encoding;
        std::vector<std::pair<std::string, std::string>> metadata;
        bool inChunk = false; // written into the data section already
    };
    struct ChunkIndex {
        uint64_t start, end, offset, length;
        std::vector<std::pair<uint16_t, uint64_t>> indexOffsets;
        uint64_t indexLength, compressedSize, uncompressedSize;
    };

    bool put(const std::vector<uint8_t> &bytes);
    bool flushChunk();
    void schemaRecord(std::vector<uint8_t> &out, const Schema &s) const;
    void channelRecord(std::vector<uint8_t> &out, const Channel &c) const;
    void fail(const std::string &why);

    FILE *file_ = nullptr;
    std::string path_, tempPath_, error_;
    McapOptions options_;
    uint64_t offset_ = 0;
    uint32_t dataCrc_ = 0;
    std::vector<Schema> schemas_;
    std::vector<Channel> channels_;
    std::vector<bool> schemaInFile_;
    // The open chunk.
    std::vector<uint8_t> chunk_;
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunkMessages_; // channel: (time, offset)
    uint64_t chunkStart_ = 0, chunkEnd_ = 0;
    std::vector<uint8_t> compressed_, record_;
    // Totals.
    std::vector<ChunkIndex> chunkIndexes_;
    std::map<uint16_t, uint64_t> channelCounts_;
    uint64_t messageCount_ = 0, startTime_ = 0, endTime_ = 0;
};

// CRC-32 (the zlib polynomial) continued from `crc`.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> data);

} // namespace velmarix::ros2
