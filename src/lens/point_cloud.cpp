// 3D points from a distance image: each distance lies along the viewing ray
// of its pixel; the rays come from the pinhole model with its distortion
// removed.
#include <velmarix/frame.h>
#include <velmarix/pointcloud.h>

#include "support/malloc_ptr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool finite(const ORV_IntrinsicData &p) {
    const float v[] = {p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.p1, p.p2};
    for (float f : v)
        if (!std::isfinite(f)) return false;
    return p.fx != 0 && p.fy != 0;
}

// The undistorted normalized position whose distorted image is (xd, yd):
// distortion maps (x, y) to (x * radial + tx, y * radial + ty); the inverse
// is found by fixed-point iteration, which converges for the moderate
// distortion of real lenses within a few rounds.
void undistort(const ORV_IntrinsicData &p, double xd, double yd, double &x, double &y) {
    x = xd, y = yd;
    for (int i = 0; i < 20; ++i) {
        const double r2 = x * x + y * y;
        const double radial = ((double(p.k3) * r2 + p.k2) * r2 + p.k1) * r2 + 1;
        const double tx = 2 * double(p.p1) * x * y + double(p.p2) * (r2 + 2 * x * x);
        const double ty = double(p.p1) * (r2 + 2 * y * y) + 2 * double(p.p2) * x * y;
        if (!(radial > 0.1)) break;  // far outside the model's range: keep the last estimate
        const double nx = (xd - tx) / radial, ny = (yd - ty) / radial;
        const bool settled = std::fabs(nx - x) < 1e-12 && std::fabs(ny - y) < 1e-12;
        x = nx, y = ny;
        if (settled) break;
    }
}

// A new Float32 channel shaped like `like`, holding `data` (malloc'ed).
ORV_Channel *makeChannel(const ORV_Channel &like, ORV_ChannelId id, float *data, uint32_t bytes) {
    auto *c = static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel)));
    if (!c) return nullptr;
    c->id = id;
    c->xRes = like.xRes;
    c->yRes = like.yRes;
    c->dataFormat = ORV_DataFormatFloat32;
    c->unit = like.unit;
    c->integrationTime = like.integrationTime;
    c->modulationFrequency = like.modulationFrequency;
    c->data = reinterpret_cast<uint8_t *>(data);
    c->dataLen = bytes;
    return c;
}

ORV_Status compute(const ORV_Channel *distance, const ORV_IntrinsicData *intrinsic, ORV_Channel **xOut,
                   ORV_Channel **yOut, ORV_Channel **zOut) {
    if (!xOut || !yOut || !zOut) return ORV_StatusInvalidParameter;
    *xOut = *yOut = *zOut = nullptr;
    if (!distance || !intrinsic || !distance->data) return ORV_StatusInvalidParameter;
    const ORV_IntrinsicData &p = *intrinsic;
    if (!finite(p)) return ORV_StatusInvalidParameter;
    if ((p.xRes != 0 || p.yRes != 0) && (p.xRes != distance->xRes || p.yRes != distance->yRes))
        return ORV_StatusInvalidParameter;
    size_t element = 0;
    if (distance->dataFormat == ORV_DataFormatUInt16) element = 2;
    else if (distance->dataFormat == ORV_DataFormatFloat32) element = 4;
    else return ORV_StatusNotSupported;
    const size_t w = distance->xRes, h = distance->yRes, pixels = w * h;
    if (pixels * element > distance->dataLen) return ORV_StatusInvalidParameter;
    const size_t bytes = pixels * sizeof(float);  // at most 65535^2 * 4: checked against 32 bits below
    if (bytes > UINT32_MAX) return ORV_StatusInvalidParameter;

    orv::MallocPtr<float> planes[3];
    for (orv::MallocPtr<float> &plane : planes) {
        plane.reset(static_cast<float *>(std::malloc(bytes ? bytes : 1)));
        if (!plane) return ORV_StatusOutOfMemory;
    }
    float *const xs = planes[0].get(), *const ys = planes[1].get(), *const zs = planes[2].get();
    // The rays of one row share y; distortion couples x and y, so each pixel
    // is undistorted on its own.
    const uint8_t *src = distance->data;
    for (size_t row = 0; row < h; ++row) {
        const double yd = (double(row) - p.cy) / p.fy;
        for (size_t col = 0; col < w; ++col) {
            const size_t i = row * w + col;
            double d;
            if (element == 2) {
                d = double(unsigned(src[2 * i]) | unsigned(src[2 * i + 1]) << 8);  // little-endian
            } else {
                float f;
                std::memcpy(&f, src + 4 * i, 4);
                d = f;
            }
            if (!(d > 0) || !std::isfinite(d)) {
                xs[i] = ys[i] = zs[i] = 0;
                continue;
            }
            double x, y;
            undistort(p, (double(col) - p.cx) / p.fx, yd, x, y);
            const double scale = d / std::sqrt(x * x + y * y + 1);
            xs[i] = float(x * scale);
            ys[i] = float(y * scale);
            zs[i] = float(scale);
        }
    }
    const ORV_ChannelId ids[3] = {ORV_ChannelIdX, ORV_ChannelIdY, ORV_ChannelIdZ};
    ORV_Channel *made[3] = {};
    for (int k = 0; k < 3; ++k) {
        made[k] = makeChannel(*distance, ids[k], planes[k].get(), uint32_t(bytes));
        if (!made[k]) {
            for (int j = 0; j < k; ++j) {
                made[j]->data = nullptr;  // the planes' owners free them, once
                ORVfreeChannel(&made[j]);
            }
            return ORV_StatusOutOfMemory;
        }
    }
    // The channels own their planes from here on.
    for (orv::MallocPtr<float> &plane : planes) (void)plane.release();
    *xOut = made[0], *yOut = made[1], *zOut = made[2];
    return ORV_StatusOk;
}

} // namespace

extern "C" ORV_EXPORT ORV_Status ORVdistancesToXYZ(const ORV_Channel *distance, const ORV_IntrinsicData *intrinsic,
                                                   ORV_Channel **x, ORV_Channel **y, ORV_Channel **z) {
    try {
        return compute(distance, intrinsic, x, y, z);
    } catch (const std::bad_alloc &) {
        return ORV_StatusOutOfMemory;
    } catch (...) {
        return ORV_StatusRuntimeError;
    }
}
