// Remap tables of the pinhole and fisheye models, remapping through a table,
// and the compiled form of a table that frames are remapped with.
#include <velmarix/lens.h>

#include "lens/remap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Table = std::vector<uint16_t>;

ORV_IntrinsicData model(uint16_t w, uint16_t h, float fx, float fy, float cx, float cy) {
    ORV_IntrinsicData d{};
    d.xRes = w, d.yRes = h, d.fx = fx, d.fy = fy, d.cx = cx, d.cy = cy;
    return d;
}

Table pinhole(const ORV_IntrinsicData &d) {
    Table t(size_t{d.xRes} * d.yRes * 2, 0x5A5A);
    EXPECT_EQ(initUndistortRectifyMapPh(&d, t.data()), ORV_StatusOk);
    return t;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto &v : b) v = uint8_t(rng());
    return b;
}

TEST(RemapTable, ZeroCoefficientsMapEveryPixelToItself) {
    const ORV_IntrinsicData d = model(640, 480, 550.3f, 551.9f, 319.7f, 241.2f);
    const Table t = pinhole(d);
    for (uint32_t i = 0; i < 480; ++i)
        for (uint32_t j = 0; j < 640; ++j) {
            const size_t k = i * 640 + j;
            ASSERT_EQ(t[2 * k], j) << i << "," << j;
            ASSERT_EQ(t[2 * k + 1], i) << i << "," << j;
        }
    const auto src = randomBytes(640 * 480 * 3, 1);
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_EQ(cvRemapRgb24(src.data(), dst.data(), 640, 480, t.data()), ORV_StatusOk);
    EXPECT_EQ(dst, src);
}

TEST(RemapTable, PinholeDistortionTerms) {
    struct Case {
        const char *name;
        float k1, k2, k3, p1, p2;
        uint16_t col, row; // source of destination pixel (0, 0)
    };
    // fx = fy = 100, cx = cy = 50: pixel (0, 0) is x = y = -0.5, r^2 = 0.5.
    const Case cases[] = {
        {"radial k1: 1.05 -> -2.5 rounds away from zero, wraps", 0.1f, 0, 0, 0, 0, 65533, 65533},
        {"radial k2: 1 + 0.2 * 0.25 = 1.05", 0, 0.2f, 0, 0, 0, 65533, 65533},
        {"barrel k1 = -0.2: 0.9", -0.2f, 0, 0, 0, 0, 5, 5},
        {"tangential p1", 0, 0, 0, 0.02f, 0, 1, 2},
        {"tangential p2", 0, 0, 0, 0, 0.02f, 2, 1},
    };
    for (const Case &c : cases) {
        ORV_IntrinsicData d = model(3, 2, 100, 100, 50, 50);
        d.k1 = c.k1, d.k2 = c.k2, d.k3 = c.k3, d.p1 = c.p1, d.p2 = c.p2;
        d.k4 = 100.0f, d.k5 = 100.0f, d.k6 = 100.0f; // not part of the model
        const Table t = pinhole(d);
        EXPECT_EQ(t[0], c.col) << c.name;
        EXPECT_EQ(t[1], c.row) << c.name;
    }
}

TEST(RemapTable, ZeroFocalLengthGivesOnlyOutsideEntries) {
    const Table t = pinhole(model(4, 3, 0.0f, 0.0f, 2, 1));
    for (uint16_t v : t) EXPECT_EQ(v, 0xFFFF);
}

TEST(RemapTable, FisheyeScaleIsAtanAtUnitRadius) {
    // fx = fy = 100, c = 0: column 100 of row 0 lies at r = 1.
    Table t(101 * 2 * 2);
    ASSERT_EQ(initUndistortRectifyMapFe(0, 0, 0, 0, 100, 100, 0, 0, 101, 2, t.data()), ORV_StatusOk);
    EXPECT_EQ(t[0], 0); // r = 0: scale 1
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[200], 79); // round(100 * 0.785398)
    EXPECT_EQ(t[201], 0);
    ASSERT_EQ(initUndistortRectifyMapFe(0.1, 0, 0, 0, 100, 100, 0, 0, 101, 2, t.data()), ORV_StatusOk);
    EXPECT_EQ(t[200], 83); // 0.785398 * (1 + 0.1 * 0.61685) = 0.83385
    EXPECT_EQ(initUndistortRectifyMapFe(0, 0, 0, 0, 1, 1, 0, 0, 1, 1, nullptr), ORV_StatusInvalidParameter);
}

TEST(Remap, EntryOutsideTheImageLeavesItsPixelUnwritten) {
    const ORV_IntrinsicData d = model(160, 120, 200, 200, 80, 60);
    Table t = pinhole(d);
    t[2 * 5] = 200, t[2 * 5 + 1] = 10; // column beyond the width
    t[2 * 9] = 3, t[2 * 9 + 1] = 120;  // row beyond the height
    const auto src = randomBytes(160 * 120 * 3, 2);
    std::vector<uint8_t> dst(src.size(), 0xEE);
    ASSERT_EQ(cvRemapRgb24(src.data(), dst.data(), 160, 120, t.data()), ORV_StatusOk);
    for (size_t k : {size_t{5}, size_t{9}})
        for (int b = 0; b < 3; ++b) EXPECT_EQ(dst[3 * k + b], 0xEE) << k;
    for (size_t k : {size_t{4}, size_t{6}, size_t{10}})
        EXPECT_EQ(0, std::memcmp(&dst[3 * k], &src[3 * k], 3)) << k;

    std::vector<uint16_t> src565(160 * 120), dst565(160 * 120, 0xBEEF);
    for (size_t i = 0; i < src565.size(); ++i) src565[i] = uint16_t(i * 7);
    ASSERT_EQ(cvRemapRgb565(src565.data(), dst565.data(), 160, 120, t.data()), ORV_StatusOk);
    EXPECT_EQ(dst565[5], 0xBEEF);
    EXPECT_EQ(dst565[9], 0xBEEF);
    EXPECT_EQ(dst565[6], src565[6]);
    EXPECT_EQ(cvRemapRgb24(nullptr, dst.data(), 160, 120, t.data()), ORV_StatusInvalidParameter);
}

