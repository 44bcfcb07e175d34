// K40 depth conversion and smoothing, each beside a baseline in the same run.
//  - One full frame: distances, amplitudes, flags and X/Y/Z from a raw frame
//    of four sub-images, against a memcpy of the raw frame and against a plain
//    scalar conversion of the same four channels (one loop per channel, one
//    pixel at a time); also printed as a fraction of the frame period at 45
//    frames per second (the budget: 1 ms). Target: at least as fast as the
//    scalar conversion (ratio "speed" >= 1).
//  - Smoothing a 160 x 120 distance image in metres with windows 3, 5 and 7
//    (the budget: 2 ms per frame), against a brute-force bilateral filter with
//    a Gaussian range kernel of the same sigmas and, when CMake found OpenCV,
//    against OpenCV's bilateralFilter on the same float image (one thread).
//    Target: at least 1.5x OpenCV's speed at every window. The mean and
//    largest absolute difference from the brute-force result are printed.
#include "bench_util.h"
#include "k40/depth.h"
#include "k40/device_table.h"
#include "k40/smoothing.h"

#include <benchmark/benchmark.h>

#ifdef VELMARIX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace orv::k40;

constexpr size_t kSub = 38912;
constexpr int kRows = 120, kCols = 160;
constexpr double kFramePeriodUs = 1e6 / 45.0;
constexpr uint32_t kHz = 20000000;

void putWord(std::vector<uint8_t> &f, size_t sub, size_t word, uint32_t v) {
    uint8_t *p = &f[sub * kSub + 4 * word];
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// A scene in metres: a wall at 3 m with a box at 1.2 m in front of it and a
// floor sloping towards the camera, plus a little noise.
std::vector<float> sceneMetres() {
    std::vector<float> d(size_t(kRows) * kCols);
    uint32_t noise = 12345;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            float v = 3.0f;
            if (r > 80) v = 3.0f - 0.04f * float(r - 80);
            if (r > 30 && r < 75 && c > 50 && c < 110) v = 1.2f;
            noise = noise * 1664525u + 1013904223u;
            v += 0.01f * (float(noise >> 16) / 65535.0f - 0.5f);
            d[size_t(r) * kCols + c] = v;
        }
    return d;
}

