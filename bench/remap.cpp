// Remapping a 640 x 480 Rgb24 image through an undistortion table, beside
// baselines in the same process: a memcpy of the same bytes, and OpenCV's
// remap (nearest neighbour, CV_16SC2 map, one thread) when OpenCV was found
// at build time. The nearest-neighbour loop OpenCV runs for such a map (per
// pixel: read the short pair, check the bounds, copy 3 bytes) is measured in
// any case, so that a ratio is printed without OpenCV too. Two ways of ours:
// the table lookup of cvRemapRgb24, and the compiled runs the frame thread
// uses (what ORVundistortApply costs per frame). Prints each and its speed
// relative to every baseline (baseline time / our time; 2.0 = twice as fast).
#include <velmarix/lens.h>

#include "bench_util.h"
#include "lens/remap.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef VELMARIX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr uint16_t kW = 640, kH = 480;
constexpr size_t kBytes = size_t{kW} * kH * 3;

struct Setup {
    std::vector<uint8_t> src, dst;
    std::vector<uint16_t> table;
    std::vector<orv::RemapRun> runs;
    std::vector<int16_t> shortMap; // the table as OpenCV's CV_16SC2 map: 65535 is -1, outside
    Setup() : src(kBytes), dst(kBytes), table(size_t{kW} * kH * 2) {
        bench::fillPattern(src);
        // The simulated camera's color lens: about 60 degrees, mild barrel.
        ORV_IntrinsicData d{};
        d.xRes = kW, d.yRes = kH;
        d.fx = d.fy = kW * 0.866f;
        d.cx = (kW - 1) / 2.0f, d.cy = (kH - 1) / 2.0f;
        d.k1 = -0.081f, d.k2 = 0.012f, d.p1 = 0.0005f, d.p2 = -0.0003f;
        initUndistortRectifyMapPh(&d, table.data());
        runs = orv::compileRemapTable(table.data(), kW, kH);
        for (uint16_t v : table) shortMap.push_back(static_cast<int16_t>(v));
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void finish(benchmark::State &state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes)); }

void BM_Memcpy(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        std::memcpy(s.dst.data(), s.src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    finish(state);
}

void BM_RemapTable(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        cvRemapRgb24(s.src.data(), s.dst.data(), kW, kH, s.table.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}

void BM_RemapCompiled(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        orv::remapRuns(s.src.data(), s.dst.data(), 3, s.runs);
        benchmark::ClobberMemory();
    }
    finish(state);
}

// OpenCV's nearest-neighbour loop over a CV_16SC2 map, transparent border
// (pixels mapped outside keep their value).
__attribute__((noinline)) void nearestLoop(const uint8_t *src, uint8_t *dst, const int16_t *map) {
    for (int y = 0; y < kH; ++y) {
        const int16_t *xy = map + size_t{kW} * 2 * y;
        uint8_t *d = dst + size_t{kW} * 3 * y;
        for (int x = 0; x < kW; ++x, d += 3) {
            const int sx = xy[2 * x], sy = xy[2 * x + 1];
            if (static_cast<unsigned>(sx) < kW && static_cast<unsigned>(sy) < kH) {
                const uint8_t *p = src + (size_t{kW} * sy + sx) * 3;
                d[0] = p[0];
                d[1] = p[1];
                d[2] = p[2];
            }
        }
    }
}

void BM_NearestLoop(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        nearestLoop(s.src.data(), s.dst.data(), s.shortMap.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}

#ifdef VELMARIX_BENCH_OPENCV
void BM_OpenCvRemap(benchmark::State &state) {
    Setup &s = setup();
    cv::setNumThreads(1);
    const cv::Mat src(kH, kW, CV_8UC3, s.src.data()), map(kH, kW, CV_16SC2, s.shortMap.data());
    cv::Mat dst(kH, kW, CV_8UC3, s.dst.data());
    for (auto _ : state) {
        cv::remap(src, dst, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_TRANSPARENT);
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_OpenCvRemap)->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NearestLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemapTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemapCompiled)->Unit(benchmark::kMicrosecond);

// Keeps the mean time per iteration of each run for the summary.
class Summary : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> wall, cpu;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            wall[r.run_name.function_name] = r.GetAdjustedRealTime();
            cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    std::printf("\n640x480 Rgb24 (%zu bytes), %zu runs in the compiled table; speed relative to each baseline "
                "(baseline time / time, cpu clock; wall clock in brackets):\n",
                kBytes, setup().runs.size());
    // Both clocks: on a loaded machine the wall time also counts waiting for a core.
    const char *baselines[] = {"BM_Memcpy", "BM_NearestLoop", "BM_OpenCvRemap"};
    for (const char *name : {"BM_RemapTable", "BM_RemapCompiled"}) {
        const double w = summary.wall[name], c = summary.cpu[name];
        if (!(w > 0 && c > 0)) continue;
        std::printf("  %-17s cpu %7.1f us:", name, c);
        for (const char *base : baselines) {
            const double bw = summary.wall[base], bc = summary.cpu[base];
            if (bw > 0 && bc > 0) std::printf("  vs %s %.2fx (%.2fx)", base + 3, bc / c, bw / w);
        }
        std::printf("\n");
    }
    return 0;
}
