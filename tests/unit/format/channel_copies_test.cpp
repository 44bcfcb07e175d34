// Channel data copied while a block arrives: the plan read from the header,
// and decoding with the prepared copies gives the frame the plain decoder
// gives, owning the copies it took.
#include "block_builder.h"

#include "format/frame_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

using namespace decode_test;

namespace {

// Pixels of 4 x 3, varied bytes so that a copy from a wrong offset shows.
std::vector<uint8_t> pixels(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

struct CopyCase {
    const char *name;
    BlockBuilder block;
    size_t planned; // channels the decoder copies unchanged
};

std::vector<CopyCase> copyCases() {
    std::vector<CopyCase> cases;
    BlockBuilder distAmp;
    distAmp.mode(0, 2).bytes(pixels(24, 1)).bytes(pixels(24, 2));
    cases.push_back({"DistanceAmplitude", distAmp, 2});
    BlockBuilder color;
    color.mode(2, 3).bytes(pixels(24, 1)).bytes(pixels(24, 2)).bytes(pixels(2 * 6 * 5, 3));
    color.marker = 0x3331;
    color.colorFormatCode = 1; // Rgb565
    color.colorWidth = 6;
    color.colorHeight = 5;
    cases.push_back({"WithColor", color, 3});
    // Only device X is copied unchanged (it becomes Z); Y and Z are negated.
    BlockBuilder distXyz;
    distXyz.mode(9, 4).bytes(pixels(24, 1)).bytes(pixels(24, 2)).bytes(pixels(24, 3)).bytes(pixels(24, 4));
    cases.push_back({"DistanceXyz", distXyz, 2});
    // Raw modes carry metadata lines and widen values: nothing is planned.
    BlockBuilder raw;
    raw.mode(24, 1).bytes(pixels(24, 1));
    raw.rawFormatCodes = 0x3; // Variant9, a plain copy, but still raw
    cases.push_back({"Raw", raw, 0});
    // More channels announced than the block holds: only the ones that fit.
    BlockBuilder shortBlock;
    shortBlock.mode(0, 2).bytes(pixels(24, 1)).bytes(pixels(10, 2));
    cases.push_back({"ShortBlock", shortBlock, 1});
    return cases;
}

class ChannelCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ChannelCopies, DecodingWithCopiesGivesThePlainFrame) {
    const std::vector<uint8_t> block = GetParam().block.build();
    const auto length = static_cast<uint32_t>(block.size());
    TestHandle h;
    std::array<orv::EthChannelCopy, 8> copies{};
    const size_t count = orv::planEthChannelCopies(h.get(), block.data(), length, copies);
    ASSERT_EQ(count, GetParam().planned);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_LE(uint64_t{copies[i].offset} + copies[i].size, length);
        copies[i].data = static_cast<uint8_t *>(std::malloc(copies[i].size));
        std::memcpy(copies[i].data, block.data() + copies[i].offset, copies[i].size);
    }
    std::array<uint8_t *, 8> given{};
    for (size_t i = 0; i < count; ++i) given[i] = copies[i].data;

    FrameHolder plain, fast;
    const ORV_Status plainStatus = parse(h.get(), block, plain);
    ASSERT_EQ(orv::parseEthFrameWithCopies(h.get(), block.data(), length, &fast.frame, {copies.data(), count}),
              plainStatus);
    if (plainStatus != ORV_StatusOk) {
        for (size_t i = 0; i < count; ++i) std::free(copies[i].data); // what the failed decode did not take
        return;
    }
    ASSERT_EQ(fast->channelsLen, plain->channelsLen);
    size_t taken = 0;
    for (unsigned c = 0; c < plain->channelsLen; ++c) {
        const ORV_Channel &p = plain.channel(c), &f = fast.channel(c);
        EXPECT_EQ(f.id, p.id);
        EXPECT_EQ(f.dataFormat, p.dataFormat);
        ASSERT_EQ(f.dataLen, p.dataLen);
        EXPECT_EQ(std::memcmp(f.data, p.data, p.dataLen), 0) << "channel " << c;
        for (size_t i = 0; i < count; ++i) taken += f.data == given[i];
    }
    EXPECT_EQ(taken, count); // every copy went into the frame, none was copied again
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(copies[i].data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelCopies, ::testing::ValuesIn(copyCases()),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(ChannelCopies, CopiesThatDoNotMatchAChannelStayTheCallers) {
    BlockBuilder b;
    b.mode(0, 2).bytes(pixels(24, 1)).bytes(pixels(24, 2));
    const std::vector<uint8_t> block = b.build();
    TestHandle h;
    // One byte off, and one byte short: neither holds a channel.
    std::array<orv::EthChannelCopy, 2> copies{{{65, 24, static_cast<uint8_t *>(std::malloc(24))},
                                               {64, 23, static_cast<uint8_t *>(std::malloc(23))}}};
    std::memset(copies[0].data, 0xEE, 24);
    std::memset(copies[1].data, 0xEE, 23);
    FrameHolder f;
    ASSERT_EQ(orv::parseEthFrameWithCopies(h.get(), block.data(), static_cast<uint32_t>(block.size()), &f.frame, copies),
              ORV_StatusOk);
    ASSERT_NE(copies[0].data, nullptr);
    ASSERT_NE(copies[1].data, nullptr);
    EXPECT_EQ(std::memcmp(f.channel(0).data, block.data() + 64, 24), 0);
    for (auto &c : copies) std::free(c.data);
}

TEST(ChannelCopies, NothingIsPlannedForDamagedHeadersOrATestPattern) {
    BlockBuilder b;
    b.mode(0, 2).bytes(pixels(24, 1)).bytes(pixels(24, 2));
    std::array<orv::EthChannelCopy, 8> copies{};
    TestHandle pattern(false, 1);
    std::vector<uint8_t> block = b.build();
    EXPECT_EQ(orv::planEthChannelCopies(pattern.get(), block.data(), static_cast<uint32_t>(block.size()), copies), 0u);
    TestHandle h;
    EXPECT_EQ(orv::planEthChannelCopies(h.get(), block.data(), 63, copies), 0u);
    block[62] ^= 1; // header checksum
    EXPECT_EQ(orv::planEthChannelCopies(h.get(), block.data(), static_cast<uint32_t>(block.size()), copies), 0u);
}

} // namespace
