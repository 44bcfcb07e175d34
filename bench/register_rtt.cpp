// Round trip of one register read through the library, over UDP and over TCP
// control, beside the raw round trip of a 64-byte request on a plain socket to
// the same simulated camera. Prints the median of each and their ratio.
#include <velmarix/velmarix.h>

#include "bench_util.h"
#include "format/control_protocol.h"

#include <ethcam/ethcam.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Made and started in main before the benchmarks run, because each of them asks it for a port, and
// destroyed there once they have finished.
std::unique_ptr<velmarix::sim::EthCamera> gCamera;
// Keyed by the label passed to record. main looks up the same four labels, so a label changed in
// one place must change in the other.
std::map<std::string, std::vector<double>> gSamples; // microseconds per round trip

sockaddr_in cameraAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A read request for one register, as the library would send it.
std::vector<uint8_t> readRequest() {
    // The call hands back a buffer in m and its length in n. The bytes are copied into the vector,
    // which then owns its own storage, so the buffer can be released with free before returning.
    uint8_t *m = nullptr;
    uint32_t n = 0;
    ORVtoByteStream(ORV_EthCommandReadRegister, 0, 6, nullptr, 2, 0, &m, &n);
    std::vector<uint8_t> bytes(m, m + n);
    std::free(m);
    return bytes;
}

// Takes the end time itself, so it must be called right after the answer is in. The duration goes
// two ways: to the library as the manual time of this iteration, and in microseconds to gSamples,
// since the median needs every single value and not a mean.
void record(benchmark::State &state, const char *name, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    gSamples[name].push_back(seconds * 1e6);
}

void BM_RawUdp(benchmark::State &state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = cameraAddress(gCamera->udpControlPort());
    const std::vector<uint8_t> request = readRequest();
    uint8_t answer[1500];
    for (auto _ : state) {
        const auto start = Clock::now();
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        benchmark::DoNotOptimize(::recv(fd, answer, sizeof answer, 0));
        record(state, "raw udp", start);
    }
    ::close(fd);
}

void BM_RawTcp(benchmark::State &state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = cameraAddress(gCamera->tcpControlPort());
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    // Turns off Nagle's algorithm, so that a small request leaves at once and is not held back to
    // be joined with later data.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::vector<uint8_t> request = readRequest();
    uint8_t answer[66];
    for (auto _ : state) {
        const auto start = Clock::now();
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // TCP is a byte stream, so one answer may come in pieces: after 40 bytes the next recv
        // asks for the remaining 26. The round trip ends once all 66 bytes are in, or when recv
        // reports an error or a closed connection.
        size_t got = 0;
        while (got < sizeof answer) {
            const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        record(state, "raw tcp", start);
    }
    ::close(fd);
}

// One body for both transports: tcp picks the port, the control settings and the sample label. The
// handle is opened before the loop and closed after it, so neither is part of a sample.
void BM_ReadRegister(benchmark::State &state, bool tcp) {
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    bench::useLoopbackControl(config, tcp, tcp ? gCamera->tcpControlPort() : gCamera->udpControlPort());
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) {
        state.SkipWithError("open failed");
        return;
    }
    // Keep-alives would only add exchanges of their own.
    ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 0.0f);
    uint32_t value = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (ORVreadRegister(handle, 6, &value, nullptr) != ORV_StatusOk) state.SkipWithError("read failed");
        record(state, tcp ? "library tcp" : "library udp", start);
    }
    ORVclose(&handle);
}

// Takes a copy because nth_element reorders its input. For an even count this is the upper of the
// two middle values: with 3000 samples, index 1500 of the sorted order. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

} // namespace

BENCHMARK(BM_RawUdp)->UseManualTime()->Iterations(3000);
BENCHMARK_CAPTURE(BM_ReadRegister, udp, false)->UseManualTime()->Iterations(3000);
BENCHMARK(BM_RawTcp)->UseManualTime()->Iterations(3000);
BENCHMARK_CAPTURE(BM_ReadRegister, tcp, true)->UseManualTime()->Iterations(3000);

int main(int argc, char **argv) {
    gCamera = std::make_unique<velmarix::sim::EthCamera>();
    std::string error;
    if (!gCamera->start(&error)) {
        std::fprintf(stderr, "simulated camera: %s\n", error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gCamera.reset();

    // A benchmark left out by a command line filter has no entry here. The lookup then creates an
    // empty one, its median is 0, and the ratio prints as 0 without a division by zero.
    const double rawUdp = median(gSamples["raw udp"]), libUdp = median(gSamples["library udp"]);
    const double rawTcp = median(gSamples["raw tcp"]), libTcp = median(gSamples["library tcp"]);
    std::printf("\nmedian round trip (us): raw udp %.1f, ORVreadRegister udp %.1f, ratio %.2f\n", rawUdp, libUdp,
                rawUdp > 0 ? libUdp / rawUdp : 0.0);
    std::printf("median round trip (us): raw tcp %.1f, ORVreadRegister tcp %.1f, ratio %.2f\n", rawTcp, libTcp,
                rawTcp > 0 ? libTcp / rawTcp : 0.0);
    std::printf("target: ratio <= 3\n");
    return 0;
}
