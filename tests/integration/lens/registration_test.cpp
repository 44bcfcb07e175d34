// Colour registered to the points of a simulated camera, with the lens model
// and the depth-to-colour transform from its flash: the camera renders its
// colour image through exactly that model, from the colour sensor's place
// beside the depth sensor, so every point should find the colour of its own
// surface, and wall points the colour sensor cannot see behind the sphere
// should be marked as hidden.
#include "eth_fixture.h"

#include <velmarix/registration.h>

#include <cmath>
#include <vector>

using namespace ethtest;

namespace {

int16_t s16(const uint8_t *p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

bool sphereColour(const uint8_t *rgb) { return rgb[0] > 1.4 * rgb[1] && rgb[0] > rgb[2]; }

// Where the ray from o to p first meets the sphere, as a fraction of the way
// (1: not before p); `inside` is the distance from the sphere's edge by which
// the ray passes inside it.
double firstSphereHit(const double o[3], const double p[3], const double c[3], double r, double *inside) {
    double d[3], q[3], len = 0;
    for (int i = 0; i < 3; ++i) d[i] = p[i] - o[i], q[i] = c[i] - o[i], len += d[i] * d[i];
    len = std::sqrt(len);
    for (double &v : d) v /= len;
    const double b = d[0] * q[0] + d[1] * q[1] + d[2] * q[2];
    const double qq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    *inside = r - std::sqrt(std::max(0.0, qq - b * b));
    const double disc = b * b - (qq - r * r);
    if (disc < 0) return 1;
    const double s = b - std::sqrt(disc);
    return s > 0 ? s / len : 1;
}

TEST(RegistrationWithCamera, SphereAndWallTakeTheirOwnColours) {
    velmarix::sim::EthCameraOptions o;
    const uint16_t dataPort = freeUdpPort();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    o.imageMode = 5; // X, Y, Z and an Rgb565 colour image
    Camera camera(o);
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.verbosity = 1;
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk);
    // Register with the lens's own distortion instead of the undistorted image.
    ASSERT_EQ(ORVsetLibParam(opened.handle, ORV_LibParamUndistortEnabled, 0), ORV_StatusOk);

    ORV_IntrinsicData sets[2];
    ORV_ExtrinsicData transforms[2];
    uint32_t setLen = 2, transformLen = 2;
    ASSERT_EQ(ORVgetLensParameters(opened.handle, sets, &setLen, transforms, &transformLen), ORV_StatusOk);
    ORV_Registration *reg = nullptr;
    ASSERT_EQ(ORVcreateRegistration(&sets[1], &transforms[0], ORV_RegistrationFlagNone, &reg), ORV_StatusOk);

    const velmarix::sim::EthCamera::DepthToColor m = velmarix::sim::EthCamera::depthToColor();
    const double *R = m.rotation, *T = m.translation;
    const double origin[3] = {-(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]), -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]),
                              -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2])};

    size_t sphereVisible = 0, sphereRight = 0, wall = 0, wallSphereColour = 0, hidden = 0, hiddenMarked = 0;
    ASSERT_EQ(ORVflushFrameQueue(opened.handle), ORV_StatusOk);
    for (int f = 0; f < 10; ++f) {
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(opened.handle, &frame, 5000), ORV_StatusOk);
        if (f < 2) { // frames on their way before the switch
            ORVfreeFrame(&frame);
            continue;
        }
        const ORV_Channel *ch[4] = {};
        for (uint8_t i = 0; i < frame->channelsLen; ++i) {
            const ORV_Channel *c = frame->channels[i];
            if (c->id == ORV_ChannelIdX) ch[0] = c;
            if (c->id == ORV_ChannelIdY) ch[1] = c;
            if (c->id == ORV_ChannelIdZ) ch[2] = c;
            if (c->id == ORV_ChannelIdColor) ch[3] = c;
        }
        ASSERT_TRUE(ch[0] && ch[1] && ch[2] && ch[3]);
        std::vector<ORV_RegisteredPoint> pts(size_t(ch[0]->xRes) * ch[0]->yRes);
        ASSERT_EQ(ORVregisterPoints(reg, ch[0], ch[1], ch[2], ch[3], pts.data(), uint32_t(pts.size())), ORV_StatusOk);

        double centre[3], radius;
        velmarix::sim::EthCamera::sphereAt(frame->timeStamp / 1e6, centre, &radius);
        for (size_t i = 0; i < pts.size(); ++i) {
            const double p[3] = {double(s16(ch[0]->data + 2 * i)), double(s16(ch[1]->data + 2 * i)),
                                 double(s16(ch[2]->data + 2 * i))};
            if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
            const double fromCentre = std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]);
            double inside = 0;
            const double hit = firstSphereHit(origin, p, centre, radius, &inside);
            const ORV_RegisteredPoint &q = pts[i];
            if (std::fabs(fromCentre - radius) < 5) {
                // A sphere point the colour sensor sees too (its ray meets the
                // sphere first right at the point), away from the image border.
                if (hit < 0.995 || q.view == ORV_PointViewOutside) continue;
                ++sphereVisible;
                if (q.view == ORV_PointViewSeen && sphereColour(q.rgb)) ++sphereRight;
            } else if (fromCentre > radius + 30) {
                ++wall;
                if (q.view == ORV_PointViewSeen && sphereColour(q.rgb)) ++wallSphereColour;
                // Hidden from the colour sensor, clearly (not grazing the edge).
                if (hit < 0.98 && inside > 8 && q.view != ORV_PointViewOutside) {
                    ++hidden;
                    if (q.view == ORV_PointViewOccluded) ++hiddenMarked;
                }
            }
        }
        ORVfreeFrame(&frame);
    }
    ORVfreeRegistration(&reg);
    std::printf("sphere points seen by both sensors: %zu, with the sphere's colour: %zu (%.2f%%)\n", sphereVisible,
                sphereRight, 100.0 * sphereRight / std::max<size_t>(1, sphereVisible));
    std::printf("wall points: %zu, with the sphere's colour: %zu (%.3f%%); hidden from the colour sensor: %zu, "
                "marked hidden: %zu\n",
                wall, wallSphereColour, 100.0 * wallSphereColour / std::max<size_t>(1, wall), hidden, hiddenMarked);
    ASSERT_GT(sphereVisible, 1000u);
    EXPECT_GE(sphereRight * 100, sphereVisible * 99);
    EXPECT_LE(wallSphereColour * 1000, wall * 5);
    // A thin strip beside the sphere (the sensors are 33 mm apart); how many
    // pixels it covers depends on where the sphere is in the frame taken.
    EXPECT_GE(hidden, 1u);
    // A point hidden by less than a depth pixel's width of the sphere's outline
    // lies in the sphere's last z-buffer cell or just beyond it: either way.
    EXPECT_GE(hiddenMarked * 4, hidden * 3);
}

} // namespace
