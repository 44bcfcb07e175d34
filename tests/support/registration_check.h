// Checks colour registered to the points of a simulated camera against the
// scene it renders: the camera draws its colour image through the lens model
// it keeps in flash, from the colour sensor's place beside the depth sensor,
// so every point should find the colour of its own surface, and wall points
// the colour sensor cannot see behind the sphere should be marked hidden.
// Header-only: used by tests that link the Ethernet simulator.
#pragma once

#include <velmarix/registration.h>

#include "ethcam/ethcam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testsupport {

// Counts over the frames checked.
struct RegistrationCounts {
    size_t sphereVisible = 0, sphereRight = 0; // sphere points both sensors see; with the sphere's colour
    size_t wall = 0, wallSphereColour = 0;     // wall points; with the sphere's colour
    size_t hidden = 0, hiddenMarked = 0;       // wall points hidden from the colour sensor; marked so
};

inline int16_t s16(const uint8_t *p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

inline bool sphereColour(const uint8_t *rgb) { return rgb[0] > 1.4 * rgb[1] && rgb[0] > rgb[2]; }

// Where the ray from o to p first meets the sphere, as a fraction of the way
// (1: not before p); `inside` is the distance from the sphere's edge by which
// the ray passes inside it.
inline double firstSphereHit(const double o[3], const double p[3], const double c[3], double r, double *inside) {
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

// Adds one frame (X, Y, Z as SInt16 millimetres) and its registered points to
// the counts.
inline void countRegistration(const ORV_Frame &frame, const ORV_Channel *const xyz[3], const ORV_RegisteredPoint *pts,
                              RegistrationCounts &n) {
    // The colour sensor's place in the depth sensor's coordinates.
    const velmarix::sim::EthCamera::DepthToColor m = velmarix::sim::EthCamera::depthToColor();
    const double *R = m.rotation, *T = m.translation;
    const double origin[3] = {-(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]), -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]),
                              -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2])};
    double centre[3], radius;
    velmarix::sim::EthCamera::sphereAt(frame.timeStamp / 1e6, centre, &radius);
    const size_t count = size_t(xyz[0]->xRes) * xyz[0]->yRes;
    for (size_t i = 0; i < count; ++i) {
        const double p[3] = {double(s16(xyz[0]->data + 2 * i)), double(s16(xyz[1]->data + 2 * i)),
                             double(s16(xyz[2]->data + 2 * i))};
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
        const double fromCentre = std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]);
        double inside = 0;
        const double hit = firstSphereHit(origin, p, centre, radius, &inside);
        const ORV_RegisteredPoint &q = pts[i];
        if (std::fabs(fromCentre - radius) < 5) {
            // A sphere point the colour sensor sees too (its ray meets the
            // sphere first right at the point), away from the image border.
            if (hit < 0.995 || q.view == ORV_PointViewOutside) continue;
            ++n.sphereVisible;
            if (q.view == ORV_PointViewSeen && sphereColour(q.rgb)) ++n.sphereRight;
        } else if (fromCentre > radius + 30) {
            ++n.wall;
            if (q.view == ORV_PointViewSeen && sphereColour(q.rgb)) ++n.wallSphereColour;
            // Hidden from the colour sensor, clearly (not grazing the edge).
            if (hit < 0.98 && inside > 8 && q.view != ORV_PointViewOutside) {
                ++n.hidden;
                if (q.view == ORV_PointViewOccluded) ++n.hiddenMarked;
            }
        }
    }
}

// At least 99% of the visible sphere points take the sphere's colour, at most
// 0.5% of the wall points do, and hidden wall points are marked hidden.
inline void expectRegisteredColours(const RegistrationCounts &n) {
    std::printf("sphere points seen by both sensors: %zu, with the sphere's colour: %zu (%.2f%%)\n", n.sphereVisible,
                n.sphereRight, 100.0 * double(n.sphereRight) / double(std::max<size_t>(1, n.sphereVisible)));
    std::printf("wall points: %zu, with the sphere's colour: %zu (%.3f%%); hidden from the colour sensor: %zu, "
                "marked hidden: %zu\n",
                n.wall, n.wallSphereColour, 100.0 * double(n.wallSphereColour) / double(std::max<size_t>(1, n.wall)),
                n.hidden, n.hiddenMarked);
    ASSERT_GT(n.sphereVisible, 1000u);
    EXPECT_GE(n.sphereRight * 100, n.sphereVisible * 99);
    EXPECT_LE(n.wallSphereColour * 1000, n.wall * 5);
    // A thin strip beside the sphere (the sensors are 33 mm apart); how many
    // pixels it covers depends on where the sphere is in the frames taken.
    EXPECT_GE(n.hidden, 1u);
    // A point hidden by less than a depth pixel's width of the sphere's outline
    // lies in the sphere's last z-buffer cell or just beyond it: either way.
    EXPECT_GE(n.hiddenMarked * 4, n.hidden * 3);
}

// The X, Y, Z and colour channels of a frame (null where missing).
inline void xyzAndColour(const ORV_Frame &frame, const ORV_Channel *ch[4]) {
    for (int k = 0; k < 4; ++k) ch[k] = nullptr;
    for (uint8_t i = 0; i < frame.channelsLen; ++i) {
        const ORV_Channel *c = frame.channels[i];
        if (c->id == ORV_ChannelIdX) ch[0] = c;
        if (c->id == ORV_ChannelIdY) ch[1] = c;
        if (c->id == ORV_ChannelIdZ) ch[2] = c;
        if (c->id == ORV_ChannelIdColor) ch[3] = c;
    }
}

} // namespace testsupport
