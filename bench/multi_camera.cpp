// Several Ethernet cameras in one client process: 1, 4 and 10 simulated
// cameras (velmarix-sim, each in a process of its own) stream 640 x 480
// distance + amplitude at 30 frames per second to handles of this process.
// Reports, per camera count, the frames lost (gaps in each camera's frame
// counters, and frames the library counted incomplete) and the CPU time of
// this process per camera and second (getrusage), against the one-camera
// run of the same program as the baseline.
#include "bench_util.h"
#include "child_process.h"

#include <velmarix/velmarix.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFps = 30;
// Frames that arrive in this time only update lastCounter; frames and gaps stay at zero until
// counting is switched on.
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kMeasure = std::chrono::seconds(10);

// One velmarix-sim process sending to 127.0.0.1:dataPort.
std::unique_ptr<bench::ChildProcess> startSim(uint16_t dataPort) {
    return std::make_unique<bench::ChildProcess>(std::vector<std::string>{
        VELMARIX_SIM_PROGRAM, "--control-udp", "127.0.0.1:0", "--data", "127.0.0.1:" + std::to_string(dataPort), "--fps",
        std::to_string(kFps), "--mode", "0", "--size", "640x480"});
}

// What one handle received.
struct Camera {
    // Guards the fields below, which the frame callback and the benchmark thread both touch.
    std::mutex mutex;
    uint64_t frames = 0, gaps = 0;
    // -1 means no frame yet; 64 signed bits keep it distinct from every 32-bit counter value.
    int64_t lastCounter = -1;
    bool counting = false;
    void frame(uint32_t counter) {
        std::lock_guard lock(mutex);
        if (counting) {
            ++frames;
            // Counters skipped since the previous frame, modulo 65536: 13 after 10 gives 2, and 0
            // after 65535 gives 0, so a counter that wraps at 16 bits causes no false loss. The
            // result is exact for forward steps of 1 to 65536.
            if (lastCounter >= 0) gaps += static_cast<uint16_t>(counter - static_cast<uint32_t>(lastCounter) - 1);
        }
        // Updated even while not counting, so the first counted frame is compared with the last
        // one of the warm-up.
        lastCounter = counter;
    }
};

// Lets the callback find its Camera by handle. The pointers do not own: BM_Cameras holds the
// objects and erases each entry before closing its handle.
std::map<ORV_WrapperInst *, Camera *> gCameras;
std::mutex gCamerasMutex;

void onFrame(ORV_WrapperInst *handle, ORV_Frame *frame) {
    // Stays null for a frame that arrives before its handle is registered or after it is erased;
    // such a frame is not counted. The map lock is released before the camera's own lock is taken,
    // so the two are never held together here.
    Camera *camera = nullptr;
    {
        std::lock_guard lock(gCamerasMutex);
        const auto it = gCameras.find(handle);
        if (it != gCameras.end()) camera = it->second;
    }
    if (camera) camera->frame(frame->frameCounter);
}

// Datagrams the kernel dropped on the sockets bound to these ports (the last
// column of /proc/net/udp), summed.
uint64_t kernelDrops(const std::vector<uint16_t> &ports) {
    FILE *f = std::fopen("/proc/net/udp", "r");
    // An unreadable table counts as zero drops.
    if (!f) return 0;
    char line[512];
    uint64_t drops = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned slot = 0, localPort = 0;
        char local[64];
        // The port is hexadecimal after the colon: "12: 0100007F:1F90" gives localPort 8080. The
        // heading line has no leading number and is skipped. This must come before strtok, which
        // writes terminators into the line.
        if (std::sscanf(line, " %u: %63[0-9A-Fa-f]:%x", &slot, local, &localPort) != 3) continue;
        bool ours = false;
        for (uint16_t p : ports) ours = ours || p == localPort;
        if (!ours) continue;
        // The last field (the line ends in spaces).
        const char *last = nullptr;
        for (char *token = std::strtok(line, " \n"); token; token = std::strtok(nullptr, " \n")) last = token;
        if (last) drops += std::strtoull(last, nullptr, 10);
    }
    std::fclose(f);
    return drops;
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// the simulators' own work is not charged to the client.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Figures of one run, summed over its cameras unless the name says otherwise; framesPerCamera is a
// rate per second. lost counts frames while kernelDrops counts datagrams, so the two need not
// agree.
struct Result {
    double framesPerCamera = 0, lost = 0, lossPercent = 0, kernelDrops = 0, incomplete = 0, decodeFailed = 0,
           cpuMsPerCameraSecond = 0, cpuMsPerFrame = 0;
};

