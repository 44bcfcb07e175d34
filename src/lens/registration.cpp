// Colour for 3D points: each point is moved into the colour camera with the
// depth-to-colour transform, projected through the colour lens (pinhole with
// radial and tangential distortion, as the colour undistortion uses it) and
// tested against a z-buffer of the colour image, so that a surface the colour
// camera cannot see (hidden behind a nearer one from its position beside the
// depth sensor) does not take the nearer surface's colour.
#include <velmarix/registration.h>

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
// outside the image, -infinity when it has no projection at all).
template <class T> void projectAs(ORV_Registration &g, const Coordinates &c, size_t n) {
    const float *R = g.rot, *T3 = g.trans;
    const float fx = g.fx, fy = g.fy, cx = g.cx, cy = g.cy, k1 = g.k1, k2 = g.k2, k3 = g.k3, p1 = g.p1, p2 = g.p2;
    const float uMax = float(g.width) - 0.5f, vMax = float(g.height) - 0.5f, scale = c.scale, r2Limit = g.r2Limit;
    const bool distorted = g.distorted;
    const uint8_t *xs = c.c[0]->data, *ys = c.c[1]->data, *zs = c.c[2]->data;
    float *us = g.u.data(), *vs = g.v.data(), *zcs = g.zc.data();
    for (size_t i = 0; i < n; ++i) {
        const float X = load<T>(xs, i) * scale, Y = load<T>(ys, i) * scale, Z = load<T>(zs, i) * scale;
        if (!(std::isfinite(X) && std::isfinite(Y) && std::isfinite(Z)) || (X == 0 && Y == 0 && Z == 0)) {
            zcs[i] = 0;
            continue;
        }
        const float xc = R[0] * X + R[1] * Y + R[2] * Z + T3[0];
        const float yc = R[3] * X + R[4] * Y + R[5] * Z + T3[1];
        const float zc = R[6] * X + R[7] * Y + R[8] * Z + T3[2];
        if (!(zc > 0)) {
            zcs[i] = -kNone;
            continue;
        }
        const float iz = 1.0f / zc;
        float x = xc * iz, y = yc * iz;
        if (distorted) {
            const float r2 = x * x + y * y;
            if (r2 > r2Limit) {
                zcs[i] = -kNone;
                continue;
            }
            const float radial = ((k3 * r2 + k2) * r2 + k1) * r2 + 1;
            const float xy2 = 2 * x * y;
            const float xd = x * radial + p1 * xy2 + p2 * (r2 + 2 * x * x);
            const float yd = y * radial + p1 * (r2 + 2 * y * y) + p2 * xy2;
            x = xd, y = yd;
        }
        const float u = fx * x + cx, v = fy * y + cy;
        us[i] = u, vs[i] = v;
        zcs[i] = (u >= -0.5f && u < uMax && v >= -0.5f && v < vMax) ? zc : -zc;
    }
}

void project(ORV_Registration &g, const Coordinates &c, size_t n) {
    switch (c.c[0]->dataFormat) {
    case ORV_DataFormatFloat32: projectAs<float>(g, c, n); break;
    case ORV_DataFormatSInt16: projectAs<int16_t>(g, c, n); break;
    default: projectAs<uint16_t>(g, c, n); break;
    }
}

// Two neighbouring points lie on one surface when their depths differ by
// little against their depth: a step at an object's edge is no surface.
inline bool sameSurface(float a, float b) {
    return b > 0 && b != kNone && std::fabs(a - b) <= 0.04f * std::min(a, b) + 15.0f;
}

// A point hides behind the z-buffer's surface only when that surface is
// clearly nearer: more than two surfaces that count as one apart.
inline bool hiddenBehind(float z, float front) { return z > front * 1.08f + 30.0f; }

