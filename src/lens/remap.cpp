// Undistortion tables of the pinhole and fisheye lens models, and remapping of
// Rgb24 / Rgb565 images through a table.
#include "lens/remap.h"

#include <velmarix/lens.h>

#include "support/guard.h"

#include <cmath>
#include <cstring>

namespace {

// A source coordinate as the table stores it: rounded, as a 32-bit integer,
// kept in 16 bits (so -1 becomes 65535, outside any image). A value that is
// no 32-bit integer at all (a lens record with a zero focal length gives NaN)
// is stored as 65535 as well instead of being converted.
uint16_t tableCoordinate(double value) {
    const double rounded = std::round(value);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) return 0xFFFF;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(rounded)));
}

} // namespace

namespace orv {

namespace {
// Runs are copied in blocks of at least 64 bytes: 32 pixels of 2 bytes.
constexpr uint32_t kSlackPixels = 32;
constexpr size_t kFirstBlock = 64;
} // namespace

std::vector<RemapRun> compileRemapTable(const uint16_t *map, uint16_t width, uint16_t height) {
    std::vector<RemapRun> runs;
    const uint32_t pixels = uint32_t{width} * height;
    std::vector<bool> written(pixels, false);
    RemapRun run{0, 0, 0, 0};
    for (uint32_t k = 0; k < pixels; ++k) {
        const uint16_t sx = map[2 * k], sy = map[2 * k + 1];
        if (sx >= width || sy >= height) continue;
        written[k] = true;
        const uint32_t src = uint32_t{sy} * width + sx;
        if (run.length > 0 && run.dst + run.length == k && run.src + run.length == src) {
            ++run.length;
            continue;
        }
        if (run.length > 0) runs.push_back(run);
        run = {k, src, 1, 0};
    }
    if (run.length > 0) runs.push_back(run);
    // A block copy overshoots by less than kFirstBlock bytes, i.e. fewer than
    // kSlackPixels pixels of 2 or 3 bytes.
    for (RemapRun &r : runs) {
        const uint32_t dstEnd = r.dst + r.length, srcEnd = r.src + r.length;
        bool padded = dstEnd + kSlackPixels <= pixels && srcEnd + kSlackPixels <= pixels;
        for (uint32_t i = 0; padded && i < kSlackPixels; ++i) padded = written[dstEnd + i];
        r.padded = padded ? 1 : 0;
    }
    runs.shrink_to_fit();
    return runs;
}

namespace {

// Copies one run. Most runs of a lens table are a few dozen pixels: a padded
// run of up to 64 bytes is one fixed 64-byte block, up to 128 bytes two
// (the second ending at the run's end), cheaper than a memcpy call with its
// size dispatch.
__attribute__((always_inline)) inline void copyRun(const uint8_t *src, uint8_t *dst, uint32_t bytesPerPixel,
                                                   const RemapRun &run) {
    uint8_t *d = dst + size_t{run.dst} * bytesPerPixel;
    const uint8_t *s = src + size_t{run.src} * bytesPerPixel;
    const size_t n = size_t{run.length} * bytesPerPixel;
    if (run.padded && n <= 2 * kFirstBlock) {
        std::memcpy(d, s, kFirstBlock);
        if (n > kFirstBlock) std::memcpy(d + n - kFirstBlock, s + n - kFirstBlock, kFirstBlock);
        return;
    }
    std::memcpy(d, s, n);
}

__attribute__((target("avx2"))) void remapRunsAvx2(const uint8_t *src, uint8_t *dst, uint32_t bytesPerPixel,
                                                   const std::vector<RemapRun> &runs) {
    for (const RemapRun &run : runs) copyRun(src, dst, bytesPerPixel, run);
}

void remapRunsGeneric(const uint8_t *src, uint8_t *dst, uint32_t bytesPerPixel, const std::vector<RemapRun> &runs) {
    for (const RemapRun &run : runs) copyRun(src, dst, bytesPerPixel, run);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

} // namespace

void remapRuns(const uint8_t *src, uint8_t *dst, uint32_t bytesPerPixel, const std::vector<RemapRun> &runs) {
    if (kHaveAvx2) remapRunsAvx2(src, dst, bytesPerPixel, runs);
    else remapRunsGeneric(src, dst, bytesPerPixel, runs);
}

} // namespace orv

ORV_Status initUndistortRectifyMapPh(const ORV_IntrinsicData *intrinsic, uint16_t *map) {
    if (!intrinsic || !map) return ORV_StatusInvalidParameter;
    // The inverse camera matrix in single precision, the rest in double.
    const float ix = 1.0f / intrinsic->fx, ox = -intrinsic->cx / intrinsic->fx;
    const float iy = 1.0f / intrinsic->fy, oy = -intrinsic->cy / intrinsic->fy;
    const double fx = intrinsic->fx, fy = intrinsic->fy, cx = intrinsic->cx, cy = intrinsic->cy;
    const double k1 = intrinsic->k1, k2 = intrinsic->k2, k3 = intrinsic->k3;
    const double p1 = intrinsic->p1, p2 = intrinsic->p2;
    uint16_t *out = map;
    for (uint32_t i = 0; i < intrinsic->yRes; ++i) {
        const double y = i * static_cast<double>(iy) + oy;
        double x = ox;
        for (uint32_t j = 0; j < intrinsic->xRes; ++j, x += ix) {
            const double r2 = x * x + y * y;
            const double radial = ((k3 * r2 + k2) * r2 + k1) * r2 + 1.0;
            const double xd = x * radial + p1 * 2.0 * x * y + p2 * (r2 + 2.0 * x * x);
            const double yd = y * radial + p1 * (r2 + 2.0 * y * y) + p2 * 2.0 * x * y;
            *out++ = tableCoordinate(xd * fx + cx);
            *out++ = tableCoordinate(yd * fy + cy);
        }
    }
    return ORV_StatusOk;
}

ORV_Status initUndistortRectifyMapFe(double k1, double k2, double k3, double k4, double fx, double fy, double cx,
                                     double cy, int width, int height, uint16_t *map) {
    if (!map || width < 0 || height < 0) return ORV_StatusInvalidParameter;
    uint16_t *out = map;
    for (int i = 0; i < height; ++i) {
        const double y = i / fy - cy / fy;
        double x = -cx / fx;
        for (int j = 0; j < width; ++j, x += 1.0 / fx) {
            const double r = std::sqrt(x * x + y * y);
            double scale = 1.0;
            if (r != 0.0) {
                const double theta = std::atan(r);
                const double t2 = theta * theta;
                scale = theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4)))) / r;
            }
            *out++ = tableCoordinate(fx * x * scale + cx);
            *out++ = tableCoordinate(cy + scale * (y * fy));
        }
    }
    return ORV_StatusOk;
}

ORV_Status cvRemapRgb24(const uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, const uint16_t *map) {
    if (!src || !dst || !map) return ORV_StatusInvalidParameter;
    const uint32_t pixels = uint32_t{width} * height;
    for (uint32_t k = 0; k < pixels; ++k) {
        const uint16_t sx = map[2 * k], sy = map[2 * k + 1];
        if (sx >= width || sy >= height) continue;
        const uint8_t *s = src + 3 * (size_t{sy} * width + sx);
        uint8_t *d = dst + 3 * size_t{k};
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
    return ORV_StatusOk;
}

ORV_Status cvRemapRgb565(const uint16_t *src, uint16_t *dst, uint16_t width, uint16_t height, const uint16_t *map) {
    if (!src || !dst || !map) return ORV_StatusInvalidParameter;
    const uint32_t pixels = uint32_t{width} * height;
    for (uint32_t k = 0; k < pixels; ++k) {
        const uint16_t sx = map[2 * k], sy = map[2 * k + 1];
        if (sx >= width || sy >= height) continue;
        dst[k] = src[size_t{sy} * width + sx];
    }
    return ORV_StatusOk;
}
