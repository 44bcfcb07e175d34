// Recording and playback figures, each beside a baseline in the same process:
//  - OGRBgrab accepts and the grabbing thread's throughput to disk, against a
//    plain sequential fwrite of the same records to the same directory;
//  - timed playback at speed 1 and 4: delivery error per frame against the
//    recorded schedule (median, p99) and the drift over 500 frames, against a
//    sleep_until loop on the same schedule; also with a thread of this
//    process keeping a core busy meanwhile (the second argument).
#include <velmarix/velmarix.h>

#include "recording/recording.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string benchDir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/velmarix-bench-rec-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

ORV_Frame *frameOf(uint32_t counter, uint32_t stamp, uint16_t xRes, uint16_t yRes) {
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    frame->frameCounter = counter;
    frame->timeStamp = stamp;
    const int32_t formats[] = {ORV_DataFormatUInt16, ORV_DataFormatUInt16, ORV_DataFormatUInt8};
    const int32_t ids[] = {ORV_ChannelIdDistance, ORV_ChannelIdAmplitude, ORV_ChannelIdFlags};
    for (int c = 0; c < 3; ++c) {
        const uint32_t len = uint32_t{xRes} * yRes * (static_cast<uint32_t>(formats[c]) & 0xF);
        auto *data = static_cast<uint8_t *>(std::malloc(len));
        std::memset(data, c + 1, len);
        ORVinsertChannelDataIntoFrame(frame, ids[c], xRes, yRes, formats[c], ORV_UnitMillimeter, 1000, 20000000, data,
                                      len);
    }
    return frame;
}

// Frames of 640x480, ~1.5 MB each: 150 stay within one pass of the ring (its
// pages are made resident on the way), 500 wrap it three times (steady state).

void BM_FwriteBaseline(benchmark::State &state) {
    const int kGrabFrames = static_cast<int>(state.range(0));
    ORV_Frame *frame = frameOf(0, 0, 640, 480);
    uint32_t n = 0;
    ORVgetSerializedLength(frame, &n);
    std::vector<uint8_t> record(n + 8);
    std::memcpy(record.data(), &n, 4);
    ORVserializeFrame(frame, record.data() + 4, &n);
    std::memcpy(record.data() + 4 + n, &n, 4);
    const std::string path = benchDir() + "/baseline.bin";
    for (auto _ : state) {
        FILE *file = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < kGrabFrames; ++i) std::fwrite(record.data(), 1, record.size(), file);
        std::fclose(file);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGrabFrames * static_cast<int64_t>(record.size()));
    ORVfreeFrame(&frame);
}

// Whole recording: start, frames fed as fast as OGRBgrab accepts them, stop
// (which drains the ring to disk). "accept_s" is the time spent in OGRBgrab.
void BM_RecordToDisk(benchmark::State &state) {
    const int kGrabFrames = static_cast<int>(state.range(0));
    ORV_Frame *frame = frameOf(0, 0, 640, 480);
    uint32_t n = 0;
    ORVgetSerializedLength(frame, &n);
    const std::string path = benchDir() + "/record.moxstream";
    ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
    double acceptSeconds = 0;
    uint64_t accepted = 0;
    for (auto _ : state) {
        ORV_GrabInst *grab = nullptr;
        OGRBinit(&config, nullptr, nullptr, &grab, nullptr);
        while (!orv::recorderIsRunning(grab)) std::this_thread::yield();
        const auto start = Clock::now();
        for (int i = 0; i < kGrabFrames; ++i) {
            frame->frameCounter = static_cast<uint32_t>(i);
            OGRBgrab(grab, frame);
        }
        acceptSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        accepted += orv::recorderFrameCount(grab);
        OGRBclose(&grab);
    }
    std::filesystem::remove(path);
    // Only what reached the file counts; frames the full ring refused do not.
    state.SetBytesProcessed(static_cast<int64_t>(accepted) * (int64_t{n} + 8));
    state.counters["accept_GBps"] =
        static_cast<double>(state.iterations()) * kGrabFrames * (n + 8.0) / acceptSeconds / 1e9;
    state.counters["dropped"] = static_cast<double>(state.iterations() * kGrabFrames - accepted);
    ORVfreeFrame(&frame);
}

BENCHMARK(BM_FwriteBaseline)->Arg(150)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RecordToDisk)->Arg(150)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- playback timing ----------------------------------------------------

constexpr int kPlayFrames = 500;
constexpr uint32_t kSpacingUs = 20000; // 50 frames per second

struct Deliveries {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> times;
    std::vector<uint32_t> stamps;
};
Deliveries deliveries;

void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::lock_guard lock(deliveries.mutex);
    deliveries.times.push_back(Clock::now());
    deliveries.stamps.push_back(frame->timeStamp);
    if (deliveries.times.size() == kPlayFrames) deliveries.done.notify_all();
}

