// K40 frame delivery: a simulated K40 paced at the sensor's 45 frames per
// second, its frames read by the capture thread, converted (distance,
// amplitude, flags) and handed to the client's frame callback. Measured over
// 135 frames (3 s): frames lost (gaps in the frame counter), and the
// process's CPU time per frame as a fraction of the 22.2 ms frame period.
// Smoothing on with window 7 is reported as a ratio to the same delivery
// with smoothing off, measured in the same process.
#include "bench_util.h"

#include "k40sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace {

constexpr double kFps = 45.0;
constexpr int kFrames = 135;

std::mutex gMutex;
std::condition_variable gCv;
int gCount = 0;
uint32_t gLastCounter = 0;
uint64_t gLost = 0;

void onFrame(ORV_Frame *frame) {
    std::lock_guard lock(gMutex);
    if (gCount > 0 && frame->frameCounter > gLastCounter + 1) gLost += frame->frameCounter - gLastCounter - 1;
    gLastCounter = frame->frameCounter;
    ++gCount;
    gCv.notify_all();
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Result {
    double cpuPerFrameOfPeriod = 0;
    uint64_t lost = 0;
    int frames = 0;
};
std::map<int, Result> gResults; // window (0: smoothing off)

void BM_K40Delivery(benchmark::State &state) {
    const int window = int(state.range(0));
    k40sim_remove_all();
    const int cam = k40sim_add_camera(1, 4711, 0x01032016);
    k40sim_set_frame_pacing(cam, kFps);
    for (auto _ : state) {
        {
            std::lock_guard lock(gMutex);
            gCount = 0;
            gLost = 0;
        }
        ORV_Config config;
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericUsb;
        config.frameArrived = onFrame;
        ORV_WrapperInst *handle = nullptr;
        if (ORVopen(&config, &handle) != ORV_StatusOk) {
            state.SkipWithError("cannot open the simulated K40");
            return;
        }
        if (window) {
            uint32_t v = uint32_t(window);
            ORVwriteRegister(handle, 0x1E6, &v, nullptr);
            v = 8;
            ORVwriteRegister(handle, 0x1E0, &v, nullptr);
        }
        // Counting starts with the first frame after the settings.
        {
            std::unique_lock lock(gMutex);
            gCv.wait_for(lock, std::chrono::seconds(2), [] { return gCount > 0; });
            gCount = 0;
            gLost = 0;
        }
        const double cpu0 = processCpuSeconds();
        int frames = 0;
        uint64_t lost = 0;
        {
            std::unique_lock lock(gMutex);
            gCv.wait_for(lock, std::chrono::seconds(10), [] { return gCount >= kFrames; });
            frames = gCount;
            lost = gLost;
        }
        const double cpu = processCpuSeconds() - cpu0;
        ORVclose(&handle);
        Result &r = gResults[window];
        r.frames = frames;
        r.lost = lost;
        r.cpuPerFrameOfPeriod = frames ? (cpu / frames) * kFps : 0;
        state.counters["lost"] = double(lost);
        state.counters["cpu_per_frame_of_period"] = r.cpuPerFrameOfPeriod;
    }
    k40sim_remove_all();
}

BENCHMARK(BM_K40Delivery)->Arg(0)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond);

void report() {
    const Result &off = gResults[0], &on = gResults[7];
    std::printf("K40 delivery at 45 frames/s, smoothing off: %d frames, %llu lost, CPU per frame %.1f%% of the frame "
                "period\n",
                off.frames, static_cast<unsigned long long>(off.lost), 100 * off.cpuPerFrameOfPeriod);
    std::printf("K40 delivery at 45 frames/s, smoothing window 7: %d frames, %llu lost, CPU per frame %.1f%% of the "
                "frame period = %.2fx smoothing off\n",
                on.frames, static_cast<unsigned long long>(on.lost), 100 * on.cpuPerFrameOfPeriod,
                off.cpuPerFrameOfPeriod > 0 ? on.cpuPerFrameOfPeriod / off.cpuPerFrameOfPeriod : 0.0);
}

} // namespace

int main(int argc, char **argv) {
    bench::CollectingReporter reporter([](const benchmark::BenchmarkReporter::Run &) {}, report);
    return bench::runBenchmarks(argc, argv, &reporter) ? 0 : 1;
}
