/*
 * Checks the in-place and copying arithmetic on channels: adding, subtracting, dividing,
 * thresholding, narrowing to 16 bits and converting color to gray. Each test builds small channels
 * from literal values, calls one library function or a few, and reads the elements back through
 * values() to compare them. Channels are held in ChannelPtr, and a result returned through a raw
 * pointer is moved into one before that pointer is used again. Apart from the parameter table of
 * the threshold tests, no state is shared between tests.
 */
#include <velmarix/frame.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// ORVfreeChannel takes the address of a pointer so that it can clear it. Here that is the address
// of the parameter, a local copy, which is enough because unique_ptr drops its own pointer anyway.
struct ChannelDeleter {
    void operator()(ORV_Channel *c) const { ORVfreeChannel(&c); }
};
using ChannelPtr = std::unique_ptr<ORV_Channel, ChannelDeleter>;

// A malloc'ed channel whose data are the given elements, as the library would
// build it.
template <typename T>
ChannelPtr makeChannel(ORV_DataFormat format, uint16_t xRes, uint16_t yRes, const std::vector<T> &values) {
    // Zeroing leaves the metadata list empty and data null, so the fields not set below are valid
    // as they stand.
    auto *c = static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel)));
    c->id = ORV_ChannelIdDistance;
    c->xRes = xRes;
    c->yRes = yRes;
    c->dataFormat = format;
    c->unit = ORV_UnitMillimeter;
    // The length follows the values and not xRes * yRes, which lets tests build channels whose
    // buffer is too short for their resolution.
    c->dataLen = static_cast<uint32_t>(values.size() * sizeof(T));
    // Without values, data stays null. The zero-width test relies on this, and it avoids
    // malloc(0), whose result may or may not be null.
    if (c->dataLen > 0) {
        c->data = static_cast<uint8_t *>(std::malloc(c->dataLen));
        std::memcpy(c->data, values.data(), c->dataLen);
    }
    return ChannelPtr(c);
}

// One-row channels as wide as the list of values, for tests in which the shape does not matter.
ChannelPtr s32(std::vector<int32_t> v) { return makeChannel(ORV_DataFormatSInt32, static_cast<uint16_t>(v.size()), 1, v); }
ChannelPtr u16(std::vector<uint16_t> v) { return makeChannel(ORV_DataFormatUInt16, static_cast<uint16_t>(v.size()), 1, v); }

// T has to match the channel's format, so that dataLen is a whole number of elements. The check
// for empty keeps a null data pointer away from memcpy, which does not allow one even for zero
// bytes.
template <typename T>
std::vector<T> values(const ORV_Channel *c) {
    std::vector<T> v(c->dataLen / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), c->data, c->dataLen);
    return v;
}

// The 16-bit operand is widened as unsigned: 1 + 65535 gives 65536, where a signed reading would
// add -1 and give 0. At the limits, 2147483647 + 1 becomes INT32_MIN, and INT32_MIN - 1 becomes
// INT32_MAX.
TEST(ChannelArithmetic, AddAndSubtractInPlaceWrapModulo2To32) {
    auto target = s32({1, -1, 3, 2147483647});
    auto ones = u16({65535, 1, 10, 1});
    ASSERT_EQ(ORVaddChannelInPlace(target.get(), ones.get()), ORV_StatusOk);
    EXPECT_EQ(values<int32_t>(target.get()), (std::vector<int32_t>{65536, 0, 13, INT32_MIN}));

    auto back = s32({3, 0, 0, INT32_MIN});
    auto sub = u16({10, 1, 65535, 1});
    ASSERT_EQ(ORVsubtChannelInPlace(back.get(), sub.get()), ORV_StatusOk);
    EXPECT_EQ(values<int32_t>(back.get()), (std::vector<int32_t>{-7, -1, -65535, INT32_MAX}));
}

TEST(ChannelArithmetic, SubtractIntoNewChannelLeavesInputs) {
    auto minuend = s32({100, 5});
    auto subtrahend = u16({1, 10});
    // A non-null start value that is no real channel: the function has to overwrite it, and it
    // must not read or free what the pointer held before.
    ORV_Channel *raw = reinterpret_cast<ORV_Channel *>(1);
    ASSERT_EQ(ORVsubtChannel(minuend.get(), subtrahend.get(), &raw), ORV_StatusOk);
    ChannelPtr result(raw);
    // A result sharing the minuend's buffer would be freed twice when both pointers go out of
    // scope.
    ASSERT_NE(result->data, minuend->data);
    EXPECT_EQ(values<int32_t>(result.get()), (std::vector<int32_t>{99, -5}));
    EXPECT_EQ(values<int32_t>(minuend.get()), (std::vector<int32_t>{100, 5}));
    // The unit is carried over to the result; makeChannel gave both inputs millimeters.
    EXPECT_EQ(result->unit, ORV_UnitMillimeter);
}