struct Setup {
    std::vector<uint8_t> raw, copy;
    std::vector<float> dist, amp, x, y, z;
    std::vector<uint32_t> flags;
    std::vector<float> scene, smooth;
    Setup()
        : raw(4 * kSub), copy(4 * kSub), dist(kRows * kCols), amp(kRows * kCols), x(kRows * kCols),
          y(kRows * kCols), z(kRows * kCols), flags(kRows * kCols), scene(sceneMetres()), smooth(kRows * kCols) {
        const uint32_t types[4] = {1, 2, 4, 5};
        const float scale = (149896224.0f / float(kHz)) / 65535.0f;
        for (size_t s = 0; s < 4; ++s) {
            putWord(raw, s, 13, types[s]);
            putWord(raw, s, 98, kHz);
            for (int i = 0; i < kRows * kCols; ++i) {
                const auto v = uint16_t(s == 0 ? scene[size_t(i)] / scale : float((i * 7 + s) & 0xFFF));
                raw[s * kSub + 512 + 2 * size_t(i)] = uint8_t(v);
                raw[s * kSub + 513 + 2 * size_t(i)] = uint8_t(v >> 8);
            }
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The bilateral filter written out: Gaussian spatial weights of the same
// w x w kernel, Gaussian range weights exp(-t^2 / (2 sigmaR^2)), the window
// clipped to the image.
void bruteForceBilateral(const float *in, float *out, int w, float sigmaS, float sigmaR) {
    std::vector<float> kernel(size_t(w) * w);
    fspecial_gauss(w, sigmaS, kernel.data());
    const int h = w / 2;
    const float inv = 1.0f / (2.0f * sigmaR * sigmaR);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            const float centre = in[r * kCols + c];
            float num = 0, den = 0;
            for (int dr = -h; dr <= h; ++dr) {
                const int rr = r + dr;
                if (rr < 0 || rr >= kRows) continue;
                for (int dc = -h; dc <= h; ++dc) {
                    const int cc = c + dc;
                    if (cc < 0 || cc >= kCols) continue;
                    const float v = in[rr * kCols + cc];
                    const float wgt = kernel[size_t(dr + h) * w + dc + h] * std::exp(-(v - centre) * (v - centre) * inv);
                    num += wgt * v;
                    den += wgt;
                }
            }
            out[r * kCols + c] = num / den;
        }
}

void BM_RawFrameMemcpy(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        std::memcpy(s.copy.data(), s.raw.data(), s.raw.size());
        benchmark::ClobberMemory();
    }
}

void BM_K40FullFrame(benchmark::State &state) {
    Setup &s = setup();
    const auto len = uint32_t(s.raw.size());
    const DepthSettings settings; // built-in direction tables, no smoothing
    for (auto _ : state) {
        int code = distances(s.raw.data(), len, s.dist.data(), 76800, kDistanceMetres, settings, nullptr);
        code |= calcAmplitudes(s.raw.data(), len, s.amp.data(), 76800, nullptr);
        code |= calcFlags(s.raw.data(), len, s.flags.data(), 76800, nullptr);
        code |= coordinates3D(s.raw.data(), len, s.x.data(), s.y.data(), s.z.data(), settings, nullptr);
        if (code != 0) state.SkipWithError("conversion failed");
        benchmark::ClobberMemory();
    }
}

// The same four channels converted the plain way: for each channel, each
// pixel read byte by byte from its mirrored place and converted on its own.
// The frame's layout is known (sub-images 0, 1, 2: distance, amplitude, flags).
// Built without automatic vectorisation, as the plain loop a reader would
// write and a compiler would translate one pixel at a time (GCC; other
// compilers build it as they build the rest).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void scalarConversion(Setup &s) {
    const uint8_t *raw = s.raw.data();
    auto pixel = [raw](size_t sub, int r, int c) {
        const uint8_t *p = raw + sub * kSub + 512 + 2 * (size_t(r) * kCols + size_t(kCols - 1 - c));
        return uint16_t(p[0] | p[1] << 8);
    };
    const float scale = (149896224.0f / float(kHz)) / 65535.0f;
    const float *dx = defaultDirectionsX(), *dy = defaultDirectionsY(), *dz = defaultDirectionsZ();
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) s.dist[size_t(r) * kCols + c] = float(pixel(0, r, c)) * scale;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) s.amp[size_t(r) * kCols + c] = float(pixel(1, r, c));
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) s.flags[size_t(r) * kCols + c] = pixel(2, r, c);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            const size_t i = size_t(r) * kCols + c;
            const float d = float(pixel(0, r, c)) * scale;
            s.x[i] = dx[i] * d;
            s.y[i] = dy[i] * d;
            s.z[i] = d * dz[i];
        }
}



void BM_ScalarConversion(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        scalarConversion(s);
        benchmark::ClobberMemory();
    }
}

void BM_Smooth(benchmark::State &state) {
    Setup &s = setup();
    const int w = int(state.range(0));
    for (auto _ : state) {
        if (shiftableBF(s.scene.data(), s.smooth.data(), kRows, kCols, kSmoothSigmaSpatial, kSmoothSigmaRange, w,
                        kSmoothTolerance) != 1)
            state.SkipWithError("smoothing failed");
        benchmark::ClobberMemory();
    }
}

