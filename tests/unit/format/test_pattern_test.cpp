// The synthetic test pattern, on its own and in place of decoded data.
#include "block_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace decode_test;

namespace {

// A frame built from channels of the given formats and sizes, zero-filled.
struct PatternFrame {
    // PatternFrame defines no destructor and does not free the frame itself; that is left to this
    // holder.
    FrameHolder f;
    explicit PatternFrame(uint32_t frameCounter) {
        // Zeroed memory gives a frame with a null channel array and a count of 0, the state from
        // which the first insert starts.
        f.frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
        f.frame->frameCounter = frameCounter;
    }
    // The length is separate from the resolution so that a test can make the two disagree. The
    // returned reference survives later calls to add, because the frame's array holds pointers to
    // channels, not the channels themselves.
    ORV_Channel &add(ORV_DataFormat format, uint16_t x, uint16_t y, uint32_t dataLen) {
        // calloc of zero bytes may return null, so an empty channel still gets a one-byte buffer
        // while its dataLen stays 0.
        auto *data = static_cast<uint8_t *>(std::calloc(dataLen ? dataLen : 1, 1));
        // A fatal ASSERT needs a function returning void, so a failed insert is only recorded
        // here.
        EXPECT_EQ(ORVinsertChannelDataIntoFrame(f.frame, ORV_ChannelIdDistance, x, y, format, ORV_UnitUnitLess, 0, 0,
                                                data, dataLen),
                  ORV_StatusOk);
        return *f.frame->channels[f.frame->channelsLen - 1];
    }
    ORV_Channel &add(ORV_DataFormat format, uint16_t x, uint16_t y) {
        // The low four bits of the format code serve as bytes per pixel: 4 x 2 in UInt16 gives 4 *
        // 2 * 2 = 16 bytes. Widening x first keeps the product out of signed int, which two large
        // 16-bit sizes would overflow.
        return add(format, x, y, static_cast<uint32_t>(x) * y * (static_cast<uint32_t>(format) & 0x0F));
    }
};

// Copying avoids reading the byte buffer through a T pointer of the wrong type or alignment. A
// remainder smaller than one T is dropped by the division.
template <typename T>
std::vector<T> elements(const ORV_Channel &c) {
    std::vector<T> v(c.dataLen / sizeof(T));
    std::memcpy(v.data(), c.data, v.size() * sizeof(T));
    return v;
}

TEST(TestPattern, RampCountsElementsInRowOrder) {
    // Besides pattern 1, numbers above 7 give the ramp too, up to the largest 16-bit value.
    for (uint16_t pattern : {1, 8, 9, 65535}) {
        SCOPED_TRACE(pattern);
        PatternFrame p(1234);
        ORV_Channel &u16 = p.add(ORV_DataFormatUInt16, 4, 2);
        // 320 elements are more than a byte can count, so the ramp starts again at 256 and the
        // last value is 319 - 256 = 63.
        ORV_Channel &u8 = p.add(ORV_DataFormatUInt8, 32, 10);
        ORV_Channel &f64 = p.add(ORV_DataFormatFloat64, 3, 1);
        ASSERT_EQ(ORVinsertTestPattern(p.f.frame, pattern), ORV_StatusOk);
        // The count runs on across rows: the second row starts at 4, not at 0. The frame counter
        // of 1234 has no part in it.
        EXPECT_EQ(elements<uint16_t>(u16), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        const std::vector<uint8_t> bytes = elements<uint8_t>(u8);
        EXPECT_EQ(bytes[255], 255);
        EXPECT_EQ(bytes[256], 0); // wraps at 8 bits
        EXPECT_EQ(bytes[319], 63);
        EXPECT_EQ(elements<double>(f64), (std::vector<double>{0.0, 1.0, 2.0}));
        EXPECT_EQ(u16.xRes, 4);
    }
}

// 1234 modulo 100 is 34, and pattern 2 writes that number in each channel's own element type, so
// the float channel holds 34.0 and not the bit pattern of an integer.
TEST(TestPattern, ConstantIsTheFrameCounterModulo100) {
    PatternFrame p(1234);
    ORV_Channel &s16 = p.add(ORV_DataFormatSInt16, 3, 2);
    ORV_Channel &f32 = p.add(ORV_DataFormatFloat32, 2, 2);
    ORV_Channel &u32 = p.add(ORV_DataFormatUInt32, 2, 1);
    ORV_Channel &variant = p.add(ORV_DataFormatUInt16Variant7, 2, 1);
    ASSERT_EQ(ORVinsertTestPattern(p.f.frame, 2), ORV_StatusOk);
    EXPECT_EQ(elements<uint16_t>(s16), std::vector<uint16_t>(6, 34));
    EXPECT_EQ(elements<float>(f32), std::vector<float>(4, 34.0f));
    EXPECT_EQ(elements<uint32_t>(u32), std::vector<uint32_t>(2, 34));
    EXPECT_EQ(elements<uint16_t>(variant), std::vector<uint16_t>(2, 34));
}

// The input is 160 x 120, so patterns 3, 4 and 5 show factors of 2, 3 and 4. Patterns 6 and 7 give
// the same sizes as 3 and 5 here; the gradient test, with a 256 x 256 input, shows that 6 sets 320
// x 240 whatever the input size.
TEST(TestPattern, ResizingPatterns) {
    struct Case {
        uint16_t pattern;
        uint16_t x, y;
    };
    const Case cases[] = {{3, 320, 240}, {4, 480, 360}, {5, 640, 480}, {6, 320, 240}, {7, 640, 480}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        PatternFrame p(7);
        ORV_Channel &ch = p.add(ORV_DataFormatUInt16, 160, 120);
        ORV_Channel &u8 = p.add(ORV_DataFormatUInt8, 160, 120);
        ASSERT_EQ(ORVinsertTestPattern(p.f.frame, c.pattern), ORV_StatusOk);
        // The references taken before the call are read after it: resizing replaces a channel's
        // data and sizes but keeps the channel object.
        EXPECT_EQ(ch.xRes, c.x);
        EXPECT_EQ(ch.yRes, c.y);
        ASSERT_EQ(ch.dataLen, uint32_t{c.x} * c.y * 2);
        // The fill is the frame counter, 7, so a resized channel is constant rather than a ramp.
        EXPECT_EQ(elements<uint16_t>(ch), std::vector<uint16_t>(size_t{c.x} * c.y, 7));
        EXPECT_EQ(u8.dataLen, uint32_t{c.x} * c.y);
    }
}

TEST(TestPattern, ColorChannelsGetAGradient) {
    PatternFrame p(0);
    ORV_Channel &rgb = p.add(ORV_DataFormatRgb24, 256, 256);
    ORV_Channel &jpeg = p.add(ORV_DataFormatJpeg, 4, 2, 5); // undecoded: 5 bytes of JPEG
    // Pattern 6 resizes only formats with an element size: the JPEG keeps 4 x 2.
    ASSERT_EQ(ORVinsertTestPattern(p.f.frame, 6), ORV_StatusOk);
    EXPECT_EQ(rgb.xRes, 320);
    EXPECT_EQ(rgb.dataLen, 320u * 240 * 3);
    // The channel changes its format as well as its data: 4 x 2 pixels of three bytes make 24
    // bytes in place of the 5.
    EXPECT_EQ(jpeg.dataFormat, ORV_DataFormatRgb24);
    EXPECT_EQ(jpeg.xRes, 4);
    EXPECT_EQ(jpeg.yRes, 2);
    ASSERT_EQ(jpeg.dataLen, 24u);
    // Pixel (k, j): red k*255/4, green j*255/2, blue k*128/4 + j*128/2.
    const uint8_t last[3] = {191, 127, 96 + 64};
    // Offset 21 is pixel (3, 1), the last one: (1 * 4 + 3) * 3. Its red is 3 * 255 / 4 = 191 and
    // its green 255 / 2 = 127, both truncated.
    EXPECT_EQ(std::memcmp(jpeg.data + 21, last, 3), 0);

    PatternFrame q(0);
    ORV_Channel &square = q.add(ORV_DataFormatRgb24, 256, 256);
    ASSERT_EQ(ORVinsertTestPattern(q.f.frame, 1), ORV_StatusOk);
    const uint8_t first[3] = {0, 0, 0};
    // 255 * 255 / 256 truncates to 254. The two halves of blue truncate separately, 127 + 127 =
    // 254; dividing their sum once would give 255.
    const uint8_t corner[3] = {254, 254, 254};
    EXPECT_EQ(std::memcmp(square.data, first, 3), 0);
    EXPECT_EQ(std::memcmp(square.data + (255 * 256 + 255) * 3, corner, 3), 0);
}

TEST(TestPattern, EdgeCases) {
    EXPECT_EQ(ORVinsertTestPattern(nullptr, 1), ORV_StatusInvalidParameter);
    PatternFrame p(0);
    // Four times 20000 does not fit a resolution: the channel keeps its size.
    ORV_Channel &wide = p.add(ORV_DataFormatUInt16, 20000, 1);
    // A resolution that claims more than the buffer holds: filled up to its end.
    ORV_Channel &lying = p.add(ORV_DataFormatUInt16, 100, 100, 6);
    // Format 0 has no element size. Such a channel stays empty and does not turn the status of the
    // whole call into an error.
    ORV_Channel &unknown = p.add(0, 2, 2, 0);
    ASSERT_EQ(ORVinsertTestPattern(p.f.frame, 5), ORV_StatusOk);
    EXPECT_EQ(wide.xRes, 20000);
    EXPECT_EQ(wide.dataLen, 40000u);
    // The resolution is multiplied by four each way although the buffer never backed it. The
    // length grows by the same factor of 16, 6 * 16 = 96 bytes, and not to the 320000 bytes that
    // 400 x 400 would need.
    EXPECT_EQ(lying.xRes, 400);
    EXPECT_EQ(lying.dataLen, 96u);
    EXPECT_EQ(unknown.dataLen, 0u);
}

TEST(TestPattern, ReplacesDecodedDataWithoutTheAxisExchange) {
    BlockBuilder b;
    b.mode(3, 3);
    b.width = 2;
    b.height = 2;
    b.frameCounter = 1234;
    b.temperature1 = 60;
    b.bytes(std::vector<uint8_t>(24, 0xAB)); // three channels of 2 x 2 x 2 bytes, replaced
    // The first argument is the JPEG switch and the second the test pattern; pattern 2 fills with
    // 1234 modulo 100 = 34.
    TestHandle h(false, 2);
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_EQ(f->frameCounter, 1234u);
    // Header values are still decoded when the payload is replaced: a stored 60 comes out as 10.0.
    EXPECT_FLOAT_EQ(f->temperature1, 10.0f);
    ASSERT_EQ(f->channelsLen, 3);
    // The channels must come out in the order X, Y, Z. The fill cannot show an exchange, since all
    // three hold the same constant.
    const ORV_ChannelId ids[] = {ORV_ChannelIdX, ORV_ChannelIdY, ORV_ChannelIdZ};
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(f.channel(i).id, ids[i]);
        EXPECT_EQ(values16(f.channel(i)), std::vector<uint16_t>(4, 34));
    }
    EXPECT_TRUE(h.events.empty());
}

// The pattern replaces the payload, but the block must still carry it: a
// short block cannot make the decoder build (and the pattern fill) channels
// of any size its header names.
TEST(TestPattern, ChannelsMustBeJustifiedByTheBlock) {
    for (uint16_t pattern : {1, 5, 7}) {
        SCOPED_TRACE(pattern);
        BlockBuilder b;
        b.mode(3, 3);
        b.width = 94;
        // 94 x 9728 pixels in three 16-bit channels are 5486592 bytes, and pattern 5 would
        // multiply that by 16. The single payload byte below has to stop the decoder before either
        // size is built.
        b.height = 9728;
        b.bytes({0}); // 65 bytes in all
        TestHandle h(false, pattern);
        FrameHolder f;
        EXPECT_EQ(parse(h.get(), b.build(), f), ORV_StatusOutOfMemory);
        EXPECT_EQ(f.frame, nullptr);
        ASSERT_FALSE(h.events.empty());
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(h.events[0].text.rfind("Parsing frame: data too short", 0), 0u) << h.events[0].text;
    }
}

TEST(TestPattern, UndecodedJpegBecomesAGradient) {
    BlockBuilder b;
    b.mode(22, 1);
    b.marker = 0xCC32;
    b.colorFormatCode = 2;
    b.colorWidth = 4;
    b.colorHeight = 2;
    b.colorDataLen = 3;
    // These bytes do not begin with the JPEG start marker FF D8. Success without any event under
    // both switch settings therefore shows that the payload is replaced and not decoded.
    b.bytes({1, 2, 3});
    for (bool jpegSwitch : {false, true}) {
        SCOPED_TRACE(jpegSwitch);
        TestHandle h(jpegSwitch, 1);
        FrameHolder f;
        ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
        EXPECT_EQ(f.channel(0).dataFormat, ORV_DataFormatRgb24);
        ASSERT_EQ(f.channel(0).dataLen, 24u);
        EXPECT_EQ(f.channel(0).data[3], 63); // pixel (1, 0): red 255 / 4
        EXPECT_TRUE(h.events.empty());
    }
}

} // namespace
