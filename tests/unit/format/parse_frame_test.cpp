// Decoding Ethernet frame blocks: image modes, header fields, the axis
// exchange, raw sensor formats, metadata lines and damaged blocks.
#include "block_builder.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace decode_test;

namespace {

// The parts of a decoded channel that a mode test compares. The format is also used for
// arithmetic: ImageModes takes its low four bits as the bytes per pixel, so the format chosen here
// also sets how much payload the test builds.
struct Expected {
    ORV_ChannelId id;
    ORV_DataFormat format;
    ORV_Unit unit;
};

constexpr ORV_Unit mm = ORV_UnitMillimeter;
constexpr ORV_Unit none = ORV_UnitUnitLess;
// The X, Y and Z entries are signed because the axis exchange negates values; distance and
// amplitude stay unsigned.
constexpr Expected D{ORV_ChannelIdDistance, ORV_DataFormatUInt16, mm};
constexpr Expected A{ORV_ChannelIdAmplitude, ORV_DataFormatUInt16, none};
constexpr Expected X{ORV_ChannelIdX, ORV_DataFormatSInt16, mm};
constexpr Expected Y{ORV_ChannelIdY, ORV_DataFormatSInt16, mm};
constexpr Expected Z{ORV_ChannelIdZ, ORV_DataFormatSInt16, mm};
constexpr Expected Aux8{ORV_ChannelIdAuxiliary8, ORV_DataFormatUInt8, none};
constexpr Expected Color{ORV_ChannelIdColor, ORV_DataFormatRgb565, none}; // color code 1 in these blocks
constexpr Expected P0{ORV_ChannelIdPhase0, ORV_DataFormatUInt16, none};
constexpr Expected P90{ORV_ChannelIdPhase90, ORV_DataFormatUInt16, none};
constexpr Expected P180{ORV_ChannelIdPhase180, ORV_DataFormatUInt16, none};
constexpr Expected P270{ORV_ChannelIdPhase270, ORV_DataFormatUInt16, none};
constexpr Expected Raw{ORV_ChannelIdRawImages, ORV_DataFormatUInt16, none};
// In the mode blocks below channel j has raw code j % 5.
constexpr ORV_DataFormat kRawByCode[] = {ORV_DataFormatUInt16Variant6, ORV_DataFormatUInt16Variant7,
                                         ORV_DataFormatUInt16Variant8, ORV_DataFormatUInt16Variant9,
                                         ORV_DataFormatSInt16};
// The raw codes start over after five channels, so C01(6) expects kRawByCode[1], the same format
// as C01(1). The id stays Custom01 whatever the index.
constexpr Expected C01(int j) { return {ORV_ChannelIdCustom01, kRawByCode[j % 5], none}; }

// One row of the mode table. The number of channels listed is also the channel count written into
// the block header, so a row must list exactly what the mode delivers.
struct ModeCase {
    int mode;
    std::vector<Expected> channels; // as the frame holds them after decoding
};

// The channels every image mode delivers, in frame order after the axis
// exchange (device X arrives as Z; X, Y, Z are put back in that order).
const std::vector<ModeCase> kModeCases = {
    {0, {D, A}},
    {1, {D, A, Aux8}},
    {2, {D, A, Color}},
    {3, {X, Y, Z}},
    {4, {X, Y, Z, A}},
    {5, {X, Y, Z, Color}},
    {6, {D, Color}},
    {7, {P0, P90, P180, P270}},
    {8, {P270, P180, P90, P0}},
    {9, {D, X, Y, Z}},
    {10, {Z, A}},
    {11, {Raw, Raw, Raw, Raw}},
    {12, {D}},
    {13, {{ORV_ChannelIdPhase, ORV_DataFormatUInt16, none}, A}},
    {14, {P0, P180}},
    {15, {P90, P270}},
    {16, {P0}},
    {17, {P90}},
    {18, {P180}},
    {19, {P270}},
    {20, {{ORV_ChannelIdIntensities, ORV_DataFormatUInt16, none}}},
    {21, {D, A, Aux8, Color}},
    {22, {Color}},
    {23, {D, A, {ORV_ChannelIdAuxiliary16, ORV_DataFormatSInt16, none}}},
    {24, {C01(0), C01(1), C01(2), C01(3), C01(4), C01(5), C01(6), C01(7)}},
    {25, {{ORV_ChannelIdCustom03, kRawByCode[0], none}, {ORV_ChannelIdCustom02, kRawByCode[1], none}}},
};

class ImageModes : public ::testing::TestWithParam<ModeCase> {};

// Builds one block per mode with a payload sized from the expected channels, then checks what the
// decoder made of it. A wrong format in the table or in the decoder shows up twice: in the format
// check, and as a length that no longer fits the block.
TEST_P(ImageModes, DecodesEveryChannelWithItsIdFormatUnitAndSize) {
    const ModeCase &c = GetParam();
    BlockBuilder b;
    b.mode(c.mode, static_cast<uint8_t>(c.channels.size()));
    b.width = 5;
    b.height = 3;
    b.marker = 0x3331;
    b.colorFormatCode = 1;
    // The color image is 2 by 2 while the other channels are 5 by 3, so a decoder that mixes up
    // the two resolutions fails the size checks.
    b.colorWidth = 2;
    b.colorHeight = 2;
    b.rawFormatCodes = 0x21043210u; // channel j (nibble j from the lowest): code j % 5
    // Each channel's payload, sized by its own format, with values small
    // enough to pass every conversion unchanged.
    size_t expectedEnd = 64;
    for (const Expected &e : c.channels) {
        const bool color = e.id == ORV_ChannelIdColor;
        const size_t pixels = color ? 4 : 15;
        // For mode 2 this gives 15 * 2 bytes for distance, the same for amplitude and 4 * 2 for
        // Rgb565: 68 bytes of payload, and a block of 64 + 68 = 132 bytes.
        const size_t size = pixels * (static_cast<size_t>(e.format) & 0x0F);
        b.filled(size, 0); // zero: unchanged by negation, sign extension and masking
        expectedEnd += size;
    }
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    // A fatal check, because the loop below indexes the frame's channels by the expected count.
    ASSERT_EQ(f->channelsLen, c.channels.size());
    for (size_t j = 0; j < c.channels.size(); ++j) {
        SCOPED_TRACE(j);
        const ORV_Channel &ch = f.channel(static_cast<unsigned>(j));
        const Expected &e = c.channels[j];
        EXPECT_EQ(ch.id, e.id);
        EXPECT_EQ(ch.dataFormat, e.format);
        EXPECT_EQ(ch.unit, e.unit);
        const bool color = e.id == ORV_ChannelIdColor;
        EXPECT_EQ(ch.xRes, color ? 2 : 5);
        EXPECT_EQ(ch.yRes, color ? 2 : 3);
        EXPECT_EQ(ch.dataLen, (color ? 4u : 15u) * (static_cast<unsigned>(e.format) & 0x0F));
        EXPECT_EQ(ch.metadataLen, 0u);
    }
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(h.events.empty()) << h.events.front().text; // payload consumed exactly
    // Checks the test's own block: the header and the summed channel sizes must be its whole
    // length, otherwise the absence of a length event above would prove nothing.
    EXPECT_EQ(expectedEnd, b.build().size());
}

INSTANTIATE_TEST_SUITE_P(AllModes, ImageModes, ::testing::ValuesIn(kModeCases),
                         [](const auto &param) { return "Mode" + std::to_string(param.param.mode); });

// The lookups are called directly, without a block. The calls show the argument order of
// ORVETHgetDataFormat: mode, channel index, color code, raw code. What has no entry yields 0, or
// unitless for the unit, rather than an error.
TEST(ImageModeLookups, UnknownModesIndicesAndFormatCodes) {
    // Beyond the table: nothing.
    EXPECT_EQ(ORVETHgetChannelId(26, 0), 0);
    EXPECT_EQ(ORVETHgetDataFormat(26, 0, 1, 0), 0);
    EXPECT_EQ(ORVETHgetUnit(26, 0), ORV_UnitUnitLess);
    EXPECT_EQ(ORVETHgetChannelId(-1, 0), 0);
    // Mode 0 has two channels, so index 2 is the first one past its list.
    EXPECT_EQ(ORVETHgetChannelId(0, 2), 0);
    EXPECT_EQ(ORVETHgetDataFormat(0, 2, 1, 0), 0);
    // The raw modes take the raw code's format even past their channel list.
    EXPECT_EQ(ORVETHgetChannelId(24, 8), 0);
    EXPECT_EQ(ORVETHgetDataFormat(24, 8, 0, 4), ORV_DataFormatSInt16);
    EXPECT_EQ(ORVETHgetDataFormat(25, 2, 0, 1), ORV_DataFormatUInt16Variant7);
    // Raw codes run from 0 to 4; 5 is the first without a format, even on a channel that exists.
    EXPECT_EQ(ORVETHgetDataFormat(24, 0, 0, 5), 0);
    // Color codes; mode 5 is Rgb565 whatever the code.
    EXPECT_EQ(ORVETHgetDataFormat(22, 0, 2, 0), ORV_DataFormatJpeg);
    // Codes 0 and 3 lie on either side of the two codes that have a format, 1 and 2.
    EXPECT_EQ(ORVETHgetDataFormat(22, 0, 0, 0), 0);
    EXPECT_EQ(ORVETHgetDataFormat(22, 0, 3, 0), 0);
    // Index 3 is the color channel behind X, Y and Z. Code 2 would mean JPEG in mode 22.
    EXPECT_EQ(ORVETHgetDataFormat(5, 3, 2, 0), ORV_DataFormatRgb565);
    EXPECT_EQ(ORVETHgetUnit(3, 2), ORV_UnitMillimeter);
    EXPECT_EQ(ORVETHgetUnit(23, 2), ORV_UnitUnitLess);
}

TEST(FrameHeader, FieldsAndExtension) {
    BlockBuilder b;
    b.mode(12, 1);
    // The mode sits above three low bits: 12 << 3 is 0x60, and 0x67 adds all three of them. The
    // decoder has to shift them out and still find mode 12.
    b.modeWord = 0x0067; // mode 12, low bits set: ignored
    b.width = 2;
    b.height = 1;
    // Four different bytes with the top bit set, so a swapped byte order or a sign extension would
    // change the result.
    b.timeStamp = 0x89ABCDEFu;
    b.frameCounter = 0xFFFE;
    b.temperature1 = 75;  // 25 degrees
    b.temperature2 = 255; // not available
    // Major version from bit 11 up, minor in bits 6 to 10, patch in bits 0 to 5. The patch of 63
    // fills its six bits, so a mask that is too narrow or a shift that is off by one spoils a
    // neighboring number.
    b.firmwareVersion = static_cast<uint16_t>((21 << 11) | (9 << 6) | 63);
    b.marker = 0xCC32;
    b.integrationTime = 1500;
    b.modulationFrequency = 2000; // 20 MHz
    b.temperature3 = 10;
    b.sequenceCounter = 7;
    b.values16({1, 2});
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_EQ(f->timeStamp, 0x89ABCDEFu);
    EXPECT_EQ(f->frameCounter, 0xFFFEu);
    EXPECT_FLOAT_EQ(f->temperature1, 25.0f);
    // The raw value is the temperature plus 50, so 75 reads as 25 and 10 as -40. The marker value
    // 255 is exempt from the subtraction and must not come out as 205.
    EXPECT_FLOAT_EQ(f->temperature2, 255.0f);
    EXPECT_FLOAT_EQ(f->temperature3, -40.0f);
    EXPECT_EQ(f->firmwareVersionMajor, 21);
    EXPECT_EQ(f->firmwareVersionMinor, 9);
    EXPECT_EQ(f->firmwareVersionPatch, 63);
    EXPECT_EQ(f->sequenceCounter, 7);
    ASSERT_EQ(f->channelsLen, 1);
    EXPECT_EQ(f.channel(0).id, ORV_ChannelIdDistance);
    EXPECT_EQ(f.channel(0).integrationTime, 1500u);
    // The header counts modulation frequency in steps of 10 kHz: 2000 * 10000 = 20000000 Hz. The
    // integration time above is passed on unscaled.
    EXPECT_EQ(f.channel(0).modulationFrequency, 20000000u);
    EXPECT_EQ(values16(f.channel(0)), (std::vector<uint16_t>{1, 2}));

    // Any other marker: the extension's fields read as 0.
    b.marker = 0x3332;
    FrameHolder g;
    // The same builder is used again, so the marker is the only difference between the two blocks.
    ASSERT_EQ(parse(h.get(), b.build(), g), ORV_StatusOk);
    EXPECT_EQ(g.channel(0).integrationTime, 0u);
    EXPECT_EQ(g.channel(0).modulationFrequency, 0u);
    EXPECT_EQ(g->sequenceCounter, 0);
    // An absent temperature is plain 0. Running a raw 0 through the usual conversion would give
    // -50.
    EXPECT_FLOAT_EQ(g->temperature3, 0.0f);
}

TEST(FrameHeader, NoChannelsNeedsExactlyTheHeader) {
    BlockBuilder b;
    // Mode 0 normally brings two channels, but the count in the header decides. With a count of 0
    // the 64 header bytes are a complete block, and the missing payload is no error.
    b.mode(0, 0);
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_EQ(f->channelsLen, 0);
    EXPECT_TRUE(h.events.empty());
}

// `values` repeated `times` times.
std::vector<uint16_t> repeated(const std::vector<uint16_t> &values, size_t times) {
    // The pattern is appended as a whole each time, so {a, b} twice gives a, b, a, b. Zero times
    // gives an empty vector.
    std::vector<uint16_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), values.begin(), values.end());
    return out;
}

