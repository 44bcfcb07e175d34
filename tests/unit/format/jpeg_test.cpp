// JPEG color channels: decoding on and off, and damaged images.
#include "block_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

using namespace decode_test;

namespace {

// Sizes that are no multiple of the JPEG blocks: the last row and column end
// inside a block.
constexpr int kW = 13, kH = 7;
// The order is red, green, blue, the order JCS_RGB input and the decoded pixels share, so one
// index serves for filling rows and for checking them.
constexpr uint8_t kColor[3] = {200, 100, 50};

// A small JPEG of one color, made with libjpeg's compressor.
std::vector<uint8_t> encodeJpeg(int width, int height) {
    constexpr int components = 3;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager must be in place before jpeg_create_compress, which can already report
    // errors through it. The standard one ends the process on a fatal error.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // A null pointer and a zero length make jpeg_mem_dest allocate the buffer itself and replace
    // it with a larger one as the image grows.
    unsigned char *out = nullptr;
    unsigned long outLen = 0;
    jpeg_mem_dest(&cinfo, &out, &outLen);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. They also reset the
    // quantization tables, so the quality has to follow them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width * components));
    // With x % 3 picking the component, this single row repeats 200, 100, 50 and serves for every
    // scanline.
    for (int x = 0; x < width * components; ++x) row[static_cast<size_t>(x)] = kColor[x % components];
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    // Finishing flushes the last data and stores the final address and size in out and outLen, so
    // the copy below has to wait for it.
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> jpeg(out, out + outLen);
    jpeg_destroy_compress(&cinfo);
    // Destroying the compressor does not release the memory destination's buffer. It came from
    // malloc and belongs to the caller.
    std::free(out);
    return jpeg;
}

// JPEG is lossy, so each component may be off by 4. A failed ASSERT leaves only this helper, at
// the first wrong component, and the calling test goes on.
void expectColor(const uint8_t *rgb, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(rgb[3 * i + c], kColor[c], 4) << "pixel " << i;
}

// A color-only block (mode 22) carrying `jpeg` as its color data.
BlockBuilder colorBlock(const std::vector<uint8_t> &jpeg, uint16_t marker = 0xCC32) {
    BlockBuilder b;
    b.mode(22, 1);
    b.marker = marker;
    b.colorFormatCode = 2;
    // The announced size stays 13 x 7 whatever size the JPEG itself has, which lets a test pass an
    // image that does not fit its channel.
    b.colorWidth = kW;
    b.colorHeight = kH;
    b.colorDataLen = static_cast<uint32_t>(jpeg.size());
    b.bytes(jpeg);
    return b;
}

TEST(JpegDecode, DecodesRowsOfRgbPixels) {
    std::vector<uint8_t> jpeg = encodeJpeg(kW, kH);
    // The buffer holds exactly 13 * 7 * 3 = 273 bytes, so this also shows that rows are packed
    // without padding.
    std::vector<uint8_t> rgb(kW * kH * 3, 0);
    ASSERT_EQ(ORVdecodeJpgToRgb24(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), rgb.data(),
                                  static_cast<uint32_t>(rgb.size())),
              ORV_StatusOk);
    expectColor(rgb.data(), kW * kH);
}

TEST(JpegDecode, BadInputReturnsAStatus) {
    std::vector<uint8_t> jpeg = encodeJpeg(kW, kH);
    // Rows take 39 bytes. With 272 of the 273 bytes, six rows (234) fit and the seventh finds only
    // 38.
    std::vector<uint8_t> rgb(kW * kH * 3);
    const auto len = static_cast<uint32_t>(jpeg.size());
    // The output length of 10 is too small as well, yet the null pointer decides the status:
    // InvalidParameter, not RuntimeError.
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, nullptr, len, rgb.data(), 10), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, jpeg.data(), len, nullptr, 10), ORV_StatusInvalidParameter);
    // One byte too small for the last row.
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, jpeg.data(), len, rgb.data(), static_cast<uint32_t>(rgb.size() - 1)),
              ORV_StatusRuntimeError);
    // An empty input behind a valid pointer counts as a decoding failure, not as a bad parameter.
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, jpeg.data(), 0, rgb.data(), static_cast<uint32_t>(rgb.size())),
              ORV_StatusRuntimeError);
    // Cut inside the header; then not a JPEG at all.
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, jpeg.data(), 20, rgb.data(), static_cast<uint32_t>(rgb.size())),
              ORV_StatusRuntimeError);
    std::vector<uint8_t> noise(200);
    // The noise starts with 11, 48, while a JPEG must start with 0xFF, 0xD8.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, noise.data(), 200, rgb.data(), static_cast<uint32_t>(rgb.size())),
              ORV_StatusRuntimeError);
    // A frame header declaring an empty image: a fatal error inside the decoder.
    std::vector<uint8_t> empty = jpeg;
    // The bound keeps the writes at i + 7 and i + 8 inside the vector. Were no marker found, the
    // image would stay valid and the expectation below would fail.
    for (size_t i = 0; i + 8 < empty.size(); ++i) {
        if (empty[i] == 0xFF && empty[i + 1] == 0xC0) { // start of frame: height at +5, width at +7
            empty[i + 7] = 0;
            empty[i + 8] = 0;
            break;
        }
    }
    EXPECT_EQ(ORVdecodeJpgToRgb24(nullptr, empty.data(), len, rgb.data(), static_cast<uint32_t>(rgb.size())),
              ORV_StatusRuntimeError);
}

