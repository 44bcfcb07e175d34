// Undistortion tables of the pinhole and fisheye lens models, and remapping of
// Rgb24 / Rgb565 images through a table.
#include "lens/remap.h"

#include <velmarix/lens.h>

#include "support/guard.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace {

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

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

namespace {

// Pixels [first, last) of the table lookup, one by one.
void remapTableRgb24Scalar(const uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, const uint16_t *map,
                           uint32_t first, uint32_t last) {
    for (uint32_t k = first; k < last; ++k) {
        const uint16_t sx = map[2 * k], sy = map[2 * k + 1];
        if (sx >= width || sy >= height) continue;
        const uint8_t *s = src + 3 * (size_t{sy} * width + sx);
        uint8_t *d = dst + 3 * size_t{k};
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
}

// Eight pixels at a time: the eight source pixels are gathered as 4-byte words
// and their first three bytes packed into 24 bytes of destination. A group
// with a pair outside the image, or one that reads the very last source
// pixel (its fourth byte would lie past the image), goes pixel by pixel, so
// the result is the same as the scalar loop's byte for byte.
__attribute__((target("avx2"))) void remapTableRgb24Avx2(const uint8_t *src, uint8_t *dst, uint16_t width,
                                                         uint16_t height, const uint16_t *map, uint32_t pixels) {
    const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
    const __m256i widthV = _mm256_set1_epi32(width), heightV = _mm256_set1_epi32(height);
    const __m256i lastV = _mm256_set1_epi32(static_cast<int>(pixels - 1));
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const uint32_t groups = pixels / 8 * 8;
    for (uint32_t k = 0; k < groups; k += 8) {
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(map + 2 * size_t{k}));
        const __m256i x = _mm256_and_si256(pairs, lowHalf), y = _mm256_srli_epi32(pairs, 16);
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(y, widthV), x);
        const __m256i usable = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(widthV, x), _mm256_cmpgt_epi32(heightV, y)),
            _mm256_cmpgt_epi32(lastV, index));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(usable)) != 0xFF) {
            remapTableRgb24Scalar(src, dst, width, height, map, k, k + 8);
            continue;
        }
        const __m256i offset = _mm256_add_epi32(index, _mm256_add_epi32(index, index));
        const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(src), offset, 1);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
        uint8_t *d = dst + 3 * size_t{k};
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 16), _mm256_extracti128_si256(packed, 1));
    }
    remapTableRgb24Scalar(src, dst, width, height, map, groups, pixels);
}

} // namespace

ORV_Status cvRemapRgb24(const uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, const uint16_t *map) {
    if (!src || !dst || !map) return ORV_StatusInvalidParameter;
    const uint32_t pixels = uint32_t{width} * height;
    // Gather offsets are signed 32-bit byte offsets.
    if (kHaveAvx2 && pixels > 0 && uint64_t{pixels} * 3 < 0x7FFFFFFFu)
        remapTableRgb24Avx2(src, dst, width, height, map, pixels);
    else
        remapTableRgb24Scalar(src, dst, width, height, map, 0, pixels);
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