// The rule checked here: library X is the negated device Y, library Y is the negated device Z, and
// library Z is device X unchanged. The channels are also moved, so that the frame lists them as X,
// Y, Z although the block starts with the channel that becomes Z.
TEST(AxisExchange, DeviceAxesBecomeLibraryAxes) {
    // Device X = 1000, Y = 200, Z = -50, and the extreme values; 3 x 13
    // values: whole vectors and a tail.
    BlockBuilder b;
    b.mode(3, 3);
    b.width = 3;
    b.height = 13;
    b.values16(repeated({1000, 0x8000, 0x7FFF}, 13));
    b.values16(repeated({200, 0x8000, 0x7FFF}, 13));
    b.values16(repeated({static_cast<uint16_t>(-50), 0x8000, 0x7FFF}, 13));
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    ASSERT_EQ(f->channelsLen, 3);
    EXPECT_EQ(f.channel(0).id, ORV_ChannelIdX);
    EXPECT_EQ(f.channel(1).id, ORV_ChannelIdY);
    EXPECT_EQ(f.channel(2).id, ORV_ChannelIdZ);
    // Negation is done in 16 bits. 200 becomes -200 and 0x7FFF becomes 0x8001, but -0x8000 has no
    // 16-bit value and wraps back to 0x8000.
    EXPECT_EQ(values16(f.channel(0)), repeated({static_cast<uint16_t>(-200), 0x8000, 0x8001}, 13));
    EXPECT_EQ(values16(f.channel(1)), repeated({50, 0x8000, 0x8001}, 13));
    // Device X is only moved, so even its extreme values come through untouched.
    EXPECT_EQ(values16(f.channel(2)), repeated({1000, 0x8000, 0x7FFF}, 13));
}

