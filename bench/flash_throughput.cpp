// Flash update throughput against the simulated camera: packet mode over UDP
// control and whole-file mode over TCP control. Measures the transfer itself
// (first progress report to the 75 % that ends it; the device's storing
// afterwards is polled once a second and not counted) and compares it with
// the rate the transfer's own pacing allows: a 22 ms pause after every
// 768-byte packet, or after each of the ten (eleven) pieces of a whole file.
#include <velmarix/velmarix.h>

#include "bench_util.h"

#include <ethcam/ethcam.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point gStart, gEnd;

int progress(ORV_Status status, uint8_t percentage) {
    if (status != ORV_StatusOk) return 0;
    if (percentage == 0) gStart = Clock::now();
    if (percentage == 75) gEnd = Clock::now();
    return 0;
}

struct Result {
    double bytesPerSecond = 0;
    double pacedBytesPerSecond = 0;
};
std::map<std::string, Result> gResults;

void run(benchmark::State &state, bool udp, uint32_t size) {
    velmarix::sim::EthCameraOptions o;
    if (udp) o.tcpControl.reset();
    else o.udpControl.reset();
    o.frameRate = 0;
    o.flashStepMs = 1;
    velmarix::sim::EthCamera cam(o);
    if (!cam.start()) {
        state.SkipWithError("camera did not start");
        return;
    }
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    bench::useLoopbackControl(config, !udp, udp ? cam.udpControlPort() : cam.tcpControlPort());
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> data(size);
    bench::fillPattern(data);
    double seconds = 0;
    for (auto _ : state) {
        ORV_FlashUpdateConfig c{ORV_FlashTargetFirmware, 0, 0, data.data(), size};
        if (ORVflashUpdate(handle, &c, progress) != ORV_StatusOk) {
            state.SkipWithError("update failed");
            break;
        }
        const double s = std::chrono::duration<double>(gEnd - gStart).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    ORVclose(&handle);
    if (state.iterations() == 0 || seconds <= 0) return;
    const double rate = double(size) * double(state.iterations()) / seconds;
    // Pauses inside the measured window: after every packet or piece but the last.
    const uint32_t pieces = udp ? (size + 767) / 768 : ((size + 64) % 10 ? 11 : 10);
    const uint32_t pauses = pieces > 1 ? pieces - 1 : 1;
    Result &r = gResults[udp ? "udp packets" : "tcp whole file"];
    r.bytesPerSecond = rate;
    r.pacedBytesPerSecond = double(size) / (pauses * 0.022);
    state.counters["bytes_per_second"] = rate;
}

void BM_FlashUdpPackets(benchmark::State &state) { run(state, true, uint32_t(state.range(0))); }
void BM_FlashTcpWholeFile(benchmark::State &state) { run(state, false, uint32_t(state.range(0))); }

BENCHMARK(BM_FlashUdpPackets)->Arg(64 * 1024)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashTcpWholeFile)->Arg(1024 * 1024)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (const auto &[name, r] : gResults)
        std::printf("%-15s %12.0f bytes/s  pacing allows %12.0f bytes/s  ratio %.2f\n", name.c_str(),
                    r.bytesPerSecond, r.pacedBytesPerSecond, r.bytesPerSecond / r.pacedBytesPerSecond);
    return 0;
}
