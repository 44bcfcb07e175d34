// Inspection and repair of recordings full of false record starts: every six
// bytes a length that fits the file followed by the block preamble, so that
// every position looks like the start of a record. The time per MB at 1, 4
// and 16 MB, each beside the time per MB of the 1 MB file (flat means linear
// in the file size) and beside the inspection of an intact recording of the
// same size.
#include <velmarix/velmarix.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMB = 1 << 20;

std::string benchDir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/velmarix-bench-mox-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

std::string header() {
    return std::string("2024-01-02 03:04:05\n") + orvGrabVersionKey + "2\n" + orvGrabDeviceTypeKey + "2e\n" +
           orvGrabTotalFrameCountKey + "000000000000\n" + orvGrabSeparator + "\n";
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The crafted file: header, then [length, 0x05 0xB1] every six bytes, the
// length a quarter of the file (it fits from most places).
std::vector<uint8_t> crafted(size_t size) {
    const std::string h = header();
    std::vector<uint8_t> out(h.begin(), h.end());
    const uint32_t n = static_cast<uint32_t>(size / 4);
    while (out.size() + 6 <= size) {
        uint8_t cell[6];
        std::memcpy(cell, &n, 4);
        cell[4] = 0x05;
        cell[5] = 0xB1;
        out.insert(out.end(), cell, cell + 6);
    }
    return out;
}

// An intact recording of about `size` bytes: 64x48 distance frames.
std::vector<uint8_t> intact(size_t size) {
    const std::string h = header();
    std::vector<uint8_t> out(h.begin(), h.end());
    std::vector<uint8_t> block;
    uint32_t counter = 0;
    while (out.size() < size) {
        auto *f = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
        f->frameCounter = counter++;
        f->timeStamp = counter * 40000;
        auto *data = static_cast<uint8_t *>(std::calloc(64 * 48, 2));
        ORVinsertChannelDataIntoFrame(f, ORV_ChannelIdDistance, 64, 48, ORV_DataFormatUInt16, ORV_UnitMillimeter, 0,
                                      0, data, 64 * 48 * 2);
        uint32_t length = 0;
        ORVgetSerializedLength(f, &length);
        block.resize(length);
        ORVserializeFrame(f, block.data(), &length);
        ORVfreeFrame(&f);
        const uint8_t *len = reinterpret_cast<const uint8_t *>(&length);
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), block.begin(), block.begin() + length);
        out.insert(out.end(), len, len + 4);
    }
    return out;
}

std::map<std::string, double> gSecondsPerMB;

void run(benchmark::State &state, const char *kind, bool repair) {
    const size_t size = static_cast<size_t>(state.range(0)) * kMB;
    const std::vector<uint8_t> bytes = std::strcmp(kind, "crafted") == 0 ? crafted(size) : intact(size);
    const std::string path = benchDir() + "/" + kind + std::to_string(state.range(0)) + ".moxstream";
    double total = 0;
    for (auto _ : state) {
        writeFile(path, bytes);
        ORV_MoxstreamReport report;
        const auto start = Clock::now();
        const ORV_Status status =
            repair ? ORVrepairMoxstreamFile(path.c_str(), &report) : ORVinspectMoxstreamFile(path.c_str(), &report);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != ORV_StatusOk) state.SkipWithError("inspection failed");
        state.SetIterationTime(seconds);
        total += seconds;
    }
    std::filesystem::remove(path);
    const double mb = double(bytes.size()) / kMB;
    gSecondsPerMB[std::string(repair ? "repair " : "inspect ") + kind + " " + std::to_string(state.range(0))] =
        total / double(state.iterations()) / mb;
}

void BM_InspectCrafted(benchmark::State &state) { run(state, "crafted", false); }
void BM_RepairCrafted(benchmark::State &state) { run(state, "crafted", true); }
void BM_InspectIntact(benchmark::State &state) { run(state, "intact", false); }

} // namespace

BENCHMARK(BM_InspectIntact)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectCrafted)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairCrafted)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (const char *what : {"inspect crafted", "repair crafted"}) {
        const double base = gSecondsPerMB[std::string(what) + " 1"];
        for (int mb : {1, 4, 16}) {
            const std::string key = std::string(what) + " " + std::to_string(mb);
            if (!gSecondsPerMB.count(key)) continue;
            const double perMB = gSecondsPerMB[key];
            const double intactPerMB = gSecondsPerMB["inspect intact " + std::to_string(mb)];
            std::printf("%s %2d MB: %.1f ms per MB; ratio to 1 MB %.2f; to an intact recording %.1f\n", what, mb,
                        perMB * 1e3, base > 0 ? perMB / base : 0.0, intactPerMB > 0 ? perMB / intactPerMB : 0.0);
        }
    }
    std::filesystem::remove_all(benchDir());
    return 0;
}