TEST(ChannelArithmetic, DivideUInt16AndSignedSInt32) {
    // Reused for each division below. Every result goes into its own ChannelPtr before the next
    // call overwrites this pointer, otherwise the earlier channel would leak.
    ORV_Channel *raw = nullptr;
    auto a = u16({7, 65535, 0});
    ASSERT_EQ(ORVdivideChannelByNumber(a.get(), 2, &raw), ORV_StatusOk);
    ChannelPtr ua(raw);
    EXPECT_EQ(ua->dataFormat, ORV_DataFormatUInt16);
    EXPECT_EQ(values<uint16_t>(ua.get()), (std::vector<uint16_t>{3, 32767, 0}));
    EXPECT_EQ(values<uint16_t>(a.get()), (std::vector<uint16_t>{7, 65535, 0}));

    // SInt32 divides as signed, truncating toward zero.
    auto b = s32({7, -7, INT32_MIN, INT32_MAX, -5});
    ASSERT_EQ(ORVdivideChannelByNumber(b.get(), 2, &raw), ORV_StatusOk);
    ChannelPtr sb(raw);
    // -7 / 2 is -3 and -5 / 2 is -2. An arithmetic shift would round down to -4 and -3, and an
    // unsigned division would give large positive numbers.
    EXPECT_EQ(values<int32_t>(sb.get()), (std::vector<int32_t>{3, -3, INT32_MIN / 2, INT32_MAX / 2, -2}));
    // The divisor is larger than INT32_MAX. Squeezed into 32 signed bits it would become
    // -294967296, and INT32_MIN divided by that gives 7; the expected zeros need a wider division.
    ASSERT_EQ(ORVdivideChannelByNumber(b.get(), 4000000000u, &raw), ORV_StatusOk);
    ChannelPtr big(raw);
    EXPECT_EQ(values<int32_t>(big.get()), (std::vector<int32_t>{0, 0, 0, 0, 0}));
}

struct ThresholdCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    ORV_DataFormat format;
    std::vector<int32_t> input; // stored in the channel's format
    int32_t threshold;
    // When true, values below the negated threshold count as exceeding it too.
    bool absolute;
    std::vector<int32_t> expected;
};

// Has no members: it only ties the parameter type to the TEST_P below, and each case builds its
// own channel.
class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

// The comparison is strict. With a threshold of 5, the value 5 gives 0 and 6 gives 1; in absolute
// mode -5 gives 0 and -6 gives 1.
TEST_P(Threshold, SetsOneOrZero) {
    const ThresholdCase &t = GetParam();
    ChannelPtr c;
    if (t.format == ORV_DataFormatSInt32) {
        c = s32(t.input);
    } else {
        // Narrowing keeps the low 16 bits, so UInt16 cases must list inputs from 0 to 65535 to be
        // stored as written.
        std::vector<uint16_t> narrow(t.input.begin(), t.input.end());
        c = u16(narrow);
    }
    ASSERT_EQ(ORVthresholdInPlace(c.get(), t.threshold, t.absolute), ORV_StatusOk);
    std::vector<int32_t> got;
    // The ones and zeros are written in the channel's own format, so they are read back in that
    // format and widened to compare with one common type.
    if (t.format == ORV_DataFormatSInt32) got = values<int32_t>(c.get());
    else for (uint16_t v : values<uint16_t>(c.get())) got.push_back(v);
    EXPECT_EQ(got, t.expected);
}

// The table covers both formats, with and without absolute mode, and the limits. Negating
// INT32_MIN gives 2147483648, which fits only a wider type; all inputs lie below it, so each gives
// 1. As an unsigned limit, -1 is at least 65535, which no 16-bit value exceeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Threshold,
    ::testing::Values(
        ThresholdCase{"SInt32Absolute", ORV_DataFormatSInt32, {-6, -5, 0, 5, 6}, 5, true, {1, 0, 0, 0, 1}},
        ThresholdCase{"SInt32Plain", ORV_DataFormatSInt32, {-6, -5, 0, 5, 6}, 5, false, {0, 0, 0, 0, 1}},
        // Every value is below -INT32_MIN, which must not wrap.
        ThresholdCase{"SInt32MinThreshold", ORV_DataFormatSInt32, {INT32_MIN, 0, INT32_MAX}, INT32_MIN, true, {1, 1, 1}},
        ThresholdCase{"UInt16Plain", ORV_DataFormatUInt16, {0, 5, 6, 65535}, 5, false, {0, 0, 1, 1}},
        ThresholdCase{"UInt16AbsoluteSame", ORV_DataFormatUInt16, {0, 5, 6, 65535}, 5, true, {0, 0, 1, 1}},
        // UInt16 compares as unsigned: a negative threshold is a huge limit.
        ThresholdCase{"UInt16NegativeThreshold", ORV_DataFormatUInt16, {0, 65535}, -1, false, {0, 0}}),
    [](const auto &c) { return std::string(c.param.name); });

