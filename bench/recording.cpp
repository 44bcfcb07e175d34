// Recording and playback figures, each beside a baseline in the same process:
//  - OGRBgrab accepts and the grabbing thread's throughput to disk, against a
//    plain sequential fwrite of the same records to the same directory;
//  - timed playback at speed 1 and 4: delivery error per frame against the
//    recorded schedule (median, p99) and the drift over 500 frames, against a
//    sleep_until loop on the same schedule.
#include <velmarix/velmarix.h>

#include "recording/recording.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
        while (!OGRBisRunning(grab)) std::this_thread::yield();
        const auto start = Clock::now();
        for (int i = 0; i < kGrabFrames; ++i) {
            frame->frameCounter = static_cast<uint32_t>(i);
            OGRBgrab(grab, frame);
        }
        acceptSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        accepted += OGRBframeCount(grab);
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
        while (!OGRBisRunning(grab)) std::this_thread::yield();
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

// Errors of each delivery against schedule_i = first + (stamp_i - stamp_0) / speed.
void report(benchmark::State &state, const std::vector<Clock::time_point> &times,
            const std::vector<uint32_t> &stamps, double speed) {
    std::vector<double> errors;
    for (size_t i = 0; i < times.size(); ++i) {
        const double due = (stamps[i] - stamps[0]) / speed; // microseconds after the first
        const double actual = std::chrono::duration<double, std::micro>(times[i] - times[0]).count();
        errors.push_back(actual - due);
    }
    const double drift = errors.empty() ? 0 : errors.back();
    for (double &e : errors) e = std::fabs(e);
    std::sort(errors.begin(), errors.end());
    auto at = [&](double q) { return errors.empty() ? 0.0 : errors[static_cast<size_t>(q * (errors.size() - 1))]; };
    state.counters["err_median_ms"] = at(0.5) / 1000;
    state.counters["err_p99_ms"] = at(0.99) / 1000;
    state.counters["drift_ms"] = drift / 1000;
}

void BM_PlaybackTiming(benchmark::State &state) {
    const double speed = static_cast<double>(state.range(0));
    const std::string path = playbackFile();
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
    report(state, deliveries.times, deliveries.stamps, speed);
}

// The same schedule with the best a thread can do: sleep_until each due time.
void BM_SleepUntilBaseline(benchmark::State &state) {
    const double speed = static_cast<double>(state.range(0));
    std::vector<Clock::time_point> times;
    std::vector<uint32_t> stamps;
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
    report(state, times, stamps, speed);
}

BENCHMARK(BM_SleepUntilBaseline)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlaybackTiming)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
