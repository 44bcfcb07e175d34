// The serial interface over a pseudo-terminal whose simulated camera paces its
// output to a real line's rate. Register round trip through the library at
// 115200 and 921600 baud, beside the same exchange written and read on the
// bare port, and beside the line's own byte time for the request and the
// answer (13 + 16 bytes of 10 bits); image frames per second at 921600 baud
// beside the line's ceiling for that frame size; and the register round trip
// while images stream at 921600 baud (as fast as the line carries them),
// through the library and as a bare exchange on the port in the same run:
// the library's 99th percentile beside the bare exchange's.
#include <velmarix/velmarix.h>

#include "support/serial_port.h"
#include "uart/frame_codec.h"

#include <serial/serialcam.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orv;

namespace {

using Clock = std::chrono::steady_clock;
// main builds its sample keys from these rates, so they have to match the Arg values registered
// for BM_BarePort and BM_ReadRegister; a rate without samples prints as 0.
constexpr uint32_t kBauds[] = {115200, 921600};
constexpr double kRoundTripBytes = 13 + 16;

// Filled by record and read by main once the runs are over. The keys are "bare " or "library "
// followed by the baud rate or by "streaming"; the writing and the reading side must spell them
// alike, because operator[] silently creates an empty entry for an unknown key.
std::map<std::string, std::vector<double>> gSamples; // microseconds per round trip
double gFramesPerSecond = 0;
// Stays 0 until BM_ImageStream has its camera, which is how main knows to leave out the image
// line.
double gFrameBytes = 0;

// Returns null after printing the reason when the camera does not start, so callers check before
// using portPath(). The caller owns the camera and keeps it until its port or handle is closed.
std::unique_ptr<velmarix::sim::SerialCamera> camera(uint32_t baud, uint16_t frameRate) {
    velmarix::sim::SerialCameraOptions o;
    o.baudRate = baud;
    o.frameRate = frameRate;
    auto cam = std::make_unique<velmarix::sim::SerialCamera>(o);
    std::string error;
    if (!cam->start(&error)) {
        std::fprintf(stderr, "simulated camera: %s\n", error.c_str());
        return nullptr;
    }
    return cam;
}

// The clock is read first, which keeps the map lookup and the push_back out of the sample. The
// same duration goes to the benchmark in seconds, as manual timing expects, and to gSamples in
// microseconds: 0.0025 s is stored as 2500.
void record(benchmark::State &state, const std::string &name, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    gSamples[name].push_back(seconds * 1e6);
}

// The request written and its 16-byte answer read on the bare port.
void BM_BarePort(benchmark::State &state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    auto cam = camera(baud, 0);
    SerialHandle port = nullptr;
    if (!cam || ORVserialOpen(cam->portPath().c_str(), baud, 8, 1, 0, &port) != ORV_StatusOk) {
        state.SkipWithError("no port");
        return;
    }
    // The same 2, 1 and 6 appear in BM_ReadRegister as receiver address, transmitter address and
    // register, so both benchmarks time the same exchange.
    const auto request = orv::uart::encodeReadRequest(2, 1, 6);
    uint8_t answer[16];
    uint32_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        ORVserialWrite(port, request.data(), request.size(), &n);
        if (ORVserialRead(port, answer, sizeof answer, &n) != ORV_StatusOk) state.SkipWithError("no answer");
        record(state, "bare " + std::to_string(baud), start);
    }
    ORVserialClose(port);
}

void BM_ReadRegister(benchmark::State &state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    auto cam = camera(baud, 0);
    if (!cam) {
        state.SkipWithError("no camera");
        return;
    }
    // The config holds only a raw pointer to these characters, so the string is a named local that
    // outlives the handle; a temporary from portPath() would leave the pointer dangling.
    const std::string path = cam->portPath();
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericUart;
    config.uartPortName = const_cast<char *>(path.c_str());
    config.uartBaudRate = baud;
    config.uartTransmitterAddress = 1;
    config.uartReceiverAddress = 2;
    ORV_WrapperInst *handle = nullptr;
    // Opened once, ahead of the loop, so connection setup is not part of any sample.
    if (ORVopen(&config, &handle) != ORV_StatusOk) {
        state.SkipWithError("open failed");
        return;
    }
    uint32_t value = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (ORVreadRegister(handle, 6, &value, nullptr) != ORV_StatusOk) state.SkipWithError("read failed");
        record(state, "library " + std::to_string(baud), start);
    }
    ORVclose(&handle);
}