// Fills the z-buffer: each point covers a box around its projection, half
// the distance to its neighbours on the same surface on each side (the
// spacing of the other side where one side has no such neighbour), so that a
// surface is covered without gaps and its edge reaches halfway to the next
// point as its true outline does on average. Points projected outside the
// image take part too: their boxes may reach into it.
void splat(ORV_Registration &g, int cols, int rows) {
    std::fill(g.zbuffer.begin(), g.zbuffer.end(), kNone);
    const int w = g.width, h = g.height;
    const float *us = g.u.data(), *vs = g.v.data(), *zcs = g.zc.data();
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < cols; ++k) {
            const size_t i = size_t(r) * size_t(cols) + size_t(k);
            const float z = std::fabs(zcs[i]);
            if (z == 0 || z == kNone) continue;
            const float u = us[i], v = vs[i];
            if (zcs[i] < 0 && (u < -w || u > 2 * w || v < -h || v > 2 * h)) continue;
            // Half the spacing to each side's neighbour; a side without one
            // takes the other side's.
            float left = -1, right = -1, up = -1, down = -1;
            if (k > 0 && sameSurface(z, std::fabs(zcs[i - 1]))) left = std::fabs(u - us[i - 1]) * 0.5f;
            if (k + 1 < cols && sameSurface(z, std::fabs(zcs[i + 1]))) right = std::fabs(us[i + 1] - u) * 0.5f;
            if (r > 0 && sameSurface(z, std::fabs(zcs[i - size_t(cols)])))
                up = std::fabs(v - vs[i - size_t(cols)]) * 0.5f;
            if (r + 1 < rows && sameSurface(z, std::fabs(zcs[i + size_t(cols)])))
                down = std::fabs(vs[i + size_t(cols)] - v) * 0.5f;
            if (left < 0) left = right;
            if (right < 0) right = left;
            if (up < 0) up = down;
            if (down < 0) down = up;
            if (left < 0) left = right = up < 0 ? 0.5f : up;
            if (up < 0) up = down = left;
            // Bound the box: a neighbour far away in the image is no spacing.
            left = std::min(left, 32.0f), right = std::min(right, 32.0f);
            up = std::min(up, 32.0f), down = std::min(down, 32.0f);
            // Pixels whose centres lie in the box. The bounds are clamped to
            // the image before they become integers, so truncation rounds
            // the way ceil and floor would.
            const float lo = std::clamp(u - left - 0.5f, -1.0f, float(w)), hi = std::clamp(u + right + 0.5f, -1.0f, float(w));
            const float top = std::clamp(v - up - 0.5f, -1.0f, float(h)), bottom = std::clamp(v + down + 0.5f, -1.0f, float(h));
            const int a0 = std::max(0, int(lo + 1.0f) - (lo + 1.0f == float(int(lo + 1.0f)) ? 1 : 0));
            const int a1 = std::min(w - 1, int(hi + 1.0f) - 1);
            const int b0 = std::max(0, int(top + 1.0f) - (top + 1.0f == float(int(top + 1.0f)) ? 1 : 0));
            const int b1 = std::min(h - 1, int(bottom + 1.0f) - 1);
            for (int b = b0; b <= b1; ++b) {
                float *row = &g.zbuffer[size_t(b) * size_t(w)];
                for (int a = a0; a <= a1; ++a) row[a] = std::min(row[a], z);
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
    const int w = g->width;
    for (size_t i = 0; i < n; ++i) {
        ORV_RegisteredPoint &p = points[i];
        p.rgb[0] = p.rgb[1] = p.rgb[2] = 0;
        const float zc = g->zc[i];
        if (zc == 0) {
            p.u = p.v = -1;
            p.view = ORV_PointViewNoPoint;
            continue;
        }
        p.u = g->u[i], p.v = g->v[i];
        if (zc < 0) {
            p.view = ORV_PointViewOutside;
            continue;
        }
        // Inside the image u, v >= -0.5: adding 0.5 and truncating rounds.
        const size_t at = size_t(int(p.v + 0.5f)) * size_t(w) + size_t(int(p.u + 0.5f));
        if (g->occlusion && hiddenBehind(zc, g->zbuffer[at])) {
            p.view = ORV_PointViewOccluded;
            continue;
        }
        p.view = ORV_PointViewSeen;
        if (pixel == 3) {
            std::memcpy(p.rgb, color->data + at * 3, 3);
        } else if (pixel == 2) {
            const unsigned q = unsigned(color->data[2 * at]) | unsigned(color->data[2 * at + 1]) << 8;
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
