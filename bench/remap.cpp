// Remapping a 640 x 480 Rgb24 image through an undistortion table, beside a
// memcpy of the same bytes in the same process. Two ways: the per-pixel table
// lookup of cvRemapRgb24, and the compiled runs the frame thread uses (what
// ORVundistortApply costs per frame). Prints each and its ratio to memcpy
// (throughput of the remap / throughput of memcpy; 1.0 = as fast).
#include <velmarix/lens.h>

#include "bench_util.h"
#include "lens/remap.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kW = 640, kH = 480;
constexpr size_t kBytes = size_t{kW} * kH * 3;

struct Setup {
    std::vector<uint8_t> src, dst;
    std::vector<uint16_t> table;
    std::vector<orv::RemapRun> runs;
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

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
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
    std::printf("\n640x480 Rgb24 (%zu bytes), %zu runs in the compiled table\n", kBytes, setup().runs.size());
    // Both clocks: on a loaded machine the wall time also counts waiting for a core.
    for (const char *name : {"BM_RemapTable", "BM_RemapCompiled"}) {
        const double w = summary.wall[name], c = summary.cpu[name];
        const double mw = summary.wall["BM_Memcpy"], mc = summary.cpu["BM_Memcpy"];
        if (w > 0 && c > 0)
            std::printf("%-18s wall %8.1f us (ratio to memcpy %.2f)  cpu %8.1f us (ratio to memcpy %.2f)\n", name, w,
                        mw / w, c, mc / c);
    }
    return 0;
}
