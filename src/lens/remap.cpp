// Undistortion tables of the pinhole and fisheye lens models, and remapping of
// Rgb24 / Rgb565 images through a table.
#include "lens/remap.h"

#include <velmarix/lens.h>

#include "api/guard.h"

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

std::vector<RemapRun> compileRemapTable(const uint16_t *map, uint16_t width, uint16_t height) {
    std::vector<RemapRun> runs;
    const uint32_t pixels = uint32_t{width} * height;
    RemapRun run{0, 0, 0};
    for (uint32_t k = 0; k < pixels; ++k) {
        const uint16_t sx = map[2 * k], sy = map[2 * k + 1];
        if (sx >= width || sy >= height) continue;
        const uint32_t src = uint32_t{sy} * width + sx;
        if (run.length > 0 && run.dst + run.length == k && run.src + run.length == src) {
            ++run.length;
            continue;
        }
        if (run.length > 0) runs.push_back(run);
        run = {k, src, 1};
    }
    if (run.length > 0) runs.push_back(run);
    runs.shrink_to_fit();
    return runs;
}

void remapRuns(const uint8_t *src, uint8_t *dst, uint32_t bytesPerPixel, const std::vector<RemapRun> &runs) {
    for (const RemapRun &run : runs)
        std::memcpy(dst + size_t{run.dst} * bytesPerPixel, src + size_t{run.src} * bytesPerPixel,
                    size_t{run.length} * bytesPerPixel);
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
