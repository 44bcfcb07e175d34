// Lens records read from the simulated camera's flash, and undistortion of
// color channels on an open handle: called directly, and on the frame thread.
#include "flash_fixture.h"

#include <cstdlib>
#include <cstring>

using namespace flashtest;
using velmarix::sim::EthCamera;

namespace {

// Runs once per control transport, so the parameters must come back the same over UDP and TCP. The
// expected values come from the simulator's own options and its depthToColor(), with the doubles
// narrowed to float before the comparison.
TEST(LensFromDevice, GeometricModelAndColorIntrinsics) {
    for (Control control : {Control::Udp, Control::Tcp}) {
        Device d(cameraOptions(control));
        const auto &o = d.cam.options();
        ORV_IntrinsicData sets[2];
        ORV_ExtrinsicData transforms[2];
        // Both lengths go in as the capacity of the arrays above. Set 0 is checked against the
        // depth resolution and set 1 against the color resolution.
        uint32_t setLen = 2, transformLen = 2;
        ASSERT_EQ(ORVgetLensParameters(d.handle, sets, &setLen, transforms, &transformLen), ORV_StatusOk);
        EXPECT_EQ(sets[0].xRes, o.width);
        EXPECT_EQ(sets[0].yRes, o.height);
        EXPECT_EQ(sets[1].xRes, o.colorWidth);
        EXPECT_EQ(sets[1].yRes, o.colorHeight);
        EXPECT_EQ(sets[1].tag, 0x0C01);
        EXPECT_FLOAT_EQ(sets[1].k1, -0.081f);
        const EthCamera::DepthToColor truth = EthCamera::depthToColor();
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(transforms[0].translation[i], float(truth.translation[i]));
        for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(transforms[0].rotation[i], float(truth.rotation[i]));

        ORV_IntrinsicData color;
        // Reads the color intrinsics a second way. fx is compared for exact equality with set 1,
        // so both routes must yield the same float, not merely a close one.
        ASSERT_EQ(ORVreadMetrilusFromFlash(d.handle, &color), ORV_StatusOk);
        EXPECT_EQ(color.xRes, o.colorWidth);
        EXPECT_EQ(color.fx, sets[1].fx);
        EXPECT_FLOAT_EQ(color.p2, -0.0003f);
    }
}

// The camera starts without lens records, then receives damaged ones while the handle stays open.
// The changed status codes show that each call looks at the flash again instead of repeating its
// earlier failure.
TEST(LensFromDevice, MissingAndDamagedRecords) {
    auto options = cameraOptions(Control::Udp);
    options.lensRecords = false;
    Device d(options);
    ORV_IntrinsicData **sets = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(ORVreadGeomModelFromFlash(d.handle, &sets, &count, nullptr, nullptr), ORV_StatusIllegalOperation);
    ORV_IntrinsicData color;
    EXPECT_EQ(ORVreadMetrilusFromFlash(d.handle, &color), ORV_StatusNotSupported);
    EXPECT_EQ(Events::get().countPrefix("ORVopen Eth: No intrinsic lens parameters for color sensor found"), 1u);

    // One surplus byte at the end is enough for the geometric model to be refused.
    Bytes model = EthCamera::geometricLensModel(d.cam.options());
    model.push_back(0);
    d.cam.setFlashContent(24, model);
    EXPECT_EQ(ORVreadGeomModelFromFlash(d.handle, &sets, &count, nullptr, nullptr), -32757);
    Bytes record = EthCamera::colorIntrinsicRecord(d.cam.options());
    // Cuts the color record to 43 bytes, which must give a status different from that of an absent
    // record, and an event of its own.
    record.resize(43);
    d.cam.setFlashContent(42, record);
    EXPECT_EQ(ORVreadMetrilusFromFlash(d.handle, &color), ORV_StatusInvalidParameter);
    EXPECT_EQ(Events::get().countPrefix("ORVopen Eth: Intrinsic data is too short"), 1u);
}

// A frame with one Rgb24 color channel of random pixels.
ORV_Frame *colorFrame(uint16_t w, uint16_t h, Bytes *pixels) {
    // Zeroed memory gives the insert below a frame with no channels. The pixel block is not freed
    // here, and callers release only the frame; *pixels stays a separate copy to compare with
    // after the frame is changed in place.
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    *pixels = content(size_t{w} * h * 3, 4);
    auto *data = static_cast<uint8_t *>(std::malloc(pixels->size()));
    std::memcpy(data, pixels->data(), pixels->size());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a pointer.
    EXPECT_EQ(ORVinsertChannelDataIntoFrame(frame, ORV_ChannelIdColor, w, h, ORV_DataFormatRgb24, ORV_UnitUnitLess,
                                            0, 0, data, uint32_t(pixels->size())),
              ORV_StatusOk);
    return frame;
}

// Checks the in-place correction against a map and remap computed here from the same color
// intrinsics, then checks that repeated calls cause no further control requests.
TEST(LensFromDevice, UndistortionUsesTheDevicesColorModelOnce) {
    Device d(cameraOptions(Control::Udp));
    const auto &o = d.cam.options();
    ORV_IntrinsicData sets[2];
    uint32_t setLen = 2;
    ASSERT_EQ(ORVgetLensParameters(d.handle, sets, &setLen, nullptr, nullptr), ORV_StatusOk);

    Bytes src;
    ORV_Frame *frame = colorFrame(o.colorWidth, o.colorHeight, &src);
    ASSERT_EQ(ORVundistortApply(d.handle, frame), ORV_StatusOk);
    // The map takes two 16-bit entries per pixel, so a 320 x 240 image would need 153600 of them.
    std::vector<uint16_t> table(size_t{o.colorWidth} * o.colorHeight * 2);
    ASSERT_EQ(initUndistortRectifyMapPh(&sets[1], table.data()), ORV_StatusOk);
    // Starts at zero, so a byte the remap leaves unwritten is expected to be 0 in the frame as
    // well.
    Bytes expected(src.size(), 0);
    cvRemapRgb24(src.data(), expected.data(), o.colorWidth, o.colorHeight, table.data());
    EXPECT_EQ(0, std::memcmp(frame->channels[0]->data, expected.data(), expected.size()));
    ORVfreeFrame(&frame);

    // Later frames of known resolutions need no request: neither for the
    // table nor for a resolution the device has no parameters for.
    frame = colorFrame(100, 50, &src);
    // A 100 x 50 image matches no lens set: the call still returns Ok and must leave the pixels as
    // they were. It runs before the count is taken, so a first lookup for this size may cost
    // requests.
    ASSERT_EQ(ORVundistortApply(d.handle, frame), ORV_StatusOk);
    EXPECT_EQ(0, std::memcmp(frame->channels[0]->data, src.data(), src.size()));
    ORVfreeFrame(&frame);
    // Keep-alives are subtracted because they are not caused by the calls under test.
    const uint64_t requests = d.cam.counters().requests - d.cam.counters().keepAlives;
    // The cast gives both list elements one type, without which the loop's initializer list would
    // not compile.
    for (uint16_t w : {o.colorWidth, uint16_t(100)}) {
        frame = colorFrame(w, w == 100 ? 50 : o.colorHeight, &src);
        ASSERT_EQ(ORVundistortApply(d.handle, frame), ORV_StatusOk);
        ORVfreeFrame(&frame);
    }
    EXPECT_EQ(d.cam.counters().requests - d.cam.counters().keepAlives, requests);
}

TEST(LensFromDevice, FrameThreadDeliversCorrectedColorFrames) {
    // The port is picked first because the camera must send to it and the device must listen on
    // it.
    const uint16_t dataPort = freeUdpPort();
    auto options = cameraOptions(Control::Udp);
    options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    options.frameRate = 25;
    options.imageMode = 5; // X, Y, Z and an Rgb565 color image
    options.colorWidth = 320;
    options.colorHeight = 240;
    Device d(options, dataPort);
    for (int i = 0; i < 3; ++i) {
        ORV_Frame *frame = nullptr;
        // At 25 frames per second a frame is due every 40 ms, so 5000 ms leaves room for about 125
        // of them.
        ASSERT_EQ(ORVgetFrame(d.handle, &frame, 5000), ORV_StatusOk);
        uint8_t *data = nullptr;
        ORV_DataFormat format = 0;
        ORV_Unit unit = 0;
        uint16_t w = 0, h = 0;
        ASSERT_EQ(ORVgetColors(frame, &data, &format, &unit, &w, &h), ORV_StatusOk);
        EXPECT_EQ(format, ORV_DataFormatRgb565);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        // Switches the correction off in mid-stream. The last pass then expects a frame of
        // unchanged format and size; pixel values are not compared in this test.
        if (i == 1) {
            EXPECT_EQ(ORVsetLibParam(d.handle, ORV_LibParamUndistortEnabled, 0.0f), ORV_StatusOk);
        }
        ORVfreeFrame(&frame);
    }
}

} // namespace
