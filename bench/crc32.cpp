// CRC32ccitt against zlib's crc32 over 64 KiB buffers, both in the same run.
#include <velmarix/checksum.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;

const std::vector<uint8_t> &buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kBufferSize);
        std::mt19937 rng(42);
        for (auto &b : d) b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

void BM_CRC32ccitt(benchmark::State &state) {
    const auto &data = buffer();
    for (auto _ : state) {
        uint32_t crc = CRC32ccitt(data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_ZlibCrc32(benchmark::State &state) {
    const auto &data = buffer();
    for (auto _ : state) {
        uLong crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_CRC32ccitt);
BENCHMARK(BM_ZlibCrc32);

// Collects the byte rates so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            if (run.benchmark_name().rfind("BM_CRC32ccitt", 0) == 0) ours_ = it->second.value;
            if (run.benchmark_name().rfind("BM_ZlibCrc32", 0) == 0) zlib_ = it->second.value;
        }
    }
    double ours_ = 0;
    double zlib_ = 0;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const uint8_t *p = buffer().data();
    if (CRC32ccitt(p, kBufferSize) != crc32(0L, p, kBufferSize)) {
        std::fprintf(stderr, "CRC32ccitt disagrees with zlib\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.ours_ > 0 && reporter.zlib_ > 0)
        std::printf("CRC32ccitt / zlib crc32 throughput: %.2fx\n", reporter.ours_ / reporter.zlib_);
    return 0;
}
