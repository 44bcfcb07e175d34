// ORVundistortApply on a handle with a fake flash: where the parameters come
// from, the per-resolution cache (also of "none"), the formats that are
// corrected, the buffer exchange and the enable switch.
#include "lens_fakes.h"

#include "lens/undistort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace lenstest;

namespace {

// Checks what ORVundistortApply does to a frame by comparing the color channel with an image
// remapped here through a table built from the same parameters. A test fills or fails a FakeFlash,
// opens a FakeHandle on it and sends TestFrames through the handle; the read counters of the flash
// then tell whether a cached result was used. The handle carries state from one frame to the next:
// the cache per resolution, the enable switch and a spare buffer that is exchanged with the
// frame's own. The order of frames within a test therefore matters, and source bytes have to be
// copied before the call.
constexpr uint16_t kW = 64, kH = 48;
const float kPinhole[4] = {50.0f, 50.0f, 31.5f, 23.5f};
// Indexes 0 and 1 are k1 and k2, index 6 is p1. colorModel() copies just these three, so a nonzero
// value in another slot would reach the flash record but not the expected image.
const float kDist[8] = {-0.25f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 0.001f, 0.0f};

// A frame with an amplitude channel and a color channel of the given kind.
struct TestFrame {
    ORV_Frame *frame = nullptr;
    // The frame takes over both buffers, and ORVfreeFrame releases them together with it.
    // Amplitude is inserted first, which makes it channel 0 and color channel 1, as color() relies
    // on. Frames with the same size, format and seed hold the same color bytes.
    explicit TestFrame(ORV_DataFormat format, uint16_t w = kW, uint16_t h = kH, unsigned seed = 1) {
        frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
        const uint32_t amplitudeLen = uint32_t{w} * h * 2;
        auto *amplitude = static_cast<uint8_t *>(std::calloc(amplitudeLen, 1));
        EXPECT_EQ(ORVinsertChannelDataIntoFrame(frame, ORV_ChannelIdAmplitude, w, h, ORV_DataFormatUInt16,
                                                ORV_UnitUnitLess, 0, 0, amplitude, amplitudeLen),
                  ORV_StatusOk);
        // The low four bits of the format serve as bytes per pixel: 3 for RGB24 gives 64 * 48 * 3
        // = 9216 bytes. A JPEG has no fixed size per pixel, so an arbitrary length will do; the
        // noise in it is not decoded here.
        const uint32_t colorLen = format == ORV_DataFormatJpeg ? 999 : uint32_t{w} * h * (format & 0xF);
        auto *color = static_cast<uint8_t *>(std::malloc(colorLen));
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < colorLen; ++i) color[i] = uint8_t(rng());
        EXPECT_EQ(ORVinsertChannelDataIntoFrame(frame, ORV_ChannelIdColor, w, h, format, ORV_UnitUnitLess, 0, 0,
                                                color, colorLen),
                  ORV_StatusOk);
    }
    ~TestFrame() { ORVfreeFrame(&frame); }
    ORV_Channel &color() { return *frame->channels[1]; }
    // Returns a copy, so bytes taken before ORVundistortApply remain usable after the channel has
    // been given another buffer.
    std::vector<uint8_t> colorBytes() { return {color().data, color().data + color().dataLen}; }
};

// What the corrected color channel must hold: the table's remap over the
// previous contents of the destination.
std::vector<uint8_t> expectedRgb24(const ORV_IntrinsicData &d, const std::vector<uint8_t> &src,
                                   const std::vector<uint8_t> &previous) {
    std::vector<uint16_t> table(size_t{d.xRes} * d.yRes * 2);
    initUndistortRectifyMapPh(&d, table.data());
    // A table entry outside the image writes nothing, so its pixel keeps what the destination held
    // before. The caller has to pass those real contents, or the comparison fails at the holes.
    std::vector<uint8_t> dst = previous;
    cvRemapRgb24(src.data(), dst.data(), d.xRes, d.yRes, table.data());
    return dst;
}

// The parameters that both kinds of flash record must lead to. Coefficients not set here stay zero
// through the braces, in line with the zeros in kDist.
ORV_IntrinsicData colorModel() {
    ORV_IntrinsicData d{};
    d.xRes = kW, d.yRes = kH;
    d.fx = kPinhole[0], d.fy = kPinhole[1], d.cx = kPinhole[2], d.cy = kPinhole[3];
    d.k1 = kDist[0], d.k2 = kDist[1], d.p1 = kDist[6];
    return d;
}

// The argument 0x02 has bit 1 set, which goes with the set at index 1 filled in below; the
// fallback test pairs 0x01 with index 0 in the same way.
Bytes modelWithColorSet() {
    Bytes r = geomRecord(0x02);
    putSet(r, 1, kW, kH, kPinhole, kDist);
    return r;
}