// Atomic because the callback may count on another thread while the benchmark thread sleeps. It is
// not reset; BM_ImageStream works with the difference of two readings.
std::atomic<int> gFrames{0};
void onFrame(ORV_WrapperInst *, ORV_Frame *) { gFrames++; }

// Images as fast as the line carries them (the camera asks for 1000 per second).
void BM_ImageStream(benchmark::State &state) {
    constexpr uint32_t baud = 921600;
    auto cam = camera(baud, 1000);
    if (!cam) {
        state.SkipWithError("no camera");
        return;
    }
    gFrameBytes = double(cam->makeImagePayload().size() + 11);
    const std::string path = cam->portPath();
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericUart;
    config.uartPortName = const_cast<char *>(path.c_str());
    config.uartBaudRate = baud;
    config.uartTransmitterAddress = 1;
    config.uartReceiverAddress = 2;
    config.frameArrivedEx = onFrame;
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        // This wait comes before both the first count and the start time, so frames arriving
        // during it do not enter the rate.
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the stream settle
        const int before = gFrames.load();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Divides by the measured time, since sleep_for may last longer than asked: 30 more frames
        // in 2.0 s give 15 frames/s.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        gFramesPerSecond = (gFrames.load() - before) / seconds;
        state.SetIterationTime(seconds);
    }
    ORVclose(&handle);
}

// While the camera streams images: the request written on the bare port and
// the stream scanned until the answer arrives (images are skipped).
void BM_BarePortStreaming(benchmark::State &state) {
    constexpr uint32_t baud = 921600;
    auto cam = camera(baud, 1000);
    SerialHandle port = nullptr;
    if (!cam || ORVserialOpen(cam->portPath().c_str(), baud, 8, 1, 0, &port) != ORV_StatusOk) {
        state.SkipWithError("no port");
        return;
    }
    const auto request = orv::uart::encodeReadRequest(2, 1, 6);
    // Lives outside the loop so that an image cut off at the end of one chunk, or of one
    // iteration, is continued by the bytes appended next.
    orv::uart::FrameScanner scanner(1, baud);
    orv::uart::Frame frame;
    uint8_t chunk[4096];
    uint32_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        ORVserialWrite(port, request.data(), request.size(), &n);
        bool answered = false;
        // The limit of 3 s ends an iteration whose answer does not come. A read that fails appends
        // nothing and the loop simply tries again until then.
        while (!answered && Clock::now() - start < std::chrono::seconds(3)) {
            uint32_t got = 0;
            if (orvSerialReadSome(port, chunk, sizeof chunk, &got, 50) == ORV_StatusOk) scanner.append({chunk, got});
            // Takes out everything the scanner can deliver before reading again, going on even
            // after the answer is found, so complete frames are not left over for the next
            // iteration. Results other than a register answer are passed over.
            for (;;) {
                const auto r = scanner.next(frame);
                if (r == orv::uart::ScanResult::NeedMore) break;
                if (r == orv::uart::ScanResult::Frame && frame.command() == orv::uart::CommandRegisterAnswer)
                    answered = true;
            }
        }
        if (!answered) state.SkipWithError("no answer");
        record(state, "bare streaming", start);
    }
    ORVserialClose(port);
}