TEST(ChannelArithmetic, ChangeSInt32ToUInt16KeepsLow16Bits) {
    auto c = s32({70000, -1, 5});
    // Asking an SInt32 channel for the format it already has succeeds and leaves its three
    // elements at 12 bytes.
    ASSERT_EQ(ORVchangeDataFormat(c.get(), ORV_DataFormatSInt32), ORV_StatusOk);
    EXPECT_EQ(c->dataLen, 12u);
    ASSERT_EQ(ORVchangeDataFormat(c.get(), ORV_DataFormatUInt16), ORV_StatusOk);
    EXPECT_EQ(c->dataFormat, ORV_DataFormatUInt16);
    EXPECT_EQ(c->dataLen, 6u);
    // 70000 - 65536 = 4464, and -1 keeps its low bits as 65535. Values are cut, not clamped, and
    // the length is halved with the element size.
    EXPECT_EQ(values<uint16_t>(c.get()), (std::vector<uint16_t>{4464, 65535, 5}));
    // Now UInt16: no further change.
    EXPECT_EQ(ORVchangeDataFormat(c.get(), ORV_DataFormatUInt16), ORV_StatusNotSupported);
}

TEST(ChannelArithmetic, ZeroWidthChannelsPassUnchanged) {
    // The element type is spelled out because it cannot be deduced from an empty list. A width of
    // 0 with a height of 4 means zero elements, so the null data pointer is consistent with the
    // resolution and is not refused.
    auto target = makeChannel<int32_t>(ORV_DataFormatSInt32, 0, 4, {});
    auto source = makeChannel<uint16_t>(ORV_DataFormatUInt16, 0, 4, {});
    EXPECT_EQ(ORVaddChannelInPlace(target.get(), source.get()), ORV_StatusOk);
    EXPECT_EQ(ORVsubtChannelInPlace(target.get(), source.get()), ORV_StatusOk);
    EXPECT_EQ(ORVthresholdInPlace(target.get(), 1, true), ORV_StatusOk);
    EXPECT_EQ(target->data, nullptr);
    EXPECT_EQ(ORVchangeDataFormat(target.get(), ORV_DataFormatUInt16), ORV_StatusOk);
    EXPECT_EQ(target->dataLen, 0u);
}

// Null pointers, differing sizes and short buffers give InvalidParameter; a format the operation
// does not handle gives NotSupported. Functions that return a new channel must also clear the
// output pointer when they refuse.
TEST(ChannelArithmetic, RefusedInputsLeaveNoResult) {
    auto s = s32({1, 2});
    auto u = u16({1, 2});
    auto uWide = u16({1, 2, 3});
    auto f = makeChannel<float>(ORV_DataFormatFloat32, 2, 1, {1.0f, 2.0f});
    // Channels whose buffers are shorter than xRes * yRes elements.
    auto sShort = makeChannel<int32_t>(ORV_DataFormatSInt32, 2, 2, {1, 2});
    auto uShort = makeChannel<uint16_t>(ORV_DataFormatUInt16, 2, 2, {1, 2});

    const ORV_Status invalid = ORV_StatusInvalidParameter, unsupported = ORV_StatusNotSupported;
    EXPECT_EQ(ORVaddChannelInPlace(nullptr, u.get()), invalid);
    EXPECT_EQ(ORVaddChannelInPlace(s.get(), nullptr), invalid);
    EXPECT_EQ(ORVaddChannelInPlace(s.get(), uWide.get()), invalid);
    // Adding takes an SInt32 target and a UInt16 source. Two channels of equal size but the same
    // format are refused, whichever of the two formats it is.
    EXPECT_EQ(ORVaddChannelInPlace(u.get(), u.get()), unsupported);
    EXPECT_EQ(ORVaddChannelInPlace(s.get(), s.get()), unsupported);
    EXPECT_EQ(ORVsubtChannelInPlace(f.get(), u.get()), unsupported);
    // Both are 2 x 2, so the sizes agree and only the length can refuse them: two elements where
    // four are needed.
    EXPECT_EQ(ORVsubtChannelInPlace(sShort.get(), uShort.get()), invalid);
    EXPECT_EQ(ORVthresholdInPlace(nullptr, 1, false), invalid);
    EXPECT_EQ(ORVthresholdInPlace(f.get(), 1, false), unsupported);
    EXPECT_EQ(ORVthresholdInPlace(uShort.get(), 1, false), invalid);
    EXPECT_EQ(ORVchangeDataFormat(nullptr, ORV_DataFormatUInt16), invalid);
    EXPECT_EQ(ORVchangeDataFormat(s.get(), ORV_DataFormatFloat32), unsupported);
    EXPECT_EQ(ORVchangeDataFormat(sShort.get(), ORV_DataFormatUInt16), invalid);
    // The refused calls above that were given this channel left its values alone.
    EXPECT_EQ(values<int32_t>(s.get()), (std::vector<int32_t>{1, 2}));

    // Only compared, never dereferenced. It is put back before the calls whose output is checked,
    // since a null left by the previous call would let a function pass that never touches the
    // pointer.
    ORV_Channel *sentinel = reinterpret_cast<ORV_Channel *>(1);
    ORV_Channel *out = sentinel;
    EXPECT_EQ(ORVsubtChannel(u.get(), u.get(), &out), unsupported);
    EXPECT_EQ(out, nullptr);
    out = sentinel;
    EXPECT_EQ(ORVsubtChannel(s.get(), uWide.get(), &out), invalid);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ORVsubtChannel(s.get(), u.get(), nullptr), invalid);
    out = sentinel;
    // A zero divisor is refused before any element is divided; integer division by zero would be
    // undefined.
    EXPECT_EQ(ORVdivideChannelByNumber(s.get(), 0, &out), invalid);
    EXPECT_EQ(out, nullptr);
    out = sentinel;
    EXPECT_EQ(ORVdivideChannelByNumber(f.get(), 2, &out), unsupported);
    EXPECT_EQ(out, nullptr);
    out = sentinel;
    EXPECT_EQ(ORVdivideChannelByNumber(sShort.get(), 2, &out), invalid);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ORVdivideChannelByNumber(nullptr, 2, &out), invalid);
}