// The coordinates start at channel 1 in this mode. Device values 1, 2, 3 behind the distance 7
// must come out as -2, -3, 1, with the distance still first and not negated.
TEST(AxisExchange, DistanceFirstModeRotatesOnlyTheCoordinates) {
    BlockBuilder b;
    b.mode(9, 4);
    b.width = 1;
    b.height = 1;
    b.values16({7}).values16({1}).values16({2}).values16({3});
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_EQ(f.channel(0).id, ORV_ChannelIdDistance);
    EXPECT_EQ(values16(f.channel(0))[0], 7);
    EXPECT_EQ(f.channel(1).id, ORV_ChannelIdX);
    EXPECT_EQ(values16(f.channel(1))[0], static_cast<uint16_t>(-2));
    EXPECT_EQ(f.channel(2).id, ORV_ChannelIdY);
    EXPECT_EQ(values16(f.channel(2))[0], static_cast<uint16_t>(-3));
    EXPECT_EQ(f.channel(3).id, ORV_ChannelIdZ);
    EXPECT_EQ(values16(f.channel(3))[0], 1);
}

// With only two of the three coordinates present there is no full set to rotate. The channels stay
// in block order and show the ids that the device axes map to: device X as Z, then device Y as X.
TEST(AxisExchange, FewerChannelsThanTheModeAreNotReordered) {
    BlockBuilder b;
    b.mode(3, 2);
    b.width = 1;
    b.height = 1;
    b.values16({5}).values16({6});
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    ASSERT_EQ(f->channelsLen, 2);
    EXPECT_EQ(f.channel(0).id, ORV_ChannelIdZ);
    EXPECT_EQ(f.channel(1).id, ORV_ChannelIdX);
}

