// Serialized frames: round trips, the older read-only versions, and every way
// a block can be cut, lie about its lengths or carry a wrong preamble.
#include "test_frames.h"

#include <velmarix/serialize.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace orv_test;

namespace {

// Frees a deserialized frame when the scope ends, also when a fatal check leaves the test early.
// After a failed read the pointer is still null and nothing is freed. Hand it on by reference: a
// copy would free the same frame again.
struct FrameGuard {
    ORV_Frame *f = nullptr;
    ~FrameGuard() {
        if (f) ORVfreeFrame(&f);
    }
};

// The length argument works both ways: it goes in as the bytes available and comes back as the
// bytes consumed. Passing fewer than the vector holds simulates a cut block, so available must not
// exceed bytes.size().
ORV_Status deserialize(std::vector<uint8_t> bytes, uint32_t available, FrameGuard &out, uint32_t *consumed = nullptr) {
    uint32_t len = available;
    const ORV_Status status = ORVdeserializeFrame(&out.f, bytes.data(), &len);
    if (consumed) *consumed = len;
    return status;
}

// Lowest byte first, whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Header of a version 1 or 2 block.
std::vector<uint8_t> oldHeader(uint8_t version, uint8_t channels) {
    std::vector<uint8_t> b{0x05, 0xB1, version, 9 /*patch*/, 8 /*minor*/, 7 /*major*/};
    // Three temperatures as whole numbers, which the reader has to turn into floats.
    put32(b, 30);
    put32(b, 31);
    put32(b, 32);
    put32(b, 4242);    // frame counter
    put32(b, 123456);  // time stamp
    // In these versions the sequence counter closes the 28-byte header; in version 3 it is the
    // last byte of the block.
    b.push_back(77);   // sequence counter
    b.push_back(channels);
    return b;
}

// Writes 24 fixed bytes, then a length field in version 2 only. A version 1 reader works the
// length out itself, so there dataLen must equal x * y * bytes per pixel or the next channel is
// read from the wrong place.
void oldChannel(std::vector<uint8_t> &b, uint8_t version, uint16_t x, uint16_t y, uint32_t format, uint32_t dataLen) {
    put32(b, ORV_ChannelIdDistance);
    put16(b, x);
    put16(b, y);
    put32(b, format);
    put32(b, ORV_UnitMillimeter);
    put32(b, 500);
    put32(b, 30000000);
    if (version == 2) put32(b, dataLen);
    for (uint32_t i = 0; i < dataLen; ++i) b.push_back(static_cast<uint8_t>(i));
}

} // namespace