// A library counter of the handle, read and reset.
double takeCounter(ORV_WrapperInst *handle, ORV_LibParam param) {
    float value = 0;
    // A failed read yields 0, the same as a counter that stands at zero.
    return ORVgetLibParam(handle, param, &value) == ORV_StatusOk ? value : 0.0;
}
// Keyed by camera count, so the final table comes out in ascending order.
std::map<int64_t, Result> gResults;

void BM_Cameras(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<std::unique_ptr<bench::ChildProcess>> sims;
        std::vector<std::unique_ptr<Camera>> cameras;
        std::vector<ORV_WrapperInst *> handles;
        std::vector<uint16_t> ports;
        // Static because the config holds only a pointer to these bytes.
        static uint8_t loopback[4] = {127, 0, 0, 1};
        for (size_t i = 0; i < count; ++i) {
            const uint16_t port = bench::freeUdpPort();
            ports.push_back(port);
            ORV_Config config;
            ORVinitConfig(&config);
            config.deviceType = ORV_DeviceTypeGenericEth;
            config.udpDataIpAddr = loopback;
            config.udpDataIpAddrLen = 4;
            config.udpDataPort = port;
            config.frameArrivedEx = onFrame;
            ORV_WrapperInst *handle = nullptr;
            if (ORVopen(&config, &handle) != ORV_StatusOk) {
                state.SkipWithError("open");
                break;
            }
            cameras.push_back(std::make_unique<Camera>());
            {
                // Frames may already be arriving on another thread once the handle is open, hence
                // the lock around the insertion.
                std::lock_guard lock(gCamerasMutex);
                gCameras[handle] = cameras.back().get();
            }
            handles.push_back(handle);
            // Started after the handle is open and registered, so that a receiver is in place for
            // the first frames.
            sims.push_back(startSim(port));
            if (!sims.back()->running()) {
                state.SkipWithError("could not start " VELMARIX_SIM_PROGRAM);
                break;
            }
        }
        // After a failed ORVopen there are fewer handles than cameras asked for; the measurement
        // is skipped, but the loop at the end still closes those that were opened.
        if (handles.size() == count) {
            std::this_thread::sleep_for(kWarmUp);
            for (size_t i = 0; i < count; ++i) {
                std::lock_guard lock(cameras[i]->mutex);
                cameras[i]->counting = true;
            }
            // The kernel's figure is cumulative per socket, so the warm-up's share is subtracted
            // later.
            const uint64_t dropsStart = kernelDrops(ports);
            // The values are discarded; the calls only clear what the warm-up accumulated.
            for (ORV_WrapperInst *handle : handles) {
                takeCounter(handle, ORV_LibParamFramesIncomplete);
                takeCounter(handle, ORV_LibParamFramesDecodeFailed);
            }
            // CPU time and clock are read last, which keeps the preparation above out of the
            // measured interval.
            const double cpuStart = processCpuSeconds();
            const auto start = Clock::now();
            std::this_thread::sleep_for(kMeasure);
            // Counting ends before the totals are gathered, so frames arriving during the reads
            // below are left out.
            for (size_t i = 0; i < count; ++i) {
                std::lock_guard lock(cameras[i]->mutex);
                cameras[i]->counting = false;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double cpu = processCpuSeconds() - cpuStart;
            const uint64_t drops = kernelDrops(ports) - dropsStart;
            double incomplete = 0, decodeFailed = 0;
            for (ORV_WrapperInst *handle : handles) {
                incomplete += takeCounter(handle, ORV_LibParamFramesIncomplete);
                decodeFailed += takeCounter(handle, ORV_LibParamFramesDecodeFailed);
            }
            uint64_t frames = 0, gaps = 0;
            for (const auto &camera : cameras) {
                std::lock_guard lock(camera->mutex);
                frames += camera->frames;
                gaps += camera->gaps;
            }
            Result r;
            // For example, 1200 frames from 4 cameras in 10 s give 30 per second each; 2 s of CPU
            // time would then be 50 ms per camera-second and about 1.67 ms per frame.
            r.framesPerCamera = static_cast<double>(frames) / static_cast<double>(count) / seconds;
            r.lost = static_cast<double>(gaps);
            // The base is frames received plus frames missed: 1188 received and 12 missed give 1%.
            r.lossPercent = frames + gaps > 0 ? 100.0 * static_cast<double>(gaps) / static_cast<double>(frames + gaps) : 0;
            r.cpuMsPerCameraSecond = 1000.0 * cpu / static_cast<double>(count) / seconds;
            r.cpuMsPerFrame = frames > 0 ? 1000.0 * cpu / static_cast<double>(frames) : 0;
            r.kernelDrops = static_cast<double>(drops);
            r.incomplete = incomplete;
            r.decodeFailed = decodeFailed;
            gResults[state.range(0)] = r;
            state.counters["frames_per_s_per_camera"] = r.framesPerCamera;
            state.counters["lost"] = r.lost;
            state.counters["kernel_drops"] = r.kernelDrops;
            state.counters["incomplete"] = r.incomplete;
            state.counters["decode_failed"] = r.decodeFailed;
            state.counters["cpu_ms_per_camera_s"] = r.cpuMsPerCameraSecond;
        }
        for (ORV_WrapperInst *handle : handles) {
            {
                std::lock_guard lock(gCamerasMutex);
                // Erased before ORVclose, so a callback during the close finds no camera. The
                // Camera objects themselves live until the end of the iteration, after every
                // handle is closed.
                gCameras.erase(handle);
            }
            ORVclose(&handle);
        }
    }
}