#ifdef VELMARIX_BENCH_OPENCV
// OpenCV's bilateral filter on the same float image, window w (diameter),
// the same sigmas, one thread.
void BM_OpenCvBilateral(benchmark::State &state) {
    Setup &s = setup();
    const int w = int(state.range(0));
    cv::setNumThreads(1);
    const cv::Mat src(kRows, kCols, CV_32FC1, s.scene.data());
    cv::Mat dst(kRows, kCols, CV_32FC1, s.smooth.data());
    for (auto _ : state) {
        cv::bilateralFilter(src, dst, w, double(kSmoothSigmaRange), double(kSmoothSigmaSpatial));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpenCvBilateral)->Arg(3)->Arg(5)->Arg(7)->Unit(benchmark::kMicrosecond);
#endif

void BM_BruteForceBilateral(benchmark::State &state) {
    Setup &s = setup();
    const int w = int(state.range(0));
    for (auto _ : state) {
        bruteForceBilateral(s.scene.data(), s.smooth.data(), w, float(kSmoothSigmaSpatial), float(kSmoothSigmaRange));
        benchmark::ClobberMemory();
    }
}

// Raw phase values with a 1 | 65535 step: order near 1.9 million.
void BM_SmoothRawPhaseStep(benchmark::State &state) {
    Setup &s = setup();
    std::vector<float> step(s.scene.size());
    for (size_t i = 0; i < step.size(); ++i) step[i] = (i % kCols) < kCols / 2 ? 1.0f : 65535.0f;
    const int w = int(state.range(0));
    for (auto _ : state) {
        if (shiftableBF(step.data(), s.smooth.data(), kRows, kCols, kSmoothSigmaSpatial, kSmoothSigmaRange, w,
                        kSmoothTolerance) != 1)
            state.SkipWithError("smoothing failed");
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_RawFrameMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_K40FullFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScalarConversion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Smooth)->Arg(3)->Arg(5)->Arg(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BruteForceBilateral)->Arg(3)->Arg(5)->Arg(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmoothRawPhaseStep)->Arg(3)->Arg(7)->Unit(benchmark::kMicrosecond);

std::map<std::string, double> gMicros; // "name/arg" -> real time per iteration, microseconds

void collect(const benchmark::BenchmarkReporter::Run &run) {
    gMicros[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
}

void report() {
    const double memcpyUs = gMicros["BM_RawFrameMemcpy/"];
    const double frameUs = gMicros["BM_K40FullFrame/"];
    if (memcpyUs > 0 && frameUs > 0)
        std::printf("full K40 frame: %.1f us = %.2fx a memcpy of the raw frame, %.2f%% of the 45 fps frame period\n",
                    frameUs, frameUs / memcpyUs, 100.0 * frameUs / kFramePeriodUs);
    const double scalarUs = gMicros["BM_ScalarConversion/"];
    if (scalarUs > 0 && frameUs > 0)
        std::printf("full K40 frame: speed %.2fx the plain scalar conversion of the same four channels (%.1f us)\n",
                    scalarUs / frameUs, scalarUs);
    Setup &s = setup();
    for (int w : {3, 5, 7}) {
        const std::string arg = "/" + std::to_string(w);
        std::vector<float> ours(s.scene.size()), brute(s.scene.size());
        shiftableBF(s.scene.data(), ours.data(), kRows, kCols, kSmoothSigmaSpatial, kSmoothSigmaRange, w,
                    kSmoothTolerance);
        bruteForceBilateral(s.scene.data(), brute.data(), w, float(kSmoothSigmaSpatial), float(kSmoothSigmaRange));
        double sum = 0, largest = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const double d = std::fabs(double(ours[i]) - double(brute[i]));
            sum += d;
            largest = std::max(largest, d);
        }
        const double smoothUs = gMicros["BM_Smooth" + arg], bruteUs = gMicros["BM_BruteForceBilateral" + arg];
        if (smoothUs > 0 && bruteUs > 0)
            std::printf("smoothing 160x120 window %d: %.3f ms per frame = %.2fx the brute-force bilateral; "
                        "difference from it: mean %.3g m, max %.3g m\n",
                        w, smoothUs / 1000.0, smoothUs / bruteUs, sum / double(ours.size()), largest);
        const double cvUs = gMicros["BM_OpenCvBilateral" + arg];
        if (cvUs > 0 && smoothUs > 0)
            std::printf("smoothing 160x120 window %d: speed %.2fx OpenCV's bilateralFilter (%.3f ms)\n", w,
                        cvUs / smoothUs, cvUs / 1000.0);
        const double stepUs = gMicros["BM_SmoothRawPhaseStep" + arg];
        if (stepUs > 0 && smoothUs > 0)
            std::printf("smoothing a raw-phase 1 | 65535 step, window %d: %.3f ms per frame = %.2fx the metres image\n",
                        w, stepUs / 1000.0, stepUs / smoothUs);
    }
}

} // namespace

int main(int argc, char **argv) {
    bench::CollectingReporter reporter(collect, report);
    return bench::runBenchmarks(argc, argv, &reporter) ? 0 : 1;
}