std::string playbackFile() {
    static std::string path = [] {
        const std::string p = benchDir() + "/play.moxstream";
        ORV_GrabbingConfig config{const_cast<char *>(p.c_str())};
        ORV_GrabInst *grab = nullptr;
        OGRBinit(&config, nullptr, nullptr, &grab, nullptr);
        while (!orv::recorderIsRunning(grab)) std::this_thread::yield();
        for (int i = 0; i < kPlayFrames; ++i) {
            ORV_Frame *frame = frameOf(static_cast<uint32_t>(i), 5000000u + static_cast<uint32_t>(i) * kSpacingUs, 64, 48);
            OGRBgrab(grab, frame);
            ORVfreeFrame(&frame);
        }
        OGRBclose(&grab);
        return p;
    }();
    return path;
}

// Lateness of each delivery against schedule_i = anchor + (stamp_i - stamp_0) / speed,
// the anchor being the earliest start that no delivery precedes (so a late
// first delivery does not make all the others look early).
struct Timing {
    double p50Ms = 0, p99Ms = 0, driftMs = 0;
};
std::map<std::string, Timing> gTimings; // by "<program> <speed> <load>"

void report(benchmark::State &state, const char *program, const std::vector<Clock::time_point> &times,
            const std::vector<uint32_t> &stamps, double speed) {
    std::vector<double> offsets;
    for (size_t i = 0; i < times.size(); ++i) {
        const double due = (stamps[i] - stamps[0]) / speed; // microseconds after the first
        const double actual = std::chrono::duration<double, std::micro>(times[i] - times[0]).count();
        offsets.push_back(actual - due);
    }
    const double drift = offsets.empty() ? 0 : offsets.back() - offsets.front();
    const double anchor = offsets.empty() ? 0 : *std::min_element(offsets.begin(), offsets.end());
    for (double &e : offsets) e -= anchor;
    std::sort(offsets.begin(), offsets.end());
    auto at = [&](double q) { return offsets.empty() ? 0.0 : offsets[static_cast<size_t>(q * (offsets.size() - 1))]; };
    const Timing t{at(0.5) / 1000, at(0.99) / 1000, drift / 1000};
    state.counters["err_median_ms"] = t.p50Ms;
    state.counters["err_p99_ms"] = t.p99Ms;
    state.counters["drift_ms"] = t.driftMs;
    gTimings[std::string(program) + " " + std::to_string(state.range(0)) + " " + std::to_string(state.range(1))] = t;
}

// Threads that keep cores busy while they live.
class Load {
public:
    explicit Load(int64_t threads) {
        for (int64_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
                    benchmark::DoNotOptimize(x);
                }
            });
    }
    ~Load() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_PlaybackTiming(benchmark::State &state) {
    const double speed = static_cast<double>(state.range(0));
    const std::string path = playbackFile();
    Load load(state.range(1));
    for (auto _ : state) {
        {
            std::lock_guard lock(deliveries.mutex);
            deliveries.times.clear();
            deliveries.stamps.clear();
        }
        ORV_Config config;
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = const_cast<char *>(path.c_str());
        config.frameArrivedEx = onFrame;
        ORV_WrapperInst *handle = nullptr;
        if (ORVopen(&config, &handle) != ORV_StatusOk) {
            state.SkipWithError("open");
            return;
        }
        ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, static_cast<float>(speed));
        std::unique_lock lock(deliveries.mutex);
        deliveries.done.wait_for(lock, std::chrono::seconds(60), [] { return deliveries.times.size() >= kPlayFrames; });
        lock.unlock();
        ORVclose(&handle);
    }
    report(state, "playback", deliveries.times, deliveries.stamps, speed);
}

// The same schedule with the best a thread can do: sleep_until each due time.
void BM_SleepUntilBaseline(benchmark::State &state) {
    const double speed = static_cast<double>(state.range(0));
    std::vector<Clock::time_point> times;
    std::vector<uint32_t> stamps;
    Load load(state.range(1));
    for (auto _ : state) {
        times.clear();
        stamps.clear();
        const auto start = Clock::now();
        for (int i = 0; i < kPlayFrames; ++i) {
            const uint32_t stamp = static_cast<uint32_t>(i) * kSpacingUs;
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double, std::micro>(stamp / speed)));
            times.push_back(Clock::now());
            stamps.push_back(stamp);
        }
    }
    report(state, "sleep_until", times, stamps, speed);
}

// {speed, busy threads}
BENCHMARK(BM_SleepUntilBaseline)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlaybackTiming)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool first = true;
    for (const auto &[key, playback] : gTimings) {
        if (key.rfind("playback ", 0) != 0) continue;
        const auto base = gTimings.find("sleep_until " + key.substr(9));
        if (base == gTimings.end()) continue;
        if (first) std::printf("\nTimed playback lateness, ms (speed, busy threads): playback against a sleep_until loop\n");
        first = false;
        const Timing &b = base->second;
        std::printf("  %-6s p50 %6.3f against %6.3f   p99 %6.3f against %6.3f (ratio %.2f)   drift %6.3f against %6.3f\n",
                    key.substr(9).c_str(), playback.p50Ms, b.p50Ms, playback.p99Ms, b.p99Ms,
                    b.p99Ms > 0 ? playback.p99Ms / b.p99Ms : 0.0, playback.driftMs, b.driftMs);
    }
    return 0;
}