// One iteration suffices because each already spans the whole warm-up and measuring time. Real
// time is reported since this thread mostly sleeps.
BENCHMARK(BM_Cameras)->Arg(1)->Arg(4)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    const auto one = gResults.find(1);
    // Without a one-camera result, for instance when a filter excluded it, there is no baseline
    // and the table is omitted.
    if (one == gResults.end()) return 0;
    std::printf("\n640x480 distance+amplitude, %d frames/s per camera, simulators in other processes; "
                "client CPU per camera against one camera:\n", kFps);
    // The ratio uses CPU time per frame, not per second, so a run whose simulators delivered fewer
    // frames does not look cheaper for that reason alone.
    for (const auto &[cameras, r] : gResults)
        std::printf("  %2lld cameras: %5.1f frames/s each (as fast as the simulators ran), %4.0f frames lost (%.2f%%), "
                    "%5.0f datagrams dropped by the kernel, %3.0f frames incomplete, %3.0f not decodable; CPU %6.1f ms per camera-second, %5.2f ms per frame "
                    "(ratio to one camera %.2f)\n",
                    static_cast<long long>(cameras), r.framesPerCamera, r.lost, r.lossPercent, r.kernelDrops,
                    r.incomplete, r.decodeFailed, r.cpuMsPerCameraSecond, r.cpuMsPerFrame,
                    one->second.cpuMsPerFrame > 0 ? r.cpuMsPerFrame / one->second.cpuMsPerFrame : 0.0);
    return 0;
}
