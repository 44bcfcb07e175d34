// ORVparseFrame on 640 x 480 frame blocks against memcpy of the same payload
// bytes into buffers of the same sizes, both in the same run: a plain copy
// mode (four phase images), the axis exchange (X, Y, Z and amplitudes) and
// the sign extension of packed raw values (two raw channels).
#include <velmarix/checksum.h>
#include <velmarix/velmarix.h>

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kWidth = 640, kHeight = 480;
constexpr size_t kChannelBytes = size_t{kWidth} * kHeight * 2;

struct Scenario {
    const char *name;
    int mode;
    uint8_t channels;
    uint32_t rawFormatCodes;
};

// Indexed by the benchmark argument.
const Scenario kScenarios[] = {
    {"copy (mode 7, 4 x UInt16)", 7, 4, 0},
    {"axis exchange (mode 4, XYZ + amplitude)", 4, 4, 0},
    {"sign extension (mode 25, raw codes 1 and 0)", 25, 2, 0x01},
};

std::vector<uint8_t> makeBlock(const Scenario &s) {
    std::vector<uint8_t> block(64 + kChannelBytes * s.channels);
    auto put16 = [&](size_t at, uint16_t v) {
        block[at] = static_cast<uint8_t>(v >> 8);
        block[at + 1] = static_cast<uint8_t>(v);
    };
    put16(2, 3);
    put16(4, kWidth);
    put16(6, kHeight);
    block[8] = s.channels;
    put16(10, static_cast<uint16_t>(s.mode << 3));
    put16(48, static_cast<uint16_t>(s.rawFormatCodes >> 16));
    put16(50, static_cast<uint16_t>(s.rawFormatCodes));
    put16(62, crc16_ccitt(block.data() + 2, 60));
    bench::fillRandom(std::span(block).subspan(64), 7);
    return block;
}

// A few frames stay alive at a time, as in the frame queue of a client; the
// baseline copies into as many sets of buffers, so that both write to the
// same amount of memory.
constexpr size_t kInFlight = 3;

const std::vector<uint8_t> &blockFor(size_t index) {
    static std::map<size_t, std::vector<uint8_t>> blocks;
    auto it = blocks.find(index);
    if (it == blocks.end()) it = blocks.emplace(index, makeBlock(kScenarios[index])).first;
    return it->second;
}

void BM_Memcpy(benchmark::State &state) {
    const auto index = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> &block = blockFor(index);
    std::vector<std::vector<uint8_t>> sets[kInFlight];
    for (auto &set : sets) set.assign(kScenarios[index].channels, std::vector<uint8_t>(kChannelBytes));
    size_t slot = 0;
    for (auto _ : state) {
        const uint8_t *src = block.data() + 64;
        for (auto &c : sets[slot]) {
            std::memcpy(c.data(), src, kChannelBytes);
            src += kChannelBytes;
            benchmark::DoNotOptimize(c.data());
        }
        benchmark::ClobberMemory();
        slot = (slot + 1) % kInFlight;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (block.size() - 64)));
}

void BM_ParseFrame(benchmark::State &state) {
    const auto index = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> block = blockFor(index);
    ORV_Frame *frames[kInFlight] = {};
    size_t slot = 0;
    for (auto _ : state) {
        if (frames[slot]) ORVfreeFrame(&frames[slot]);
        if (ORVparseFrame(nullptr, block.data(), static_cast<uint32_t>(block.size()), &frames[slot]) != ORV_StatusOk) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(frames[slot]);
        slot = (slot + 1) % kInFlight;
    }
    for (ORV_Frame *&f : frames)
        if (f) ORVfreeFrame(&f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (block.size() - 64)));
}

BENCHMARK(BM_Memcpy)->DenseRange(0, 2);
BENCHMARK(BM_ParseFrame)->DenseRange(0, 2);

// The byte rates per scenario, for the ratios printed after the table.
struct Rates {
    double memcpy = 0, parse = 0;
};
std::map<size_t, Rates> gRates;

void collect(const benchmark::BenchmarkReporter::Run &run) {
    double rate = 0;
    if (!bench::bytesPerSecond(run, &rate)) return;
    const std::string name = run.run_name.function_name;
    const size_t index = std::stoul(run.run_name.args);
    if (name == "BM_Memcpy") gRates[index].memcpy = rate;
    if (name == "BM_ParseFrame") gRates[index].parse = rate;
}

void printRatios() {
    std::printf("\nORVparseFrame / memcpy of the same bytes (640 x 480):\n");
    for (const auto &[index, r] : gRates) {
        if (r.memcpy <= 0 || r.parse <= 0) continue;
        const double floor = index == 0 ? 0.8 : 0.5;
        const double ratio = r.parse / r.memcpy;
        std::printf("  %-46s %.2fx  (target >= %.1fx) %s\n", kScenarios[index].name, ratio, floor,
                    ratio >= floor ? "ok" : "BELOW TARGET");
    }
}

} // namespace

int main(int argc, char **argv) {
    bench::CollectingReporter reporter(collect, printRatios);
    return bench::runBenchmarks(argc, argv, &reporter) ? 0 : 1;
}
