// ORVdistancesToXYZ: each point lies at its distance along the ray of its
// pixel, and projecting it back through the lens model (with distortion)
// lands on that pixel.
#include <velmarix/velmarix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The two focal lengths differ and the principal point sits off the centre, so swapped axes or a
// centre taken from the resolution would fail. For 40 x 30 pixels cx is 19.8 and cy 14.3.
ORV_IntrinsicData lens(uint16_t w, uint16_t h, float k1 = 0, float k2 = 0, float k3 = 0, float p1 = 0, float p2 = 0) {
    ORV_IntrinsicData p{};
    p.xRes = w, p.yRes = h;
    p.fx = 100, p.fy = 104, p.cx = (w - 1) / 2.0f + 0.3f, p.cy = (h - 1) / 2.0f - 0.2f;
    p.k1 = k1, p.k2 = k2, p.k3 = k3, p.p1 = p1, p.p2 = p2;
    return p;
}

// A UInt16 distance channel (little-endian pixels) owned by the test.
struct Distances {
    ORV_Channel channel{};
    std::vector<uint8_t> bytes;
    // channel.data points into bytes, so the object must outlive the use of the channel, and a
    // copy of it would still refer to the bytes of the original.
    Distances(uint16_t w, uint16_t h, const std::vector<uint16_t> &values) {
        bytes.resize(values.size() * 2);
        for (size_t i = 0; i < values.size(); ++i) {
            bytes[2 * i] = uint8_t(values[i]);
            bytes[2 * i + 1] = uint8_t(values[i] >> 8);
        }
        channel.id = ORV_ChannelIdDistance;
        channel.xRes = w, channel.yRes = h;
        channel.dataFormat = ORV_DataFormatUInt16;
        channel.unit = ORV_UnitMillimeter;
        channel.integrationTime = 700;
        channel.data = bytes.data();
        channel.dataLen = uint32_t(bytes.size());
    }
};

// Owns the three output channels and releases them at the end of the scope, also when a pointer is
// still null.
struct Xyz {
    ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
    ~Xyz() {
        ORVfreeChannel(&x);
        ORVfreeChannel(&y);
        ORVfreeChannel(&z);
    }
    float at(const ORV_Channel *c, size_t i) const {
        float f;
        std::memcpy(&f, c->data + 4 * i, 4);
        return f;
    }
};

TEST(PointCloud, PointsLieOnTheirPixelsRaysAtTheirDistance) {
    const uint16_t w = 40, h = 30;
    std::vector<uint16_t> d(size_t(w) * h);
    // Distances rise from 1000 to 1000 + 7 * 1199 = 9393, which fits in 16 bits, and differ from
    // pixel to pixel, so mixed-up pixels are noticed.
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint16_t(1000 + 7 * i);
    d[5] = 0;  // no return
    Distances dist(w, h, d);
    // No distortion and a strong one (barrel with tangential terms).
    for (const ORV_IntrinsicData p : {lens(w, h), lens(w, h, -0.12f, 0.031f, -0.002f, 0.0004f, -0.0002f)}) {
        Xyz out;
        ASSERT_EQ(ORVdistancesToXYZ(&dist.channel, &p, &out.x, &out.y, &out.z), ORV_StatusOk);
        ASSERT_EQ(out.x->id, ORV_ChannelIdX);
        ASSERT_EQ(out.z->id, ORV_ChannelIdZ);
        EXPECT_EQ(out.y->dataFormat, ORV_DataFormatFloat32);
        EXPECT_EQ(out.x->unit, ORV_UnitMillimeter);
        EXPECT_EQ(out.x->integrationTime, 700u);
        EXPECT_EQ(out.z->dataLen, uint32_t(w) * h * 4);
        EXPECT_EQ(out.at(out.x, 5), 0.0f);
        EXPECT_EQ(out.at(out.z, 5), 0.0f);
        for (uint16_t r = 0; r < h; ++r)
            for (uint16_t c = 0; c < w; ++c) {
                const size_t i = size_t(r) * w + c;
                // Without a return the point is (0, 0, 0), and dividing by its Z below would give
                // NaN.
                if (d[i] == 0) continue;
                const double X = out.at(out.x, i), Y = out.at(out.y, i), Z = out.at(out.z, i);
                EXPECT_NEAR(std::sqrt(X * X + Y * Y + Z * Z), d[i], 1e-3 * d[i]) << r << "," << c;
                ASSERT_GT(Z, 0);
                // Forward projection with the distortion model.
                const double x = X / Z, y = Y / Z, r2 = x * x + y * y;
                // Nested form of 1 + k1 r2 + k2 r2^2 + k3 r2^3. k4 to k6 can be left out because
                // lens() leaves them 0; a lens that sets them needs them here too.
                const double radial = ((double(p.k3) * r2 + p.k2) * r2 + p.k1) * r2 + 1;
                const double xd = x * radial + 2 * p.p1 * x * y + p.p2 * (r2 + 2 * x * x);
                const double yd = y * radial + p.p1 * (r2 + 2 * y * y) + 2 * p.p2 * x * y;
                // Projecting forward is a direct formula, while getting from a pixel to its ray
                // means undoing the distortion. An inexact inversion shows as a shift from (c, r),
                // with 0.01 pixel allowed.
                EXPECT_NEAR(xd * p.fx + p.cx, c, 1e-2) << r << "," << c;
                EXPECT_NEAR(yd * p.fy + p.cy, r, 1e-2) << r << "," << c;
            }
    }
}