// Each case fills an image with one input value and expects one output value throughout. Sign
// extension only sets upper bits, and only if the sign bit is set: for code 1, 0x0800 has bit 11
// set and becomes 0xF800, while 0x3400 has it clear and keeps its bits 12 and 13. The mask of code
// 2 does clear upper bits: 0x1234 & 0x07FF is 0x0234.
TEST(RawFormats, PackedValuesAreWidened) {
    struct Case {
        uint8_t code;
        uint16_t in, out;
    };
    const Case cases[] = {
        {1, 0x0800, 0xF800}, {1, 0x07FF, 0x07FF}, {1, 0x0FFF, 0xFFFF}, {1, 0x3400, 0x3400}, // 12-bit sign
        {0, 0x0400, 0xFC00}, {0, 0x03FF, 0x03FF}, {0, 0x0C00, 0xFC00}, {0, 0x1234, 0x1234}, // 11-bit sign
        {2, 0xFFFF, 0x07FF}, {2, 0x0800, 0x0000}, {2, 0x1234, 0x0234},                      // 11-bit mask
        {3, 0xFFFF, 0xFFFF}, {4, 0x8001, 0x8001},                                           // unchanged
    };
    for (const Case &c : cases) {
        // The code is cast to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(::testing::Message() << "code " << int(c.code) << " value " << c.in);
        // 37 x 3 values: whole blocks of the conversion loop and a tail.
        BlockBuilder b;
        b.mode(25, 1);
        b.width = 37;
        b.height = 3;
        // The lowest nibble belongs to channel 0, the only channel in this block.
        b.rawFormatCodes = c.code;
        b.values16(std::vector<uint16_t>(111, c.in));
        TestHandle h;
        FrameHolder f;
        ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
        EXPECT_EQ(values16(f.channel(0)), std::vector<uint16_t>(111, c.out));
    }
}

