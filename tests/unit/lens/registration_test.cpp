// Registration of 3D points with a colour camera: projection through the
// transform and the lens, the colour found there, points outside the image
// and points hidden behind a nearer surface, and the depth image resampled
// into the colour camera's view.
#include <velmarix/velmarix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

ORV_IntrinsicData colorLens(uint16_t w = 64, uint16_t h = 48) {
    ORV_IntrinsicData p{};
    p.xRes = w, p.yRes = h;
    p.fx = 60, p.fy = 62, p.cx = 31.7f, p.cy = 23.2f;
    return p;
}

// Float32 X/Y/Z channels of a grid of points, owned by the test.
struct Cloud {
    uint16_t w, h;
    std::vector<float> xyz[3];
    ORV_Channel ch[3]{};
    Cloud(uint16_t w_, uint16_t h_) : w(w_), h(h_) {
        for (auto &v : xyz) v.assign(size_t(w) * h, 0.0f);
    }
    void set(size_t i, float x, float y, float z) { xyz[0][i] = x, xyz[1][i] = y, xyz[2][i] = z; }
    const ORV_Channel *c(int k) {
        ch[k].id = ORV_ChannelId(ORV_ChannelIdX << k);
        ch[k].xRes = w, ch[k].yRes = h;
        ch[k].dataFormat = ORV_DataFormatFloat32;
        ch[k].unit = ORV_UnitMillimeter;
        ch[k].data = reinterpret_cast<uint8_t *>(xyz[k].data());
        ch[k].dataLen = uint32_t(xyz[k].size() * 4);
        return &ch[k];
    }
};

struct Reg {
    ORV_Registration *r = nullptr;
    ~Reg() { ORVfreeRegistration(&r); }
};

// A plane z = depth seen by a depth camera at the origin (pinhole, f = 40),
// with an optional nearer square in front of the centre.
Cloud scene(uint16_t w, uint16_t h, float far, float near, int half) {
    Cloud c(w, h);
    for (int r = 0; r < h; ++r)
        for (int k = 0; k < w; ++k) {
            const float x = (k - (w - 1) / 2.0f) / 40, y = (r - (h - 1) / 2.0f) / 40;
            const bool front = near > 0 && std::abs(k - w / 2) < half && std::abs(r - h / 2) < half;
            const float z = front ? near : far;
            c.set(size_t(r) * w + k, x * z, y * z, z);
        }
    return c;
}

TEST(Registration, ProjectsThroughTransformAndLensAndPicksTheColour) {
    ORV_IntrinsicData lens = colorLens();
    lens.k1 = -0.1f, lens.k2 = 0.02f, lens.p1 = 0.001f, lens.p2 = -0.0005f;
    ORV_ExtrinsicData e{};
    const float a = 0.02f; // rotation about y
    const float rot[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    std::memcpy(e.rotation, rot, sizeof rot);
    e.translation[0] = -40, e.translation[1] = 5, e.translation[2] = 2;
    Reg reg;
    ASSERT_EQ(ORVcreateRegistration(&lens, &e, ORV_RegistrationFlagNone, &reg.r), ORV_StatusOk);

    Cloud cloud = scene(60, 45, 1000, 0, 0);
    // A colour image whose pixel (u, v) has red u, green v.
    std::vector<uint8_t> rgb(size_t(lens.xRes) * lens.yRes * 3);
    for (int v = 0; v < lens.yRes; ++v)
        for (int u = 0; u < lens.xRes; ++u) rgb[(size_t(v) * lens.xRes + u) * 3] = uint8_t(u), rgb[(size_t(v) * lens.xRes + u) * 3 + 1] = uint8_t(v);
    ORV_Channel color{};
    color.id = ORV_ChannelIdColor, color.xRes = lens.xRes, color.yRes = lens.yRes;
    color.dataFormat = ORV_DataFormatRgb24, color.data = rgb.data(), color.dataLen = uint32_t(rgb.size());

    std::vector<ORV_RegisteredPoint> pts(cloud.xyz[0].size());
    ASSERT_EQ(ORVregisterPoints(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), &color, pts.data(), uint32_t(pts.size())),
              ORV_StatusOk);
    int seen = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const double X = cloud.xyz[0][i], Y = cloud.xyz[1][i], Z = cloud.xyz[2][i];
        const double xc = rot[0] * X + rot[1] * Y + rot[2] * Z + e.translation[0];
        const double yc = rot[3] * X + rot[4] * Y + rot[5] * Z + e.translation[1];
        const double zc = rot[6] * X + rot[7] * Y + rot[8] * Z + e.translation[2];
        const double x = xc / zc, y = yc / zc, r2 = x * x + y * y, rad = 1 + lens.k1 * r2 + lens.k2 * r2 * r2;
        const double u = lens.fx * (x * rad + 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x)) + lens.cx;
        const double v = lens.fy * (y * rad + lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y) + lens.cy;
        const bool inside = u >= -0.5 && u < lens.xRes - 0.5 && v >= -0.5 && v < lens.yRes - 0.5;
        ASSERT_EQ(pts[i].view, inside ? ORV_PointViewSeen : ORV_PointViewOutside) << i;
        if (!inside) continue;
        ++seen;
        EXPECT_NEAR(pts[i].u, u, 1e-3);
        EXPECT_NEAR(pts[i].v, v, 1e-3);
        EXPECT_EQ(pts[i].rgb[0], std::lround(u));
        EXPECT_EQ(pts[i].rgb[1], std::lround(v));
    }
    EXPECT_GT(seen, 100);
    EXPECT_LT(seen, int(pts.size())); // the colour camera sees less than the depth camera
}

