// Colour for 3D points: each point is moved into the colour camera with the
// depth-to-colour transform, projected through the colour lens (pinhole with
// radial and tangential distortion, as the colour undistortion uses it) and
// tested against a z-buffer of the colour image, so that a surface the colour
// camera cannot see (hidden behind a nearer one from its position beside the
// depth sensor) does not take the nearer surface's colour.
#include <velmarix/registration.h>

#include "support/simd_clones.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

static_assert(sizeof(ORV_RegisteredPoint) == 12);
static_assert(offsetof(ORV_RegisteredPoint, rgb) == 8);
static_assert(offsetof(ORV_RegisteredPoint, view) == 11);

struct ORV_Registration {
    // Colour camera.
    int width = 0, height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    float k1 = 0, k2 = 0, k3 = 0, p1 = 0, p2 = 0;
    bool distorted = false;
    bool occlusion = true;
    // Beyond this squared normalized radius the distortion polynomial no
    // longer grows with the radius, so a point far outside the view could
    // fold back into the image; such points count as outside.
    float r2Limit = 0;
    float rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float trans[3] = {};
    // Reused between calls.
    std::vector<float> u, v, zc; // per point; zc 0: no point / outside
    std::vector<float> zbuffer;  // per colour pixel, nearest zc
    // One row of points while the z-buffer is filled: the spacings to the
    // neighbours and the boxes the points cover (see splat).
    struct RowWork {
        std::vector<float> spacings, above, below;
        std::vector<int32_t> a0, a1, b0, b1;
        void reserve(size_t cols) {
            if (a0.size() >= cols) return;
            spacings.resize(cols + 1);
            for (auto *f : {&above, &below}) f->resize(cols);
            for (auto *i : {&a0, &a1, &b0, &b1}) i->resize(cols);
        }
    } row;
};