// Of the 100 lines, one leads and ten trail: eight for bit 1, one each for bits 2 and 0. That
// leaves 89 pixel rows. A line is 3 * 2 = 6 bytes, so each channel takes 6 + 534 + 48 + 6 + 6 =
// 600 bytes, the same as 100 full lines.
TEST(MetadataLines, LeadingAndTrailingLinesBecomeRecordsInOrder) {
    BlockBuilder b;
    b.mode(24, 2);
    b.width = 3;
    b.height = 100;
    b.leadingLine = 1;
    b.trailingFlags = 0x07;
    b.rawFormatCodes = 0x33; // Variant9: copied unchanged
    for (uint8_t ch = 0; ch < 2; ++ch) {
        // The high nibble names the channel and the low nibble the part, so the trailing block of
        // channel 1 is filled with 0x13. A byte taken from the wrong place can be traced by its
        // value.
        const uint8_t tag = static_cast<uint8_t>(ch << 4);
        b.filled(6, tag | 1);            // leading line
        b.filled(3 * 89 * 2, tag | 2);   // pixels
        b.filled(48, tag | 3);           // block of eight lines
        b.filled(6, tag | 4);            // line of bit 2
        b.filled(6, tag | 5);            // line of bit 0
    }
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_TRUE(h.events.empty());
    ASSERT_EQ(f->channelsLen, 2);
    const uint32_t ids[] = {ORV_MetadataIdLeadingLine, ORV_MetadataIdTrailingBlock, ORV_MetadataIdTrailingLine2,
                            ORV_MetadataIdTrailingLine};
    const uint32_t lengths[] = {6, 48, 6, 6};
    // Parallel to ids and lengths above. Fill 2 is left out because it marks the pixels, which
    // become channel data and not a record. The order is that of the block, with the line of bit 2
    // ahead of the line of bit 0.
    const uint8_t fills[] = {1, 3, 4, 5};
    for (unsigned c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const ORV_Channel &ch = f.channel(c);
        EXPECT_EQ(ch.id, ORV_ChannelIdCustom01);
        EXPECT_EQ(ch.xRes, 3);
        EXPECT_EQ(ch.yRes, 89);
        ASSERT_EQ(ch.dataLen, 3u * 89 * 2);
        EXPECT_EQ(std::vector<uint8_t>(ch.data, ch.data + ch.dataLen), std::vector<uint8_t>(ch.dataLen, (c << 4) | 2));
        ASSERT_EQ(ch.metadataLen, 4u);
        for (unsigned m = 0; m < 4; ++m) {
            EXPECT_EQ(ch.metadata[m]->id, ids[m]);
            ASSERT_EQ(ch.metadata[m]->dataLen, lengths[m]);
            EXPECT_EQ(std::vector<uint8_t>(ch.metadata[m]->data, ch.metadata[m]->data + lengths[m]),
                      std::vector<uint8_t>(lengths[m], (c << 4) | fills[m]));
        }
    }
}

