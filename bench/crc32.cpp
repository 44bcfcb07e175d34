// CRC32ccitt against zlib's crc32, both in the same run: 64 KiB buffers (flash
// files, long transfers) and 1472 bytes (one full UDP datagram of the frame
// stream). The table engine, which runs where the processor lacks a
// carry-less multiply, is measured beside them.
#include <velmarix/checksum.h>

#include "bench_util.h"
#include "support/crc32_internal.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Also the length of the shared buffer. The benchmarks read as many bytes as their argument says
// without checking, so no Arg may exceed this.
constexpr size_t kLargest = 64 * 1024;

// Filled once, on the first call. main makes that call before the benchmarks start, so filling is
// never timed and all three engines read the same bytes.
const std::vector<uint8_t> &buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kLargest);
        bench::fillRandom(d, 42);
        return d;
    }();
    return data;
}

void BM_CRC32ccitt(benchmark::State &state) {
    const auto &data = buffer();
    const auto size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        uint32_t crc = CRC32ccitt(data.data(), size);
        benchmark::DoNotOptimize(crc);
    }
    // Google Benchmark turns this total into the bytes_per_second counter, which collect() needs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ZlibCrc32(benchmark::State &state) {
    const auto &data = buffer();
    const auto size = static_cast<uInt>(state.range(0));
    for (auto _ : state) {
        uLong crc = crc32(0L, data.data(), size);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_Crc32Tables(benchmark::State &state) {
    const auto &data = buffer();
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // The table routine works on the bare CRC register, so the all-ones start and the final
        // inversion, which zlib's crc32 does internally, are written out here.
        uint32_t crc = ~orv::crc32TableUpdate(0xFFFFFFFFu, data.data(), size);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_CRC32ccitt)->Arg(kLargest)->Arg(1472);
BENCHMARK(BM_ZlibCrc32)->Arg(kLargest)->Arg(1472);
BENCHMARK(BM_Crc32Tables)->Arg(kLargest)->Arg(1472);

// The byte rates per buffer size, for the ratios printed after the table.
struct Rates {
    double ours = 0, zlib = 0, tables = 0;
};
// Keyed by the argument as text, so sizes print in string order: "1472" comes before "65536".
std::map<std::string, Rates> gRates;

void collect(const benchmark::BenchmarkReporter::Run &run) {
    double rate = 0;
    // Returning before gRates is touched means that a run without a rate creates no entry.
    if (!bench::bytesPerSecond(run, &rate)) return;
    // "BM_ZlibCrc32/1472" arrives split into the function name and "1472", which brings the three
    // engines together under one size. With repetitions the median is reported last and overwrites
    // the single runs.
    const std::string name = run.run_name.function_name;
    const std::string size = run.run_name.args;
    if (name == "BM_CRC32ccitt") gRates[size].ours = rate;
    if (name == "BM_ZlibCrc32") gRates[size].zlib = rate;
    if (name == "BM_Crc32Tables") gRates[size].tables = rate;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const uint8_t *p = buffer().data();
    // A throughput ratio means little if the results differ, so a mismatch over the full 64 KiB
    // ends the program before anything is timed.
    if (CRC32ccitt(p, kLargest) != crc32(0L, p, kLargest)) {
        std::fprintf(stderr, "CRC32ccitt disagrees with zlib\n");
        return 1;
    }
    bench::CollectingReporter reporter(collect);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("carry-less multiply in use: %s\n", orv::crc32HasClmul() ? "yes" : "no");
    // Rates are divided, so above 1 means faster than zlib: 12 GB/s against 4 GB/s prints 3.00x.
    // Sizes for which zlib was not measured are skipped.
    for (const auto &[size, rates] : gRates)
        if (rates.zlib > 0)
            std::printf("%s bytes: CRC32ccitt / zlib crc32 throughput %.2fx (table engine %.2fx)\n",
                        size.c_str(), rates.ours / rates.zlib, rates.tables / rates.zlib);
    return 0;
}