TEST(Undistort, GeometricModelSetCorrectsRgb24AndIsReadOnce) {
    FakeFlash flash;
    flash.records[ORV_FlashTargetGeomModel] = modelWithColorSet();
    FakeHandle handle(flash);

    TestFrame first(ORV_DataFormatRgb24);
    const auto src = first.colorBytes();
    // Remembered because the exchange turns this buffer into the handle's spare, where the second
    // frame's result is expected.
    uint8_t *const firstData = first.color().data;
    ASSERT_EQ(ORVundistortApply(handle.get(), first.frame), ORV_StatusOk);
    // A fresh spare buffer starts zeroed.
    EXPECT_EQ(first.colorBytes(), expectedRgb24(colorModel(), src, std::vector<uint8_t>(src.size(), 0)));
    EXPECT_EQ(first.frame->channels[0]->data[0], 0) << "other channels are left alone";
    EXPECT_EQ(flash.reads[ORV_FlashTargetGeomModel], 1);
    // The geometric model had a set for 64 x 48, so the fallback record must not be read at all.
    EXPECT_EQ(flash.reads[ORV_FlashTargetIntrinsicColor], 0);

    // The next frame is remapped into the previous frame's old buffer.
    TestFrame second(ORV_DataFormatRgb24, kW, kH, 2);
    const auto src2 = second.colorBytes();
    ASSERT_EQ(ORVundistortApply(handle.get(), second.frame), ORV_StatusOk);
    EXPECT_EQ(second.color().data, firstData);
    // The reused buffer is not cleared: its holes still show the first frame's uncorrected pixels,
    // so src is the previous content here, not zeros.
    EXPECT_EQ(second.colorBytes(), expectedRgb24(colorModel(), src2, src));
    EXPECT_EQ(flash.totalReads(), 1) << "the table is cached";
}

TEST(Undistort, ColorIntrinsicsRecordIsTheFallback) {
    FakeFlash flash;
    Bytes other = geomRecord(0x01); // only a set for another resolution
    putSet(other, 0, 160, 120, kPinhole, kDist);
    flash.records[ORV_FlashTargetGeomModel] = other;
    // This record has p1 at index 7 of nine values, while kDist has it at index 6 of eight. The
    // values are reordered so that the result is again colorModel().
    const float v[9] = {kPinhole[0], kPinhole[1], kPinhole[2], kPinhole[3], kDist[0], kDist[1], 0.0f, kDist[6], 0.0f};
    flash.records[ORV_FlashTargetIntrinsicColor] = metrilusRecord(kW, kH, v);
    FakeHandle handle(flash);

    TestFrame f(ORV_DataFormatRgb24);
    const auto src = f.colorBytes();
    ASSERT_EQ(ORVundistortApply(handle.get(), f.frame), ORV_StatusOk);
    EXPECT_EQ(f.colorBytes(), expectedRgb24(colorModel(), src, std::vector<uint8_t>(src.size(), 0)));
    EXPECT_EQ(flash.reads[ORV_FlashTargetGeomModel], 1);
    EXPECT_EQ(flash.reads[ORV_FlashTargetIntrinsicColor], 1);
}

// A lookup that finds nothing must be remembered as well, or each frame of such a resolution would
// cost two flash reads.
TEST(Undistort, ResolutionWithoutParametersIsCachedAsNone) {
    FakeFlash flash;
    flash.records[ORV_FlashTargetGeomModel] = modelWithColorSet();
    FakeHandle handle(flash);

    for (int i = 0; i < 3; ++i) {
        TestFrame f(ORV_DataFormatRgb24, 32, 24, i);
        const auto before = f.colorBytes();
        ASSERT_EQ(ORVundistortApply(handle.get(), f.frame), ORV_StatusOk);
        EXPECT_EQ(f.colorBytes(), before);
    }
    // Both records were looked at once, for the first frame only.
    EXPECT_EQ(flash.reads[ORV_FlashTargetGeomModel], 1);
    EXPECT_EQ(flash.reads[ORV_FlashTargetIntrinsicColor], 1);

    // Another resolution has a cache entry of its own.
    TestFrame f(ORV_DataFormatRgb24);
    const auto before = f.colorBytes();
    ASSERT_EQ(ORVundistortApply(handle.get(), f.frame), ORV_StatusOk);
    EXPECT_NE(f.colorBytes(), before);
    // The outcome is cached per resolution, not the record itself, so the new size reads the
    // geometric model a second time.
    EXPECT_EQ(flash.reads[ORV_FlashTargetGeomModel], 2);
}