namespace {

constexpr float kNone = std::numeric_limits<float>::infinity();

// The three coordinate channels, read as millimetres.
struct Coordinates {
    const ORV_Channel *c[3];
    float scale = 1;
    size_t elementSize = 0;
};

// One element of a little-endian channel (the host is little-endian x86-64).
template <class T> inline float load(const uint8_t *base, size_t i) {
    T v;
    std::memcpy(&v, base + i * sizeof(T), sizeof(T));
    return float(v);
}

size_t elementOf(ORV_DataFormat f) {
    switch (f) {
    case ORV_DataFormatFloat32: return 4;
    case ORV_DataFormatSInt16:
    case ORV_DataFormatUInt16: return 2;
    default: return 0;
    }
}

ORV_Status checkChannels(const ORV_Channel *x, const ORV_Channel *y, const ORV_Channel *z, Coordinates &out) {
    if (!x || !y || !z || !x->data || !y->data || !z->data) return ORV_StatusInvalidParameter;
    const ORV_Channel *cs[3] = {x, y, z};
    const size_t element = elementOf(x->dataFormat);
    if (!element) return ORV_StatusNotSupported;
    const size_t n = size_t(x->xRes) * x->yRes;
    for (const ORV_Channel *c : cs) {
        if (c->dataFormat != x->dataFormat) return ORV_StatusNotSupported;
        if (c->xRes != x->xRes || c->yRes != x->yRes || c->dataLen < n * element) return ORV_StatusInvalidParameter;
    }
    out = Coordinates{{x, y, z}, x->unit == ORV_UnitMeter ? 1000.0f : 1.0f, element};
    return ORV_StatusOk;
}

bool usable(const ORV_IntrinsicData &p) {
    const float v[] = {p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.p1, p.p2};
    for (float f : v)
        if (!std::isfinite(f)) return false;
    return p.fx != 0 && p.fy != 0 && p.xRes != 0 && p.yRes != 0;
}

// The squared radius up to which r * radial(r^2) keeps growing, capped a
// little beyond the image's corners (a point outside that radius lands
// outside the image in any case).
float radiusLimit(const ORV_Registration &g) {
    double corner = 0;
    for (double u : {-0.5, g.width - 0.5})
        for (double v : {-0.5, g.height - 0.5}) {
            const double x = (u - g.cx) / g.fx, y = (v - g.cy) / g.fy;
            corner = std::max(corner, std::sqrt(x * x + y * y));
        }
    if (!g.distorted) return kNone;
    // Walk outwards until the distorted radius passes 1.5 x the corner's or
    // stops growing.
    const double step = corner / 2000;
    double r = 0, last = 0;
    for (int i = 1; i < 100000; ++i) {
        r = i * step;
        const double r2 = r * r;
        const double rd = r * (((double(g.k3) * r2 + g.k2) * r2 + g.k1) * r2 + 1);
        if (rd <= last) return float((r - step) * (r - step));
        if (rd > 1.5 * corner + 0.5 * std::fabs(double(g.p1)) + 0.5 * std::fabs(double(g.p2))) return float(r2);
        last = rd;
    }
    return float(r * r);
}

// Projects every point; fills g.u, g.v, g.zc (zc 0: no point; negative:
// outside the image, -infinity when it has no projection at all, with u and v
// -1 then). Branch-free, so that the compiler turns it into vector code: the
// distortion terms are computed for every point (they are zero for an
// undistorted lens and leave x and y exactly as they are).
template <class T>
[[gnu::always_inline]] inline void projectBody(const ORV_Registration &g, const uint8_t *xs, const uint8_t *ys,
                                               const uint8_t *zs, float scale, size_t n, float *__restrict us,
                                               float *__restrict vs, float *__restrict zcs) {
    const float R0 = g.rot[0], R1 = g.rot[1], R2 = g.rot[2], R3 = g.rot[3], R4 = g.rot[4], R5 = g.rot[5];
    const float R6 = g.rot[6], R7 = g.rot[7], R8 = g.rot[8], T0 = g.trans[0], T1 = g.trans[1], T2 = g.trans[2];
    const float fx = g.fx, fy = g.fy, cx = g.cx, cy = g.cy, k1 = g.k1, k2 = g.k2, k3 = g.k3, p1 = g.p1, p2 = g.p2;
    const float uMax = float(g.width) - 0.5f, vMax = float(g.height) - 0.5f, r2Limit = g.r2Limit;
    constexpr float kMax = std::numeric_limits<float>::max();
    for (size_t i = 0; i < n; ++i) {
        const float X = load<T>(xs, i) * scale, Y = load<T>(ys, i) * scale, Z = load<T>(zs, i) * scale;
        // Bitwise & and |: every comparison evaluated, no branch.
        const bool point = (std::fabs(X) <= kMax) & (std::fabs(Y) <= kMax) & (std::fabs(Z) <= kMax) &
                           ((X != 0) | (Y != 0) | (Z != 0));
        const float xc = R0 * X + R1 * Y + R2 * Z + T0;
        const float yc = R3 * X + R4 * Y + R5 * Z + T1;
        const float zc = R6 * X + R7 * Y + R8 * Z + T2;
        const float iz = 1.0f / zc;
        const float x = xc * iz, y = yc * iz;
        const float r2 = x * x + y * y;
        const float radial = ((k3 * r2 + k2) * r2 + k1) * r2 + 1;
        const float xy2 = 2 * x * y;
        const float xd = x * radial + p1 * xy2 + p2 * (r2 + 2 * x * x);
        const float yd = y * radial + p1 * (r2 + 2 * y * y) + p2 * xy2;
        const float u = fx * xd + cx, v = fy * yd + cy;
        const bool projected = (zc > 0) & (r2 <= r2Limit);
        const bool inside = (u >= -0.5f) & (u < uMax) & (v >= -0.5f) & (v < vMax);
        us[i] = projected ? u : -1.0f;
        vs[i] = projected ? v : -1.0f;
        zcs[i] = !point ? 0.0f : !projected ? -kNone : inside ? zc : -zc;
    }
}

VELMARIX_AVX2_CLONES void projectFloat(const ORV_Registration &g, const uint8_t *xs, const uint8_t *ys,
                                       const uint8_t *zs, float scale, size_t n, float *us, float *vs, float *zcs) {
    projectBody<float>(g, xs, ys, zs, scale, n, us, vs, zcs);
}
VELMARIX_AVX2_CLONES void projectSInt16(const ORV_Registration &g, const uint8_t *xs, const uint8_t *ys,
                                        const uint8_t *zs, float scale, size_t n, float *us, float *vs, float *zcs) {
    projectBody<int16_t>(g, xs, ys, zs, scale, n, us, vs, zcs);
}
VELMARIX_AVX2_CLONES void projectUInt16(const ORV_Registration &g, const uint8_t *xs, const uint8_t *ys,
                                        const uint8_t *zs, float scale, size_t n, float *us, float *vs, float *zcs) {
    projectBody<uint16_t>(g, xs, ys, zs, scale, n, us, vs, zcs);
}

void project(ORV_Registration &g, const Coordinates &c, size_t n) {
    const uint8_t *xs = c.c[0]->data, *ys = c.c[1]->data, *zs = c.c[2]->data;
    float *us = g.u.data(), *vs = g.v.data(), *zcs = g.zc.data();
    switch (c.c[0]->dataFormat) {
    case ORV_DataFormatFloat32: projectFloat(g, xs, ys, zs, c.scale, n, us, vs, zcs); break;
    case ORV_DataFormatSInt16: projectSInt16(g, xs, ys, zs, c.scale, n, us, vs, zcs); break;
    default: projectUInt16(g, xs, ys, zs, c.scale, n, us, vs, zcs); break;
    }
}

// A point hides behind the z-buffer's surface only when that surface is
// clearly nearer: more than two surfaces that count as one apart.
inline bool hiddenBehind(float z, float front) { return z > front * 1.08f + 30.0f; }

// Half the spacing between two neighbouring points (their u, or their v) when
// they lie on one surface, else -1. On one surface: both have a depth (|zc|,
// neither 0 nor infinite) and the depths differ by little against the depth;
// a step at an object's edge is no surface.
[[gnu::always_inline]] inline float halfSpacing(float za, float zb, float a, float b) {
    za = std::fabs(za), zb = std::fabs(zb);
    const bool same = (za > 0) & (za != kNone) & (zb > 0) & (zb != kNone) &
                      (std::fabs(za - zb) <= 0.04f * std::min(za, zb) + 15.0f);
    return same ? std::fabs(b - a) * 0.5f : -1.0f;
}

// Spacings of one row: h[k + 1] between points k and k + 1 (h[0] and h[cols]
// are -1: no neighbour), or, given two rows, between each point and the one
// below it.
VELMARIX_AVX2_CLONES void rowSpacings(int cols, const float *zc, const float *u, float *__restrict h) {
    h[0] = h[cols] = -1.0f;
    for (int k = 0; k + 1 < cols; ++k) h[k + 1] = halfSpacing(zc[k], zc[k + 1], u[k], u[k + 1]);
}
VELMARIX_AVX2_CLONES void columnSpacings(int cols, const float *zc, const float *v, const float *zcBelow,
                                         const float *vBelow, float *__restrict s) {
    for (int k = 0; k < cols; ++k) s[k] = halfSpacing(zc[k], zcBelow[k], v[k], vBelow[k]);
}

// Smallest whole number >= x, and largest <= x, for x >= -1 (truncation of
// x + 1, which is never negative).
[[gnu::always_inline]] inline int32_t ceilOf(float x) {
    const float t = x + 1.0f;
    const int32_t i = int32_t(t);
    return i - (t == float(i) ? 1 : 0);
}
[[gnu::always_inline]] inline int32_t floorOf(float x) { return int32_t(x + 1.0f) - 1; }

// The boxes of one row of points (columns a0..a1, rows b0..b1 of the colour
// image; empty when a1 < a0). Each point covers a box around its projection,
// half the distance to its neighbours on the same surface on each side (the
// spacing of the other side where one side has no such neighbour), so that a
// surface is covered without gaps and its edge reaches halfway to the next
// point as its true outline does on average. Points projected outside the
// image take part too: their boxes may reach into it. h: the row's
// spacings; above, below: the spacings to the rows above and below (-1 where
// there is none).
VELMARIX_AVX2_CLONES void rowBoxes(int cols, int w, int h, const float *zc, const float *u, const float *v,
                                   const float *hs, const float *above, const float *below, int32_t *__restrict a0,
                                   int32_t *__restrict a1, int32_t *__restrict b0, int32_t *__restrict b1) {
    const float fw = float(w), fh = float(h);
    for (int k = 0; k < cols; ++k) {
        const float c = zc[k], z = std::fabs(c), x = u[k], y = v[k];
        const bool live =
            (z != 0) & (z != kNone) & !((c < 0) & ((x < -fw) | (x > 2 * fw) | (y < -fh) | (y > 2 * fh)));
        float left = hs[k], right = hs[k + 1], up = above[k], down = below[k];
        // A side without a neighbour takes the other side's spacing; a
        // direction without any takes the other direction's (half a pixel
        // when neither has).
        left = left < 0 ? right : left;
        right = right < 0 ? left : right;
        up = up < 0 ? down : up;
        down = down < 0 ? up : down;
        const float vertical = up < 0 ? 0.5f : up;
        left = left < 0 ? vertical : left;
        right = right < 0 ? vertical : right;
        up = up < 0 ? left : up;
        down = down < 0 ? left : down;
        // Bound the box: a neighbour far away in the image is no spacing.
        left = std::min(left, 32.0f), right = std::min(right, 32.0f);
        up = std::min(up, 32.0f), down = std::min(down, 32.0f);
        // Pixels whose centres lie in the box, the bounds clamped to the
        // image before they become whole numbers; a point that covers
        // nothing gets the upper bounds -1 (chosen as floats: a choice
        // between whole numbers here keeps GCC 12 from vectorising for AVX2).
        const float lo = std::clamp(x - left - 0.5f, -1.0f, fw);
        const float hi = live ? std::clamp(x + right + 0.5f, -1.0f, fw) : -1.0f;
        const float top = std::clamp(y - up - 0.5f, -1.0f, fh);
        const float bottom = live ? std::clamp(y + down + 0.5f, -1.0f, fh) : -1.0f;
        a0[k] = std::max(0, ceilOf(lo));
        a1[k] = std::min(w - 1, floorOf(hi));
        b0[k] = std::max(0, ceilOf(top));
        b1[k] = std::min(h - 1, floorOf(bottom));
    }
}

// Fills the z-buffer with the nearest |zc| over every point's box.
void splat(ORV_Registration &g, int cols, int rows) {
    std::fill(g.zbuffer.begin(), g.zbuffer.end(), kNone);
    ORV_Registration::RowWork &t = g.row;
    t.reserve(size_t(cols));
    const int w = g.width, h = g.height;
    const float *us = g.u.data(), *vs = g.v.data(), *zcs = g.zc.data();
    float *above = t.above.data(), *below = t.below.data();
    std::fill_n(below, cols, -1.0f);
    for (int r = 0; r < rows; ++r) {
        const size_t row = size_t(r) * size_t(cols), next = row + size_t(cols);
        std::swap(above, below); // the spacings to the row above were those below it
        if (r + 1 < rows) columnSpacings(cols, zcs + row, vs + row, zcs + next, vs + next, below);
        else std::fill_n(below, cols, -1.0f);
        rowSpacings(cols, zcs + row, us + row, t.spacings.data());
        rowBoxes(cols, w, h, zcs + row, us + row, vs + row, t.spacings.data(), above, below, t.a0.data(),
                 t.a1.data(), t.b0.data(), t.b1.data());
        float *zb = g.zbuffer.data();
        for (int k = 0; k < cols; ++k) {
            const int32_t x0 = t.a0[size_t(k)], x1 = t.a1[size_t(k)], y0 = t.b0[size_t(k)], y1 = t.b1[size_t(k)];
            if (x1 < x0 || y1 < y0) continue;
            const float z = std::fabs(zcs[row + size_t(k)]);
            if (x1 - x0 < 2 && y1 - y0 < 2) {
                // Most boxes are one or two pixels each way: the four corners
                // cover them without loops (a corner may repeat; min is idempotent).
                float *p0 = zb + size_t(y0) * size_t(w), *p1 = zb + size_t(y1) * size_t(w);
                p0[x0] = std::min(p0[x0], z), p0[x1] = std::min(p0[x1], z);
                p1[x0] = std::min(p1[x0], z), p1[x1] = std::min(p1[x1], z);
                continue;
            }
            for (int32_t y = y0; y <= y1; ++y) {
                float *line = zb + size_t(y) * size_t(w);
                for (int32_t x = x0; x <= x1; ++x) line[x] = std::min(line[x], z);
            }
        }
    }
}

ORV_Status prepare(ORV_Registration *g, const ORV_Channel *x, const ORV_Channel *y, const ORV_Channel *z,
                   Coordinates &c, size_t &n) {
    if (!g) return ORV_StatusInvalidParameter;
    if (const ORV_Status s = checkChannels(x, y, z, c); s != ORV_StatusOk) return s;
    n = size_t(x->xRes) * x->yRes;
    if (g->u.size() < n) {
        g->u.resize(n);
        g->v.resize(n);
        g->zc.resize(n);
    }
    g->zbuffer.resize(size_t(g->width) * size_t(g->height));
    project(*g, c, n);
    return ORV_StatusOk;
}

ORV_Status registerPoints(ORV_Registration *g, const ORV_Channel *x, const ORV_Channel *y, const ORV_Channel *z,
                          const ORV_Channel *color, ORV_RegisteredPoint *points, uint32_t pointsLen) {
    if (!g || !points) return ORV_StatusInvalidParameter;
    if (!x || size_t(x->xRes) * x->yRes > pointsLen) return ORV_StatusInvalidParameter;
    size_t pixel = 0;
    if (color) {
        if (color->xRes != g->width || color->yRes != g->height || !color->data) return ORV_StatusInvalidParameter;
        if (color->dataFormat == ORV_DataFormatRgb24) pixel = 3;
        else if (color->dataFormat == ORV_DataFormatRgb565) pixel = 2;
        else return ORV_StatusNotSupported;
        if (color->dataLen < size_t(g->width) * size_t(g->height) * pixel) return ORV_StatusInvalidParameter;
    }
    Coordinates c{};
    size_t n = 0;
    if (const ORV_Status s = prepare(g, x, y, z, c, n); s != ORV_StatusOk) return s;
    if (g->occlusion) splat(*g, x->xRes, x->yRes);
    // Local copies: the compiler cannot tell that the points written do not
    // alias the registration's buffers.
    const size_t w = size_t(g->width);
    const bool occlusion = g->occlusion;
    const float *us = g->u.data(), *vs = g->v.data(), *zcs = g->zc.data(), *front = g->zbuffer.data();
    const uint8_t *rgb = color ? color->data : nullptr;
    for (size_t i = 0; i < n; ++i) {
        ORV_RegisteredPoint &p = points[i];
        const float zc = zcs[i];
        p.rgb[0] = p.rgb[1] = p.rgb[2] = 0;
        p.u = zc == 0 ? -1.0f : us[i];
        p.v = zc == 0 ? -1.0f : vs[i];
        if (!(zc > 0)) {
            p.view = zc == 0 ? ORV_PointViewNoPoint : ORV_PointViewOutside;
            continue;
        }
        // Inside the image u, v >= -0.5: adding 0.5 and truncating rounds.
        const size_t at = size_t(int(p.v + 0.5f)) * w + size_t(int(p.u + 0.5f));
        if (occlusion && hiddenBehind(zc, front[at])) {
            p.view = ORV_PointViewOccluded;
            continue;
        }
        p.view = ORV_PointViewSeen;
        if (pixel == 3) {
            std::memcpy(p.rgb, rgb + at * 3, 3);
        } else if (pixel == 2) {
            const unsigned q = unsigned(rgb[2 * at]) | unsigned(rgb[2 * at + 1]) << 8;
            const unsigned r = q >> 11, gr = (q >> 5) & 63, b = q & 31;
            p.rgb[0] = uint8_t(r << 3 | r >> 2), p.rgb[1] = uint8_t(gr << 2 | gr >> 4), p.rgb[2] = uint8_t(b << 3 | b >> 2);
        }
    }
    return ORV_StatusOk;
}

ORV_Status depthImage(ORV_Registration *g, const ORV_Channel *x, const ORV_Channel *y, const ORV_Channel *z,
                      float *depth, uint32_t depthLen) {
    if (!g || !depth) return ORV_StatusInvalidParameter;
    const size_t pixels = size_t(g->width) * size_t(g->height);
    if (depthLen < pixels) return ORV_StatusInvalidParameter;
    Coordinates c{};
    size_t n = 0;
    if (const ORV_Status s = prepare(g, x, y, z, c, n); s != ORV_StatusOk) return s;
    splat(*g, x->xRes, x->yRes);
    for (size_t i = 0; i < pixels; ++i) depth[i] = g->zbuffer[i] == kNone ? 0.0f : g->zbuffer[i];
    return ORV_StatusOk;
}

ORV_Status create(const ORV_IntrinsicData *color, const ORV_ExtrinsicData *depthToColor, uint32_t flags,
                  ORV_Registration **out) {
    if (!out) return ORV_StatusInvalidParameter;
    *out = nullptr;
    if (!color || !usable(*color)) return ORV_StatusInvalidParameter;
    if (flags & ~uint32_t(ORV_RegistrationFlagColorUndistorted | ORV_RegistrationFlagNoOcclusion))
        return ORV_StatusInvalidParameter;
    if (depthToColor) {
        for (float f : depthToColor->rotation)
            if (!std::isfinite(f)) return ORV_StatusInvalidParameter;
        for (float f : depthToColor->translation)
            if (!std::isfinite(f)) return ORV_StatusInvalidParameter;
    }
    // From malloc like everything handed to clients; freed by ORVfreeRegistration.
    void *memory = std::malloc(sizeof(ORV_Registration));
    if (!memory) return ORV_StatusOutOfMemory;
    auto *g = new (memory) ORV_Registration;
    g->width = color->xRes, g->height = color->yRes;
    g->fx = color->fx, g->fy = color->fy, g->cx = color->cx, g->cy = color->cy;
    const bool undistorted = flags & ORV_RegistrationFlagColorUndistorted;
    if (!undistorted) {
        g->k1 = color->k1, g->k2 = color->k2, g->k3 = color->k3, g->p1 = color->p1, g->p2 = color->p2;
        g->distorted = g->k1 != 0 || g->k2 != 0 || g->k3 != 0 || g->p1 != 0 || g->p2 != 0;
    }
    g->occlusion = !(flags & ORV_RegistrationFlagNoOcclusion);
    if (depthToColor) {
        std::memcpy(g->rot, depthToColor->rotation, sizeof g->rot);
        std::memcpy(g->trans, depthToColor->translation, sizeof g->trans);
    }
    g->r2Limit = radiusLimit(*g);
    *out = g;
    return ORV_StatusOk;
}

template <class F> ORV_Status guarded(F &&f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ORV_StatusOutOfMemory;
    } catch (...) {
        return ORV_StatusRuntimeError;
    }
}

} // namespace