// The table lookup pixel by pixel, as the library did it before it learned
// to work on groups of pixels.
void referenceRemapRgb24(const uint8_t *src, uint8_t *dst, uint16_t w, uint16_t h, const uint16_t *map) {
    for (size_t k = 0; k < size_t{w} * h; ++k) {
        const uint16_t sx = map[2 * k], sy = map[2 * k + 1];
        if (sx < w && sy < h) std::memcpy(dst + 3 * k, src + 3 * (size_t{sy} * w + sx), 3);
    }
}

TEST(Remap, TableLookupMatchesThePixelByPixelResultOnRandomTables) {
    struct Case {
        uint16_t w, h;
        int outsidePercent; // entries pointing outside the image (any 16-bit value)
    };
    // Sizes with and without a partial group of 8 at the end, tiny images,
    // tables with no, some and only outside entries.
    const Case cases[] = {{64, 48, 0}, {64, 48, 10}, {37, 23, 25}, {1, 1, 0}, {3, 5, 50}, {7, 1, 0},
                          {9, 2, 0},   {96, 64, 100}, {640, 480, 2}};
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " outside " + std::to_string(c.outsidePercent));
        const size_t pixels = size_t{c.w} * c.h;
        std::mt19937 rng(seed++);
        Table t(2 * pixels);
        for (size_t k = 0; k < pixels; ++k) {
            if (int(rng() % 100) < c.outsidePercent) {
                // Just past an edge, or anywhere in 16 bits.
                const uint32_t r = rng();
                t[2 * k] = uint16_t(r % 3 == 0 ? c.w : r % 3 == 1 ? rng() : rng() % c.w);
                t[2 * k + 1] = uint16_t(r % 3 == 1 ? rng() % c.h : r % 3 == 0 ? rng() % c.h : c.h + rng() % 3);
            } else {
                t[2 * k] = uint16_t(rng() % c.w);
                t[2 * k + 1] = uint16_t(rng() % c.h);
            }
        }
        // The very last source pixel, which a 4-byte read would overrun.
        t[0] = uint16_t(c.w - 1), t[1] = uint16_t(c.h - 1);
        t[2 * (pixels - 1)] = uint16_t(c.w - 1), t[2 * (pixels - 1) + 1] = uint16_t(c.h - 1);
        // The source ends where the image ends, so a read past it shows under
        // the address sanitizer.
        const auto src = randomBytes(pixels * 3, seed);
        std::vector<uint8_t> expected(pixels * 3), got(pixels * 3);
        for (size_t i = 0; i < got.size(); ++i) expected[i] = got[i] = uint8_t(i * 13 + 5);
        referenceRemapRgb24(src.data(), expected.data(), c.w, c.h, t.data());
        ASSERT_EQ(cvRemapRgb24(src.data(), got.data(), c.w, c.h, t.data()), ORV_StatusOk);
        EXPECT_EQ(got, expected);
    }
}

TEST(Remap, CompiledRunsGiveTheSameImageAsTheTable) {
    struct Case {
        float k1, p1;
    };
    // Barrel, pincushion (sources outside the image) and a tangential term.
    for (const Case c : {Case{-0.3f, 0.0f}, Case{0.4f, 0.0f}, Case{-0.05f, 0.01f}}) {
        ORV_IntrinsicData d = model(96, 64, 70, 71, 47.5f, 31.5f);
        d.k1 = c.k1, d.p1 = c.p1;
        Table t = pinhole(d);
        t[2 * 100] = 0xFFFF; // an extra hole in the middle of a run
        const auto runs = orv::compileRemapTable(t.data(), 96, 64);
        EXPECT_LT(runs.size(), size_t{96 * 64 / 2}) << "a smooth table compiles into runs";

        const auto src = randomBytes(96 * 64 * 3, 3);
        std::vector<uint8_t> viaTable(src.size(), 0x11), viaRuns(src.size(), 0x11);
        cvRemapRgb24(src.data(), viaTable.data(), 96, 64, t.data());
        orv::remapRuns(src.data(), viaRuns.data(), 3, runs);
        EXPECT_EQ(viaRuns, viaTable) << c.k1;

        std::vector<uint16_t> s16(96 * 64), a(96 * 64, 7), b(96 * 64, 7);
        for (size_t i = 0; i < s16.size(); ++i) s16[i] = uint16_t(i * 31);
        cvRemapRgb565(s16.data(), a.data(), 96, 64, t.data());
        orv::remapRuns(reinterpret_cast<const uint8_t *>(s16.data()), reinterpret_cast<uint8_t *>(b.data()), 2, runs);
        EXPECT_EQ(a, b) << c.k1;
    }
}

} // namespace