TEST(Registration, PointsHiddenBehindANearerSurfaceAreOccluded) {
    // The colour camera sits 150 mm to the right: a strip of the far plane
    // right of the near square is hidden from it.
    ORV_IntrinsicData lens = colorLens(160, 120);
    lens.fx = lens.fy = 100, lens.cx = 79.5f, lens.cy = 59.5f;
    ORV_ExtrinsicData e{};
    e.rotation[0] = e.rotation[4] = e.rotation[8] = 1;
    e.translation[0] = -150;
    Cloud cloud = scene(80, 60, 2000, 800, 10);
    std::vector<ORV_RegisteredPoint> pts(cloud.xyz[0].size());
    for (uint32_t flags : {uint32_t(ORV_RegistrationFlagNone), uint32_t(ORV_RegistrationFlagNoOcclusion)}) {
        Reg reg;
        ASSERT_EQ(ORVcreateRegistration(&lens, &e, flags, &reg.r), ORV_StatusOk);
        ASSERT_EQ(ORVregisterPoints(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), nullptr, pts.data(),
                                    uint32_t(pts.size())),
                  ORV_StatusOk);
        int hidden = 0, wronglyHidden = 0, nearHidden = 0;
        for (int r = 0; r < 60; ++r)
            for (int k = 0; k < 80; ++k) {
                const size_t i = size_t(r) * 80 + k;
                const bool front = cloud.xyz[2][i] < 1000;
                // Truth: the colour camera's ray to this far point passes the
                // near square (at z 800) when its x there lies inside it.
                bool truth = false;
                if (!front) {
                    const double t = 800.0 / 2000;
                    const double xs = cloud.xyz[0][i] * t + 150 * (1 - t), ys = cloud.xyz[1][i] * t;
                    // The square's points span -170 .. 190 mm in x and y; a
                    // margin of one point spacing (20 mm) keeps its edges out.
                    truth = xs > -150 && xs < 170 && ys > -150 && ys < 170;
                }
                if (pts[i].view == ORV_PointViewOccluded) {
                    ++hidden;
                    if (front) ++nearHidden;
                }
                if (truth && pts[i].view != ORV_PointViewOccluded) ++wronglyHidden;
            }
        if (flags == ORV_RegistrationFlagNone) {
            EXPECT_GT(hidden, 40);
            EXPECT_EQ(wronglyHidden, 0);
            EXPECT_EQ(nearHidden, 0);
        } else {
            EXPECT_EQ(hidden, 0);
        }
    }
}