TEST(PointCloud, Float32DistancesAndLensWithoutResolution) {
    const float values[4] = {1.5f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
    ORV_Channel ch{};
    ch.id = ORV_ChannelIdDistance;
    ch.xRes = 2, ch.yRes = 2;
    ch.dataFormat = ORV_DataFormatFloat32;
    ch.unit = ORV_UnitMeter;
    // The channel borrows the local array, so it must not be passed to ORVfreeChannel.
    ch.data = reinterpret_cast<uint8_t *>(const_cast<float *>(values));
    ch.dataLen = sizeof values;
    // A resolution of 0 x 0 is accepted with a 2 x 2 image, whereas a nonzero one that differs is
    // refused in the last test. lens() derives cx and cy from the size, here -0.2 and -0.7, so
    // they are set afterwards.
    ORV_IntrinsicData p = lens(0, 0);
    p.cx = 0, p.cy = 0;  // pixel (0, 0) looks along the optical axis
    Xyz out;
    ASSERT_EQ(ORVdistancesToXYZ(&ch, &p, &out.x, &out.y, &out.z), ORV_StatusOk);
    EXPECT_EQ(out.x->unit, ORV_UnitMeter);
    EXPECT_FLOAT_EQ(out.at(out.z, 0), 1.5f);
    EXPECT_FLOAT_EQ(out.at(out.x, 0), 0.0f);
    EXPECT_EQ(out.at(out.z, 1), 0.0f);  // no return
    EXPECT_EQ(out.at(out.z, 2), 0.0f);  // not a number
    EXPECT_GT(out.at(out.y, 3), 0.0f);  // row 1 lies below the axis
}

TEST(PointCloud, RefusesWhatItCannotUse) {
    Distances dist(4, 3, std::vector<uint16_t>(12, 1000));
    const ORV_IntrinsicData good = lens(4, 3);
    ORV_Channel *x = reinterpret_cast<ORV_Channel *>(1), *y = nullptr, *z = nullptr;

    EXPECT_EQ(ORVdistancesToXYZ(nullptr, &good, &x, &y, &z), ORV_StatusInvalidParameter);
    EXPECT_EQ(x, nullptr);  // outputs cleared first
    EXPECT_EQ(ORVdistancesToXYZ(&dist.channel, nullptr, &x, &y, &z), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVdistancesToXYZ(&dist.channel, &good, nullptr, &y, &z), ORV_StatusInvalidParameter);

    // Each case makes one change to a valid pair of channel and lens. The lambdas capture nothing,
    // so they convert to plain function pointers.
    struct Case {
        const char *what;
        void (*change)(ORV_Channel &, ORV_IntrinsicData &);
        ORV_Status expected;
    };
    // 12 pixels of 2 bytes need 24 bytes, so 23 are one too few. Unusable values give
    // ORV_StatusInvalidParameter, while formats the call does not handle give
    // ORV_StatusNotSupported.
    const Case cases[] = {
        {"short data", [](ORV_Channel &c, ORV_IntrinsicData &) { c.dataLen -= 1; }, ORV_StatusInvalidParameter},
        {"no data", [](ORV_Channel &c, ORV_IntrinsicData &) { c.data = nullptr; }, ORV_StatusInvalidParameter},
        {"other size", [](ORV_Channel &, ORV_IntrinsicData &p) { p.xRes = 5; }, ORV_StatusInvalidParameter},
        {"zero focal length", [](ORV_Channel &, ORV_IntrinsicData &p) { p.fy = 0; }, ORV_StatusInvalidParameter},
        {"NaN parameter",
         [](ORV_Channel &, ORV_IntrinsicData &p) { p.k2 = std::numeric_limits<float>::quiet_NaN(); },
         ORV_StatusInvalidParameter},
        {"SInt16 distances", [](ORV_Channel &c, ORV_IntrinsicData &) { c.dataFormat = ORV_DataFormatSInt16; },
         ORV_StatusNotSupported},
        {"JPEG", [](ORV_Channel &c, ORV_IntrinsicData &) { c.dataFormat = ORV_DataFormatJpeg; },
         ORV_StatusNotSupported},
    };
    for (const Case &k : cases) {
        // The copies keep a change out of the next case, but the channel's data still points into
        // dist.
        ORV_Channel ch = dist.channel;
        ORV_IntrinsicData p = good;
        k.change(ch, p);
        EXPECT_EQ(ORVdistancesToXYZ(&ch, &p, &x, &y, &z), k.expected) << k.what;
        EXPECT_TRUE(x == nullptr && y == nullptr && z == nullptr) << k.what;
    }
}

} // namespace