TEST(ColorToBw, GrayFromRgb24AndRgb565) {
    // White, black, pure red, green, blue and a mid gray.
    auto rgb = makeChannel<uint8_t>(ORV_DataFormatRgb24, 3, 2,
                                    {255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128});
    // makeChannel labels channels as distance. Setting another id makes the later check prove that
    // the id is copied from the input.
    rgb->id = ORV_ChannelIdColor;
    ORV_Channel *raw = nullptr;
    ASSERT_EQ(ORVcolorToBw(rgb.get(), &raw), ORV_StatusOk);
    ChannelPtr gray(raw);
    EXPECT_EQ(gray->dataFormat, ORV_DataFormatUInt8);
    EXPECT_EQ(gray->id, ORV_ChannelIdColor);
    EXPECT_EQ(gray->xRes, 3);
    EXPECT_EQ(gray->yRes, 2);
    // 0.299 * 255 = 76.2, 0.587 * 255 = 149.7, 0.114 * 255 = 29.1
    EXPECT_EQ(values<uint8_t>(gray.get()), (std::vector<uint8_t>{255, 0, 76, 150, 29, 128}));

    // White, red, green and blue again, with 5, 6 and 5 bits per color. The fields must be
    // stretched to the full 0 to 255 range: red 31 merely shifted to 248 would give 74 instead of
    // 76.
    auto rgb565 = makeChannel<uint16_t>(ORV_DataFormatRgb565, 4, 1, {0xFFFF, 0xF800, 0x07E0, 0x001F});
    ASSERT_EQ(ORVcolorToBw(rgb565.get(), &raw), ORV_StatusOk);
    ChannelPtr gray565(raw);
    // One byte per pixel, half of what the 16-bit input used.
    EXPECT_EQ(gray565->dataLen, 4u);
    EXPECT_EQ(values<uint8_t>(gray565.get()), (std::vector<uint8_t>{255, 76, 150, 29}));
}

TEST(ColorToBw, RefusesOtherFormatsAndShortBuffers) {
    ORV_Channel *sentinel = reinterpret_cast<ORV_Channel *>(1);
    ORV_Channel *out = sentinel;
    auto depth = u16({1, 2});
    EXPECT_EQ(ORVcolorToBw(depth.get(), &out), ORV_StatusInvalidParameter);
    EXPECT_EQ(out, nullptr);
    // Compressed data has no pixels to weigh, so a JPEG channel has to be decoded before it can be
    // converted.
    auto jpeg = makeChannel<uint8_t>(ORV_DataFormatJpeg, 2, 1, {0xFF, 0xD8});
    out = sentinel;
    EXPECT_EQ(ORVcolorToBw(jpeg.get(), &out), ORV_StatusInvalidParameter);
    EXPECT_EQ(out, nullptr);
    // Two pixels need six bytes and only five are given.
    auto shortRgb = makeChannel<uint8_t>(ORV_DataFormatRgb24, 2, 1, {1, 2, 3, 4, 5});
    EXPECT_EQ(ORVcolorToBw(shortRgb.get(), &out), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVcolorToBw(nullptr, &out), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVcolorToBw(shortRgb.get(), nullptr), ORV_StatusInvalidParameter);
}

} // namespace