TEST(Undistort, FormatsAndChannels) {
    FakeFlash flash;
    flash.records[ORV_FlashTargetGeomModel] = modelWithColorSet();
    FakeHandle handle(flash);

    // JPEG passes unchanged even with a table for its resolution.
    TestFrame jpeg(ORV_DataFormatJpeg);
    const auto jpegBytes = jpeg.colorBytes();
    ASSERT_EQ(ORVundistortApply(handle.get(), jpeg.frame), ORV_StatusOk);
    EXPECT_EQ(jpeg.colorBytes(), jpegBytes);

    TestFrame rgb565(ORV_DataFormatRgb565);
    const auto src = rgb565.colorBytes();
    ASSERT_EQ(ORVundistortApply(handle.get(), rgb565.frame), ORV_StatusOk);
    // Zeros are the right starting content because no frame has been corrected through this handle
    // yet: the JPEG passed without an exchange, so the spare buffer is fresh.
    std::vector<uint16_t> table(size_t{kW} * kH * 2), expected(size_t{kW} * kH, 0);
    const ORV_IntrinsicData d = colorModel();
    initUndistortRectifyMapPh(&d, table.data());
    cvRemapRgb565(reinterpret_cast<const uint16_t *>(src.data()), expected.data(), kW, kH, table.data());
    EXPECT_EQ(0, std::memcmp(rgb565.color().data, expected.data(), src.size()));

    // A color channel shorter than its resolution is left as it is.
    TestFrame cut(ORV_DataFormatRgb24);
    // One RGB24 pixel less, 9213 bytes instead of 9216. Only the recorded length shrinks, the
    // buffer keeps its size.
    cut.color().dataLen -= 3;
    const auto cutBytes = cut.colorBytes();
    ASSERT_EQ(ORVundistortApply(handle.get(), cut.frame), ORV_StatusOk);
    EXPECT_EQ(cut.colorBytes(), cutBytes);

    // Frames without a color channel, and without channels at all.
    ORV_Frame empty{};
    EXPECT_EQ(ORVundistortApply(handle.get(), &empty), ORV_StatusOk);
    // The single read covers the whole test: the RGB565 and the shortened RGB24 frame share one
    // resolution, and the other frames add no read.
    EXPECT_EQ(flash.totalReads(), 1);
}

TEST(Undistort, EnableSwitchAndArguments) {
    FakeFlash flash;
    flash.records[ORV_FlashTargetGeomModel] = modelWithColorSet();
    FakeHandle handle(flash);
    ORV_WrapperInst *h = handle.get();

    // The switch is set directly in the instance. While it is 0 the flash must stay untouched, so
    // the first lookup is put off until a frame arrives with the switch on.
    h->undistortInst->enabled = 0;
    TestFrame off(ORV_DataFormatRgb24);
    const auto before = off.colorBytes();
    EXPECT_EQ(ORVundistortApply(h, off.frame), ORV_StatusOk);
    EXPECT_EQ(off.colorBytes(), before);
    EXPECT_EQ(flash.totalReads(), 0);
    EXPECT_EQ(ORVundistortApply(h, nullptr), ORV_StatusOk) << "switched off: nothing is looked at";

    h->undistortInst->enabled = 1;
    // The same null frame that was accepted a moment ago is now an error, because the switch is
    // tested before the frame argument.
    EXPECT_EQ(ORVundistortApply(h, nullptr), ORV_StatusInvalidParameter);
    TestFrame on(ORV_DataFormatRgb24);
    ASSERT_EQ(ORVundistortApply(h, on.frame), ORV_StatusOk);
    h->undistortInst->enabled = 0;
    h->undistortInst->enabled = 1;
    TestFrame again(ORV_DataFormatRgb24);
    ASSERT_EQ(ORVundistortApply(h, again.frame), ORV_StatusOk);
    EXPECT_EQ(flash.totalReads(), 1) << "switching back on uses the cached table";

    EXPECT_EQ(ORVundistortApply(nullptr, on.frame), ORV_StatusInvalidParameter);
    ASSERT_EQ(ORVundistortClose(h), ORV_StatusOk);
    // The frame is valid here, so the error comes from the closed instance. Closing twice is
    // reported too, not silently accepted.
    EXPECT_EQ(ORVundistortApply(h, on.frame), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVundistortClose(h), ORV_StatusInvalidParameter);
}

TEST(Undistort, FlashFailuresLeaveFramesUnchanged) {
    FakeFlash flash;
    // The time-out must not reach the caller: the frame passes uncorrected with an OK status.
    // Without caching, the two frames would cost four reads instead of two.
    flash.failure = ORV_StatusTimeOut;
    FakeHandle handle(flash);
    for (int i = 0; i < 2; ++i) {
        TestFrame f(ORV_DataFormatRgb24);
        const auto before = f.colorBytes();
        EXPECT_EQ(ORVundistortApply(handle.get(), f.frame), ORV_StatusOk);
        EXPECT_EQ(f.colorBytes(), before);
    }
    EXPECT_EQ(flash.totalReads(), 2) << "one read of each record, then the cached none";
}

} // namespace
