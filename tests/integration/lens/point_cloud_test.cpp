// Points computed from the distances of a simulated camera with its lens
// parameters from flash agree with the X/Y/Z the camera computes itself
// (image mode 9 sends both).
#include "eth_fixture.h"

#include <velmarix/pointcloud.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace ethtest;

namespace {

int16_t s16(const uint8_t *p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

TEST(PointCloudFromCamera, MatchesTheCamerasCoordinates) {
    velmarix::sim::EthCameraOptions o;
    const uint16_t dataPort = looptest::freeUdpPort();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    o.imageMode = 9;  // distance and X, Y, Z
    Camera camera(o);
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.verbosity = 1;
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk);

    ORV_IntrinsicData sets[2];
    uint32_t setLen = 2;
    ASSERT_EQ(ORVgetLensParameters(opened.handle, sets, &setLen, nullptr, nullptr), ORV_StatusOk);
    // The simulator renders its scene through the lens its record describes,
    // distortion included.
    const ORV_IntrinsicData depthLens = sets[0];
    ASSERT_EQ(depthLens.xRes, o.width);
    ASSERT_NE(depthLens.k1, 0.0f);

    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(opened.handle, &frame, 5000), ORV_StatusOk);
    uint8_t *dist = nullptr, *cx = nullptr, *cy = nullptr, *cz = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t w = 0, h = 0;
    ASSERT_EQ(ORVgetDistances(frame, &dist, &format, &unit, &w, &h), ORV_StatusOk);
    ASSERT_EQ(ORVgetXYZcoordinates(frame, &cx, &cy, &cz, &format, &unit, &w, &h), ORV_StatusOk);
    ASSERT_EQ(format, ORV_DataFormatSInt16);

    ORV_Channel *distance = nullptr;
    for (uint8_t i = 0; i < frame->channelsLen; ++i)
        if (frame->channels[i]->id == ORV_ChannelIdDistance) distance = frame->channels[i];
    ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
    ASSERT_EQ(ORVdistancesToXYZ(distance, &depthLens, &x, &y, &z), ORV_StatusOk);

    size_t compared = 0;
    double worst = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        if (u16(dist + 2 * i) == 0) continue;
        float px, py, pz;
        std::memcpy(&px, x->data + 4 * i, 4);
        std::memcpy(&py, y->data + 4 * i, 4);
        std::memcpy(&pz, z->data + 4 * i, 4);
        // The camera rounds distances and coordinates to whole millimetres.
        worst = std::max({worst, std::fabs(double(px) - s16(cx + 2 * i)), std::fabs(double(py) - s16(cy + 2 * i)),
                          std::fabs(double(pz) - s16(cz + 2 * i))});
        ++compared;
    }
    EXPECT_GT(compared, size_t(w) * h / 2);
    EXPECT_LT(worst, 2.5) << "largest difference in mm";
    ORVfreeChannel(&x);
    ORVfreeChannel(&y);
    ORVfreeChannel(&z);
    ORVfreeFrame(&frame);
}

} // namespace