TEST(MetadataLines, OnlyInTheRawModes) {
    // The same bytes 18 and 19 in mode 12 describe no lines.
    BlockBuilder b;
    b.mode(12, 1);
    b.width = 2;
    b.height = 2;
    b.leadingLine = 1;
    b.trailingFlags = 0x07;
    b.values16({1, 2, 3, 4});
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    // Both rows are still pixels; had the two bytes been obeyed, the lines they describe would
    // have used up the height.
    EXPECT_EQ(f.channel(0).yRes, 2);
    EXPECT_EQ(f.channel(0).metadataLen, 0u);
    EXPECT_TRUE(h.events.empty());
}

TEST(MetadataLines, HeightSmallerThanItsLinesLeavesNoRows) {
    BlockBuilder b;
    b.mode(25, 1);
    b.width = 2;
    b.height = 3;
    b.trailingFlags = 0x02; // eight lines in a height of three
    // Eight lines of 2 pixels at 2 bytes are 32 bytes, more than the 12 that the height alone
    // would give.
    b.filled(32, 9);
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    // 3 - 8 must stop at 0 and not wrap to a huge row count. The record is still delivered at its
    // full 32 bytes.
    EXPECT_EQ(f.channel(0).yRes, 0);
    EXPECT_EQ(f.channel(0).dataLen, 0u);
    ASSERT_EQ(f.channel(0).metadataLen, 1u);
    EXPECT_EQ(f.channel(0).metadata[0]->dataLen, 32u);
}

// A header whose checksum, computed over bytes 2 to 61, is 0xFFFF.
BlockBuilder headerWithChecksumFFFF() {
    BlockBuilder b;
    b.mode(0, 0);
    // The counter is wider than the field it fills: a uint16_t could never exceed 0xFFFF and the
    // loop would not end.
    for (uint32_t spare = 0; spare <= 0xFFFF; ++spare) {
        b.spare = static_cast<uint16_t>(spare);
        const std::vector<uint8_t> h = b.header();
        if (crc16(h.data() + 2, 60) == 0xFFFF) return b;
    }
    ADD_FAILURE() << "no header with checksum 0xFFFF";
    return b;
}

