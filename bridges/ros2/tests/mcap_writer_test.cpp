// The MCAP writer's file layout read back by hand: magic at both ends, the
// footer's offsets, the summary offset groups, statistics and chunk indexes
// that point at real chunks and message indexes. (ros2_mcap_reader checks
// exported files with the MCAP project's own reader.)
#include "mcap_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace velmarix::ros2;

namespace {

struct File {
    std::vector<uint8_t> b;
    uint64_t u64(size_t at) const {
        uint64_t v;
        std::memcpy(&v, &b.at(at + 7) - 7, 8);
        return v;
    }
    uint32_t u32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, &b.at(at + 3) - 3, 4);
        return v;
    }
    uint16_t u16(size_t at) const { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
};

class McapWriterTest : public ::testing::TestWithParam<Compression> {};

TEST_P(McapWriterTest, SummaryAndIndexesPointAtTheirRecords) {
    if (!compressionAvailable(GetParam())) GTEST_SKIP() << "compression not built";
    const std::string path = ::testing::TempDir() + "/velmarix-writer-" + std::to_string(int(GetParam())) + ".mcap";
    McapWriter w;
    std::string error;
    McapOptions o;
    o.compression = GetParam();
    o.chunkSize = 300; // several chunks
    ASSERT_TRUE(w.open(path, o, &error)) << error;
    const uint16_t schema = w.addSchema("pkg/msg/A", "ros2msg", "int32 a\n");
    const uint16_t a = w.addChannel(schema, "/a", "cdr"), b = w.addChannel(schema, "/b", "cdr");
    std::vector<uint8_t> payload(100, 0x5A);
    for (uint64_t t = 0; t < 10; ++t) ASSERT_TRUE(w.write(t % 3 ? a : b, 1000 + t, 1000 + t, payload));
    EXPECT_FALSE(std::filesystem::exists(path)); // written under a temporary name until closed
    ASSERT_TRUE(w.close(&error)) << error;

    std::ifstream in(path, std::ios::binary);
    File f{{std::istreambuf_iterator<char>(in), {}}};
    const uint8_t magic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    ASSERT_GT(f.b.size(), 16u + 29u);
    EXPECT_EQ(std::memcmp(f.b.data(), magic, 8), 0);
    EXPECT_EQ(std::memcmp(f.b.data() + f.b.size() - 8, magic, 8), 0);
    const size_t footer = f.b.size() - 8 - 29;
    ASSERT_EQ(f.b[footer], 0x02);
    const uint64_t summaryStart = f.u64(footer + 9), offsetsStart = f.u64(footer + 17);
    EXPECT_EQ(f.u32(footer + 25), crc32(0, {f.b.data() + summaryStart, footer + 25 - summaryStart}));
    // Summary offsets: each group starts with a record of its opcode and ends where the next begins.
    std::map<uint8_t, std::pair<uint64_t, uint64_t>> groups;
    for (size_t at = offsetsStart; at < footer; at += 9 + f.u64(at + 1)) {
        ASSERT_EQ(f.b[at], 0x0E);
        groups[f.b[at + 9]] = {f.u64(at + 10), f.u64(at + 18)};
        EXPECT_EQ(f.b[f.u64(at + 10)], f.b[at + 9]);
    }
    ASSERT_EQ(groups.size(), 4u); // schemas, channels, statistics, chunk indexes
    const uint64_t stats = groups[0x0B].first;
    EXPECT_EQ(f.u64(stats + 9), 10u);     // messages
    EXPECT_EQ(f.u16(stats + 17), 1u);     // schemas
    EXPECT_EQ(f.u32(stats + 19), 2u);     // channels
    const uint32_t chunks = f.u32(stats + 31);
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(f.u64(stats + 35), 1000u);  // start
    EXPECT_EQ(f.u64(stats + 43), 1009u);  // end
    // Every chunk index names a chunk record and message index records of its channels.
    size_t indexed = 0;
    for (size_t at = groups[0x08].first; at < groups[0x08].first + groups[0x08].second; at += 9 + f.u64(at + 1)) {
        ASSERT_EQ(f.b[at], 0x08);
        const uint64_t chunk = f.u64(at + 25);
        EXPECT_EQ(f.b.at(chunk), 0x06);
        EXPECT_EQ(f.u64(at + 33), 9 + f.u64(chunk + 1)); // chunk length
        const uint32_t mapBytes = f.u32(at + 41);
        for (uint32_t k = 0; k < mapBytes; k += 10) {
            const uint64_t index = f.u64(at + 45 + k + 2);
            EXPECT_EQ(f.b.at(index), 0x07);
            EXPECT_EQ(f.u16(index + 9), f.u16(at + 45 + k));
            indexed += f.u32(index + 11) / 16;
        }
    }
    EXPECT_EQ(indexed, 10u);
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Compressions, McapWriterTest,
                         ::testing::Values(Compression::None, Compression::Zstd, Compression::Lz4));

TEST(McapWriter, AFailedFileLeavesNothingBehind) {
    const std::string path = ::testing::TempDir() + "/no-such-dir/x.mcap";
    McapWriter w;
    std::string error;
    EXPECT_FALSE(w.open(path, {}, &error));
    EXPECT_NE(error.find("no-such-dir"), std::string::npos) << error;
    {
        const std::string ok = ::testing::TempDir() + "/velmarix-abandoned.mcap";
        McapWriter abandoned;
        ASSERT_TRUE(abandoned.open(ok, {}, &error));
        // destroyed without close(): the temporary file goes
        (void)abandoned;
    }
    EXPECT_FALSE(std::filesystem::exists(::testing::TempDir() + "/velmarix-abandoned.mcap.partial"));
    EXPECT_FALSE(std::filesystem::exists(::testing::TempDir() + "/velmarix-abandoned.mcap"));
}

} // namespace