TEST(Serialize, RoundTripKeepsEveryFieldAndReportsConsumedLength) {
    ORV_Frame *frame = makeRichFrame(17, 987654321);
    std::vector<uint8_t> block = serialize(frame);
    // 27 + per channel (32 + data + metadata (8 + K)) + 1.
    const uint32_t pixels = 8 * 4;
    // With 32 pixels this is 27 + 96 + 179 + 128 + 1 = 431 bytes. The second channel carries two
    // metadata entries, one of 3 bytes and one empty, and the empty one still costs its 8 bytes.
    EXPECT_EQ(block.size(), 27u + (32 + pixels * 2) + (32 + pixels * 4 + 8 + 3 + 8) + (32 + pixels * 3) + 1);
    EXPECT_EQ(block[0], 0x05);
    EXPECT_EQ(block[1], 0xB1);
    EXPECT_EQ(block[2], 3);
    EXPECT_EQ(block.back(), frame->sequenceCounter);

    // Trailing bytes belong to the next record and are not read.
    std::vector<uint8_t> withTail = block;
    withTail.insert(withTail.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    FrameGuard back;
    uint32_t consumed = 0;
    ASSERT_EQ(deserialize(withTail, static_cast<uint32_t>(withTail.size()), back, &consumed), ORV_StatusOk);
    EXPECT_EQ(consumed, block.size());
    expectSameFrame(frame, back.f);
    // The new frame must have its own pixel memory, as the two are freed separately.
    EXPECT_NE(back.f->channels[0]->data, frame->channels[0]->data);
    ORVfreeFrame(&frame);
}

TEST(Serialize, FrameWithoutChannelsIsTwentyEightBytesAndNeedsMoreInputToRead) {
    ORV_Frame *frame = makeFrame(1, 2, {});
    std::vector<uint8_t> block = serialize(frame);
    ASSERT_EQ(block.size(), 28u);
    FrameGuard g;
    // The block is complete, yet 28 bytes are refused as too short. Zero padding up to 43 makes
    // the same block readable, and the consumed length still says 28.
    EXPECT_EQ(deserialize(block, 28, g), ORV_StatusOutOfMemory);
    EXPECT_EQ(g.f, nullptr);
    block.resize(43, 0);
    uint32_t consumed = 0;
    ASSERT_EQ(deserialize(block, 43, g, &consumed), ORV_StatusOk);
    EXPECT_EQ(consumed, 28u);
    expectSameFrame(frame, g.f);
    ORVfreeFrame(&frame);
}

TEST(Serialize, BlockCutAnywhereAfterByte42IsIncompleteNeverPartial) {
    ORV_Frame *frame = makeRichFrame(5, 6, 3, 2);
    std::vector<uint8_t> block = serialize(frame);
    // Tries each length from 0 to one byte less than the block. The bytes behind the cut are still
    // in memory, so the reader must go by the given length alone.
    for (uint32_t cut = 0; cut < block.size(); ++cut) {
        FrameGuard g;
        EXPECT_EQ(deserialize(block, cut, g), ORV_StatusOutOfMemory) << "cut at " << cut;
        EXPECT_EQ(g.f, nullptr) << "cut at " << cut;
    }
    ORVfreeFrame(&frame);
}

TEST(Serialize, SmallCapacityWritesNothing) {
    ORV_Frame *frame = makeRichFrame(1, 1);
    uint32_t need = 0;
    ASSERT_EQ(ORVgetSerializedLength(frame, &need), ORV_StatusOk);
    // The fill pattern exposes any write: the capacity has to be checked before the first byte is
    // stored, not on the way.
    std::vector<uint8_t> buf(need, 0xAA);
    uint32_t cap = need - 1;
    EXPECT_EQ(ORVserializeFrame(frame, buf.data(), &cap), ORV_StatusOutOfMemory);
    EXPECT_EQ(buf, std::vector<uint8_t>(need, 0xAA));
    ORVfreeFrame(&frame);
}

TEST(Serialize, ArgumentAndFormatErrors) {
    ORV_Frame *frame = makeRichFrame(1, 1);
    std::vector<uint8_t> block = serialize(frame);
    uint32_t len = 10;
    uint8_t byte = 0;
    ORV_Frame *out = nullptr;
    EXPECT_EQ(ORVgetSerializedLength(nullptr, &len), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVgetSerializedLength(frame, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVserializeFrame(nullptr, &byte, &len), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVserializeFrame(frame, nullptr, &len), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVserializeFrame(frame, &byte, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVdeserializeFrame(nullptr, block.data(), &len), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVdeserializeFrame(&out, nullptr, &len), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVdeserializeFrame(&out, block.data(), nullptr), ORV_StatusInvalidParameter);

    struct Case {
        const char *what;
        size_t offset;
        uint8_t value;
        ORV_Status expected;
    } cases[] = {
        {"big-endian preamble", 0, 0xB1, ORV_StatusInvalidParameter},
        {"version 0", 2, 0, ORV_StatusInvalidVersion},
        {"version 4", 2, 4, ORV_StatusInvalidVersion},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bad = block;
        bad[c.offset] = c.value;
        // The preamble is two bytes, so its swapped form needs both changed: B1 05 in place of 05
        // B1.
        if (c.offset == 0) bad[1] = 0x05;
        FrameGuard g;
        EXPECT_EQ(deserialize(bad, static_cast<uint32_t>(bad.size()), g), c.expected) << c.what;
        EXPECT_EQ(g.f, nullptr) << c.what;
    }

    // A frame whose counts promise arrays it does not have.
    ORV_Channel **channels = frame->channels;
    frame->channels = nullptr;
    EXPECT_EQ(ORVgetSerializedLength(frame, &len), ORV_StatusInvalidParameter);
    // Put back before the frame is freed, so that its channels are released with it.
    frame->channels = channels;
    ORVfreeFrame(&frame);
}

// Overwrites one length or count at a time with a value larger than the block. The offsets come to
// 51, 63 and 119, and they hold only for this frame of 2 by 2 pixels; a change to the layout or to
// makeRichFrame moves them.
TEST(Serialize, LyingLengthsAreIncompleteInputNotHugeAllocations) {
    ORV_Frame *frame = makeRichFrame(1, 1, 2, 2);
    const std::vector<uint8_t> block = serialize(frame);
    const size_t dataLenAt = 27 + 24;                                // first channel's dataLen
    const size_t metaCountAt = 27 + 28 + 2 * 2 * 2;                  // first channel's metadataLen
    const size_t metaLenAt = 27 + 32 + 8 + 28 + 2 * 2 * 4 + 4 + 4;   // second channel, first entry's length
    for (size_t at : {dataLenAt, metaCountAt, metaLenAt}) {
        for (uint32_t lie : {0xFFFFFFFFu, 0x7FFFFFF0u, 100000u}) {
            std::vector<uint8_t> bad = block;
            // Copied with memcpy because the offsets are odd and not aligned for a 32-bit write.
            std::memcpy(&bad[at], &lie, 4);
            FrameGuard g;
            EXPECT_EQ(deserialize(bad, static_cast<uint32_t>(bad.size()), g), ORV_StatusOutOfMemory)
                << "offset " << at << " value " << lie;
        }
    }
    ORVfreeFrame(&frame);
}

TEST(Serialize, VersionOneTakesDataLengthFromResolutionAndFormat) {
    std::vector<uint8_t> b = oldHeader(1, 2);
    // 160 * 120 * 2 = 38400 and, below, 2 * 3 * 3 = 18: the lengths the reader must arrive at
    // without a length field.
    oldChannel(b, 1, 160, 120, ORV_DataFormatUInt16, 38400);
    oldChannel(b, 1, 2, 3, ORV_DataFormatRgb24, 18);
    const uint32_t size = static_cast<uint32_t>(b.size());
    b.insert(b.end(), 8, 0xEE); // the record trailer of a stream file
    FrameGuard g;
    uint32_t consumed = 0;
    ASSERT_EQ(deserialize(b, static_cast<uint32_t>(b.size()), g, &consumed), ORV_StatusOk);
    EXPECT_EQ(consumed, size);
    ASSERT_EQ(g.f->channelsLen, 2);
    EXPECT_EQ(g.f->channels[0]->dataLen, 38400u);
    EXPECT_EQ(g.f->channels[0]->data[38399], static_cast<uint8_t>(38399));
    EXPECT_EQ(g.f->channels[1]->dataLen, 18u);
    EXPECT_EQ(g.f->channels[1]->metadataLen, 0u);
    EXPECT_EQ(g.f->firmwareVersionMajor, 7);
    EXPECT_EQ(g.f->firmwareVersionPatch, 9);
    EXPECT_EQ(g.f->sequenceCounter, 77);

    FrameGuard cut;
    // The trailer bytes are still in the vector, but the given length ends one byte before the
    // second channel does.
    EXPECT_EQ(deserialize(b, size - 1, cut), ORV_StatusOutOfMemory);
    EXPECT_EQ(cut.f, nullptr);
}

TEST(Serialize, VersionTwoReadsIntegerTemperaturesAndExplicitLengths) {
    std::vector<uint8_t> b = oldHeader(2, 1);
    oldChannel(b, 2, 4, 4, ORV_DataFormatJpeg, 21); // variable format: the length field rules
    FrameGuard g;
    uint32_t consumed = 0;
    std::vector<uint8_t> padded = b;
    // This block has 28 + 28 + 21 = 77 bytes, so the padding to 43 adds nothing; it would matter
    // only for a smaller channel.
    padded.resize(std::max<size_t>(b.size(), 43), 0);
    ASSERT_EQ(deserialize(padded, static_cast<uint32_t>(padded.size()), g, &consumed), ORV_StatusOk);
    EXPECT_EQ(consumed, b.size());
    EXPECT_EQ(g.f->temperature1, 30.0f);
    EXPECT_EQ(g.f->temperature2, 31.0f);
    EXPECT_EQ(g.f->temperature3, 32.0f);
    EXPECT_EQ(g.f->frameCounter, 4242u);
    EXPECT_EQ(g.f->timeStamp, 123456u);
    ASSERT_EQ(g.f->channelsLen, 1);
    EXPECT_EQ(g.f->channels[0]->dataLen, 21u);
    EXPECT_EQ(g.f->channels[0]->data[20], 20);

    std::vector<uint8_t> lying = b;
    const uint32_t huge = 0xFFFFFF00u;
    // The length field follows the 28 header bytes and the channel's 24 fixed bytes.
    std::memcpy(&lying[28 + 24], &huge, 4);
    FrameGuard bad;
    EXPECT_EQ(deserialize(lying, static_cast<uint32_t>(lying.size()), bad), ORV_StatusOutOfMemory);
}