extern "C" ORV_EXPORT ORV_Status ORVcreateRegistration(const ORV_IntrinsicData *color,
                                                       const ORV_ExtrinsicData *depthToColor, uint32_t flags,
                                                       ORV_Registration **out) {
    return guarded([&] { return create(color, depthToColor, flags, out); });
}

extern "C" ORV_EXPORT ORV_Status ORVfreeRegistration(ORV_Registration **registration) {
    if (registration && *registration) {
        (*registration)->~ORV_Registration();
        std::free(*registration);
        *registration = nullptr;
    }
    return ORV_StatusOk;
}

extern "C" ORV_EXPORT ORV_Status ORVregisterPoints(ORV_Registration *registration, const ORV_Channel *x,
                                                   const ORV_Channel *y, const ORV_Channel *z,
                                                   const ORV_Channel *color, ORV_RegisteredPoint *points,
                                                   uint32_t pointsLen) {
    return guarded([&] { return registerPoints(registration, x, y, z, color, points, pointsLen); });
}

extern "C" ORV_EXPORT ORV_Status ORVregisterDepthImage(ORV_Registration *registration, const ORV_Channel *x,
                                                       const ORV_Channel *y, const ORV_Channel *z, float *depth,
                                                       uint32_t depthLen) {
    return guarded([&] { return depthImage(registration, x, y, z, depth, depthLen); });
}