TEST(JpegChannel, SwitchOnDecodesToRgb24) {
    std::vector<uint8_t> jpeg = encodeJpeg(kW, kH);
    TestHandle h(/*jpeg=*/true);
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), colorBlock(jpeg).build(), f), ORV_StatusOk);
    const ORV_Channel &c = f.channel(0);
    EXPECT_EQ(c.id, ORV_ChannelIdColor);
    EXPECT_EQ(c.dataFormat, ORV_DataFormatRgb24);
    ASSERT_EQ(c.dataLen, static_cast<uint32_t>(kW * kH * 3));
    expectColor(c.data, kW * kH);
    // No events means that the JPEG accounted for the whole payload, with nothing missing or left
    // over.
    EXPECT_TRUE(h.events.empty());
}

TEST(JpegChannel, SwitchOffKeepsTheJpegBytes) {
    std::vector<uint8_t> jpeg = encodeJpeg(kW, kH);
    TestHandle h(/*jpeg=*/false);
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), colorBlock(jpeg).build(), f), ORV_StatusOk);
    const ORV_Channel &c = f.channel(0);
    EXPECT_EQ(c.dataFormat, ORV_DataFormatJpeg);
    // The length is compared too, so neither padding nor a cut end would pass.
    EXPECT_EQ(std::vector<uint8_t>(c.data, c.data + c.dataLen), jpeg);
    EXPECT_EQ(c.xRes, kW);
    EXPECT_EQ(c.yRes, kH);
}

TEST(JpegChannel, DistanceThenJpegThenNothingLeft) {
    // Mode 21: the JPEG follows three channels; the block is consumed exactly.
    std::vector<uint8_t> jpeg = encodeJpeg(kW, kH);
    BlockBuilder b = colorBlock(jpeg);
    // This replaces mode 22 with its single channel, while the marker and color fields set by
    // colorBlock stay in force.
    b.mode(21, 4);
    b.width = 2;
    b.height = 1;
    // colorBlock has already put the JPEG into the payload. Left there, it would be read as the
    // distance data.
    b.payload.clear();
    // For 2 x 1 pixels the three channels take 4, 4 and 2 bytes, so the JPEG starts at payload
    // offset 10.
    b.values16({10, 11}).values16({20, 21}).bytes({30, 31}).bytes(jpeg);
    TestHandle h(true);
    FrameHolder f;
    ASSERT_EQ(parse(h.get(), b.build(), f), ORV_StatusOk);
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(values16(f.channel(1)), (std::vector<uint16_t>{20, 21}));
    EXPECT_EQ(f.channel(2).data[1], 31);
    EXPECT_EQ(f.channel(3).dataFormat, ORV_DataFormatRgb24);
    expectColor(f.channel(3).data, kW * kH);
}

TEST(JpegChannel, UndecodableImageIsDeliveredBlack) {
    std::vector<uint8_t> jpeg = encodeJpeg(kW * 2, kH); // larger than the channel
    TestHandle h(true);
    FrameHolder f;
    // The image is valid but 26 pixels wide, against 13 in the channel. The parse still succeeds,
    // so the status alone does not reveal the lost image.
    ASSERT_EQ(parse(h.get(), colorBlock(jpeg).build(), f), ORV_StatusOk);
    const ORV_Channel &c = f.channel(0);
    EXPECT_EQ(c.dataFormat, ORV_DataFormatRgb24);
    ASSERT_EQ(c.dataLen, static_cast<uint32_t>(kW * kH * 3));
    EXPECT_EQ(std::vector<uint8_t>(c.data, c.data + c.dataLen), std::vector<uint8_t>(c.dataLen, 0));
}

TEST(JpegChannel, ExtensionWithoutColorLengthCarriesNoJpeg) {
    // Marker 0x3331 has no color length: the channel consumes nothing, and
    // the JPEG bytes in the block are extra payload.
    std::vector<uint8_t> jpeg = encodeJpeg(kW, kH);
    TestHandle off(false);
    FrameHolder f;
    ASSERT_EQ(parse(off.get(), colorBlock(jpeg, 0x3331).build(), f), ORV_StatusOk);
    EXPECT_EQ(f.channel(0).dataFormat, ORV_DataFormatJpeg);
    EXPECT_EQ(f.channel(0).dataLen, 0u);
    // The unclaimed JPEG bytes are reported through events only; the parse above still returned
    // Ok.
    EXPECT_EQ(off.events.size(), 2u);

    TestHandle on(true);
    FrameHolder g;
    // With an empty payload nothing is left over, so no event is expected, and the channel still
    // has its full size, filled with zeros.
    ASSERT_EQ(parse(on.get(), colorBlock({}, 0x3331).build(), g), ORV_StatusOk);
    EXPECT_EQ(g.channel(0).dataFormat, ORV_DataFormatRgb24);
    ASSERT_EQ(g.channel(0).dataLen, static_cast<uint32_t>(kW * kH * 3));
    EXPECT_EQ(std::vector<uint8_t>(g.channel(0).data, g.channel(0).data + g.channel(0).dataLen),
              std::vector<uint8_t>(kW * kH * 3, 0));
    EXPECT_TRUE(on.events.empty());
}

TEST(JpegSwitch, InitAndClose) {
    // Zero initialization starts jpgInst as null, so a non-null pointer later must come from
    // ORVjpgInit.
    ORV_WrapperInst handle{};
    EXPECT_EQ(ORVjpgInit(nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVjpgClose(nullptr), ORV_StatusInvalidParameter);
    ASSERT_EQ(ORVjpgInit(&handle), ORV_StatusOk);
    ASSERT_NE(handle.jpgInst, nullptr);
    EXPECT_EQ(*handle.jpgInst, 1);
    EXPECT_EQ(ORVjpgClose(&handle), ORV_StatusOk);
    EXPECT_EQ(handle.jpgInst, nullptr);
}

} // namespace