void BM_ReadRegisterStreaming(benchmark::State &state) {
    constexpr uint32_t baud = 921600;
    auto cam = camera(baud, 1000);
    if (!cam) {
        state.SkipWithError("no camera");
        return;
    }
    const std::string path = cam->portPath();
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericUart;
    config.uartPortName = const_cast<char *>(path.c_str());
    config.uartBaudRate = baud;
    config.uartTransmitterAddress = 1;
    config.uartReceiverAddress = 2;
    // Images are delivered to an empty callback, so the client adds no work of its own to the
    // measured register reads.
    config.frameArrivedEx = [](ORV_WrapperInst *, ORV_Frame *) {};
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) {
        state.SkipWithError("open failed");
        return;
    }
    uint32_t value = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (ORVreadRegister(handle, 6, &value, nullptr) != ORV_StatusOk) state.SkipWithError("read failed");
        record(state, "library streaming", start);
    }
    ORVclose(&handle);
}

// Takes a copy because nth_element reorders it. The index is p times the size, rounded down and
// limited to the last element: with 400 samples, 0.99 picks index 396, and 1.0 gives 400, cut to
// 399, the maximum. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(at), v.end());
    return v[at];
}
double median(const std::vector<double> &v) { return percentile(v, 0.5); }

} // namespace

BENCHMARK(BM_BarePort)->Arg(115200)->Arg(921600)->UseManualTime()->Iterations(300);
BENCHMARK(BM_ReadRegister)->Arg(115200)->Arg(921600)->UseManualTime()->Iterations(300);
BENCHMARK(BM_ImageStream)->UseManualTime()->Iterations(1);
// With 400 samples, three lie above the one taken as 99th percentile.
BENCHMARK(BM_BarePortStreaming)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReadRegisterStreaming)->UseManualTime()->Iterations(400);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (uint32_t baud : kBauds) {
        // 29 bytes are 290 bits, about 2517 us at 115200 baud and 315 us at 921600.
        const double line = kRoundTripBytes * 10.0 / baud * 1e6;
        const double bare = median(gSamples["bare " + std::to_string(baud)]);
        const double lib = median(gSamples["library " + std::to_string(baud)]);
        std::printf("%u baud: line byte time %.0f us, bare port %.0f us, ORVreadRegister %.0f us; "
                    "ratio to the line %.2f, to the bare port %.2f\n",
                    baud, line, bare, lib, line > 0 ? lib / line : 0.0, bare > 0 ? lib / bare : 0.0);
        std::printf("%u baud, 90th percentile: bare port %.0f us, ORVreadRegister %.0f us\n", baud,
                    percentile(gSamples["bare " + std::to_string(baud)], 0.9),
                    percentile(gSamples["library " + std::to_string(baud)], 0.9));
    }
    // Both references stay valid because inserting into a std::map does not move its other
    // entries.
    const auto &bareStreaming = gSamples["bare streaming"];
    const auto &libStreaming = gSamples["library streaming"];
    if (!bareStreaming.empty() && !libStreaming.empty()) {
        const double bare99 = percentile(bareStreaming, 0.99), lib99 = percentile(libStreaming, 0.99);
        std::printf("921600 baud while images stream: median bare %.0f us, ORVreadRegister %.0f us; "
                    "99th percentile bare %.0f us, ORVreadRegister %.0f us (difference %.0f us, ratio %.2f); "
                    "maximum bare %.0f us, ORVreadRegister %.0f us\n",
                    median(bareStreaming), median(libStreaming), bare99, lib99, lib99 - bare99,
                    bare99 > 0 ? lib99 / bare99 : 0.0, percentile(bareStreaming, 1.0),
                    percentile(libStreaming, 1.0));
    }
    if (gFrameBytes <= 0) return 0;
    // 921600 baud carries 92160 bytes per second at 10 bits each, so a frame of 9216 bytes would
    // have a ceiling of 10 frames/s.
    const double ceiling = 921600.0 / 10.0 / gFrameBytes;
    std::printf("921600 baud images of %.0f bytes: %.1f frames/s, line ceiling %.1f, ratio %.2f\n", gFrameBytes,
                gFramesPerSecond, ceiling, ceiling > 0 ? gFramesPerSecond / ceiling : 0.0);
    return 0;
}