// One damaged block and the exact reaction to it. The name becomes part of the test name, so it
// must be unique and made of letters, digits or underscores.
struct BadBlock {
    const char *name;
    std::vector<uint8_t> block;
    ORV_Status status;
    std::string event;
};

std::vector<BadBlock> badBlocks() {
    std::vector<BadBlock> cases;
    // The base for several cases: 64 header bytes and two channels of 2 * 2 bytes, 72 in all.
    // Copies of it are then damaged in one place each.
    BlockBuilder good;
    good.mode(0, 2);
    good.width = 2;
    good.height = 1;
    good.values16({1, 2, 3, 4});

    // The other short blocks have their length in parentheses at the end of the event; for an
    // empty block the text ends without a number.
    cases.push_back({"Empty", {}, ORV_StatusOutOfMemory, "Parsing frame: data too short"});
    std::vector<uint8_t> b63 = good.build();
    b63.resize(63);
    cases.push_back({"Header63Bytes", b63, ORV_StatusOutOfMemory, "Parsing frame: data too short  (63)"});
    std::vector<uint8_t> cut = good.build();
    // At 71 bytes the header and the first channel are complete, and the second channel lacks its
    // last byte.
    cut.pop_back();
    cases.push_back({"ChannelPastTheEnd", cut, ORV_StatusOutOfMemory, "Parsing frame: data too short  (71)"});

    BlockBuilder v = good;
    v.version = 2;
    cases.push_back({"Version2", v.build(), ORV_StatusInvalidVersion, "Parsing frame: Version not supported"});
    BlockBuilder crc = good;
    // Flipping one bit of the right checksum makes it wrong for certain, which a fixed number
    // would not.
    crc.checksumOverride = decode_test::crc16(good.header().data() + 2, 60) ^ 0x0100;
    cases.push_back({"WrongChecksum", crc.build(), ORV_StatusCrcError, "Parsing frame: CRC check failed"});
    std::vector<uint8_t> flipped = good.build();
    flipped[20] ^= 0x01; // an uninterpreted byte still counts for the checksum
    cases.push_back({"ChangedByte", flipped, ORV_StatusCrcError, "Parsing frame: CRC check failed"});
    // Here 0xFFFF is what the checksum really comes to, and the block is still refused: that value
    // does not count as valid.
    BlockBuilder ffff = headerWithChecksumFFFF();
    cases.push_back({"ChecksumFFFF", ffff.build(), ORV_StatusCrcError, "Parsing frame: CRC check failed"});

    // Metadata lines count as data: a leading line past the end.
    BlockBuilder lead;
    lead.mode(24, 1);
    lead.width = 4;
    lead.height = 2;
    lead.leadingLine = 1;
    // The leading line needs 4 * 2 = 8 bytes and gets 7, so the block ends at 71 before any pixel
    // row.
    lead.filled(7, 0);
    cases.push_back({"LeadingLinePastTheEnd", lead.build(), ORV_StatusOutOfMemory, "Parsing frame: data too short  (71)"});
    BlockBuilder trail;
    trail.mode(25, 1);
    trail.width = 1;
    trail.height = 2;
    trail.trailingFlags = 0x01;
    trail.filled(2 + 1, 0); // one pixel row, then half a line
    cases.push_back({"TrailingLinePastTheEnd", trail.build(), ORV_StatusOutOfMemory, "Parsing frame: data too short  (67)"});
    // A JPEG length beyond the block.
    BlockBuilder jpg;
    jpg.mode(22, 1);
    jpg.marker = 0xCC32;
    jpg.colorFormatCode = 2;
    jpg.colorWidth = 2;
    jpg.colorHeight = 2;
    // Added to the payload offset 64 in 32 bits, this length wraps around to 48, which is less
    // than the block's 80 bytes. A bounds check that compares such a sum would let it pass.
    jpg.colorDataLen = 0xFFFFFFF0u;
    jpg.filled(16, 0);
    cases.push_back({"JpegLengthPastTheEnd", jpg.build(), ORV_StatusOutOfMemory, "Parsing frame: data too short  (80)"});
    return cases;
}