TEST(Registration, DepthImageInTheColourView) {
    ORV_IntrinsicData lens = colorLens(160, 120);
    lens.fx = lens.fy = 100, lens.cx = 79.5f, lens.cy = 59.5f;
    ORV_ExtrinsicData e{};
    e.rotation[0] = e.rotation[4] = e.rotation[8] = 1;
    e.translation[2] = 100; // the colour camera 100 mm behind: depths grow by 100
    lens.fx = lens.fy = 40;  // and a wider view than the depth camera's
    Reg reg;
    ASSERT_EQ(ORVcreateRegistration(&lens, &e, 0, &reg.r), ORV_StatusOk);
    Cloud cloud = scene(80, 60, 2000, 0, 0);
    std::vector<float> depth(size_t(lens.xRes) * lens.yRes, -1);
    ASSERT_EQ(ORVregisterDepthImage(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), depth.data(), uint32_t(depth.size())),
              ORV_StatusOk);
    // The plane covers the middle of the colour image at 2100 mm; the border
    // the depth camera does not see stays 0.
    EXPECT_FLOAT_EQ(depth[60 * 160 + 80], 2100);
    EXPECT_FLOAT_EQ(depth[0], 0);
    size_t covered = 0;
    for (float d : depth) covered += d == 2100.0f;
    EXPECT_GT(covered, depth.size() / 5);
    EXPECT_EQ(ORVregisterDepthImage(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), depth.data(), 10),
              ORV_StatusInvalidParameter);
}

TEST(Registration, RejectsBadArguments) {
    ORV_IntrinsicData lens = colorLens();
    Reg reg;
    EXPECT_EQ(ORVcreateRegistration(&lens, nullptr, 0, nullptr), ORV_StatusInvalidParameter);
    ORV_IntrinsicData bad = lens;
    bad.fx = 0;
    EXPECT_EQ(ORVcreateRegistration(&bad, nullptr, 0, &reg.r), ORV_StatusInvalidParameter);
    EXPECT_EQ(reg.r, nullptr);
    bad = lens;
    bad.k1 = NAN;
    EXPECT_EQ(ORVcreateRegistration(&bad, nullptr, 0, &reg.r), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVcreateRegistration(&lens, nullptr, 0x80, &reg.r), ORV_StatusInvalidParameter);
    ASSERT_EQ(ORVcreateRegistration(&lens, nullptr, 0, &reg.r), ORV_StatusOk);

    Cloud cloud = scene(10, 10, 1000, 0, 0);
    cloud.set(0, 0, 0, 0); // no measurement
    std::vector<ORV_RegisteredPoint> pts(100);
    EXPECT_EQ(ORVregisterPoints(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), nullptr, pts.data(), 99),
              ORV_StatusInvalidParameter);
    ASSERT_EQ(ORVregisterPoints(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), nullptr, pts.data(), 100), ORV_StatusOk);
    EXPECT_EQ(pts[0].view, ORV_PointViewNoPoint);
    cloud.ch[1].dataLen = 10;
    EXPECT_EQ(ORVregisterPoints(reg.r, cloud.c(0), &cloud.ch[1], cloud.c(2), nullptr, pts.data(), 100),
              ORV_StatusInvalidParameter);
    ORV_Channel wrongColor{};
    std::vector<uint8_t> small(30 * 20 * 3);
    wrongColor.xRes = 30, wrongColor.yRes = 20, wrongColor.dataFormat = ORV_DataFormatRgb24;
    wrongColor.data = small.data(), wrongColor.dataLen = uint32_t(small.size());
    EXPECT_EQ(ORVregisterPoints(reg.r, cloud.c(0), cloud.c(1), cloud.c(2), &wrongColor, pts.data(), 100),
              ORV_StatusInvalidParameter);
    cloud.ch[0].dataFormat = ORV_DataFormatUInt8;
    EXPECT_EQ(ORVregisterPoints(reg.r, &cloud.ch[0], cloud.c(1), cloud.c(2), nullptr, pts.data(), 100),
              ORV_StatusNotSupported);
    EXPECT_EQ(ORVfreeRegistration(nullptr), ORV_StatusOk);
}

} // namespace