class BadBlocks : public ::testing::TestWithParam<BadBlock> {};

TEST_P(BadBlocks, FailWithStatusAndEventAndNoFrame) {
    const BadBlock &c = GetParam();
    TestHandle h;
    // Starts as a non-null pointer, so finding nullptr afterwards shows that the parser itself
    // cleared it on failure.
    ORV_Frame *frame = reinterpret_cast<ORV_Frame *>(&h); // must be cleared
    std::vector<uint8_t> block = c.block;
    // Exactly the block's bytes: a sanitizer build sees any read beyond them.
    auto *exact = static_cast<uint8_t *>(std::malloc(block.size() + 1));
    if (!block.empty()) std::memcpy(exact, block.data(), block.size());
    EXPECT_EQ(ORVparseFrame(h.get(), exact, static_cast<uint32_t>(block.size()), &frame), c.status);
    std::free(exact);
    EXPECT_EQ(frame, nullptr);
    // One failure gives one event, with no follow-up messages. The check is fatal because the next
    // lines read the first entry.
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].status, c.status);
    EXPECT_EQ(h.events[0].text, c.event);
}

INSTANTIATE_TEST_SUITE_P(Damaged, BadBlocks, ::testing::ValuesIn(badBlocks()),
                         [](const auto &param) { return std::string(param.param.name); });

// Surplus data is reported but does not fail the call. Decoding stops at 64 + 4 = 68 while the
// block has 73 bytes, and the two numbers arrive as separate events.
TEST(PayloadLength, ExtraBytesAreReportedAndTheFrameDelivered) {
    BlockBuilder b;
    b.mode(12, 1);
    b.width = 2;
    b.height = 1;
    b.values16({1, 2}).filled(5, 0xEE);
    TestHandle h;
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_EQ(values16(f.channel(0)), (std::vector<uint16_t>{1, 2}));
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0].status, ORV_StatusRuntimeError);
    EXPECT_EQ(h.events[0].text, "Parsing frame: Unexpected payload length i:  (68)");
    EXPECT_EQ(h.events[1].text, "Parsing frame: Unexpected payload length dataLen:  (73)");

    // Level 10: a sink at verbosity 9 hears nothing.
    TestHandle quiet;
    quiet.sink.verbosity = 9;
    FrameHolder g;
    ASSERT_EQ(parse(quiet.get(), b.build(), g), ORV_StatusOk);
    EXPECT_TRUE(quiet.events.empty());
}

TEST(NullHandle, DecodesWithoutSwitchesOrEvents) {
    BlockBuilder b;
    b.mode(22, 1);
    b.marker = 0xCC32;
    b.colorFormatCode = 2;
    b.colorWidth = 8;
    b.colorHeight = 8;
    // For JPEG this field sets the data length, not the 8 by 8 resolution, so three bytes are the
    // channel and the four after them are surplus.
    b.colorDataLen = 3;
    b.bytes({0xFF, 0xD8, 0xFF}).filled(4, 0); // extra bytes: no sink to report to
    FrameHolder f;
    ASSERT_EQ(parse(nullptr, b.build(), f), ORV_StatusOk);
    EXPECT_EQ(f.channel(0).dataFormat, ORV_DataFormatJpeg); // not decoded
    EXPECT_EQ(f.channel(0).dataLen, 3u);

    ORV_Frame *frame = nullptr;
    uint8_t byte = 0;
    EXPECT_EQ(ORVparseFrame(nullptr, nullptr, 64, &frame), ORV_StatusInvalidParameter);
    // One byte is also too short for a header, so this shows that the pointers are checked before
    // the length.
    EXPECT_EQ(ORVparseFrame(nullptr, &byte, 1, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVparseFrame(nullptr, &byte, 1, &frame), ORV_StatusOutOfMemory);
}

} // namespace
