// Hand-off latency of the frame queue: a producer enqueues a frame while a
// consumer waits in OFQdequeue without a time limit on another thread; the
// time from just before the enqueue to the consumer's return is one sample.
// The baseline is the plain hand-off every queue builds on: one slot guarded by
// a std::mutex, signalled with a std::condition_variable, measured the same way
// in the same run. The medians and their ratio are printed at the end.
#include "bench_util.h"
#include "frame/frame_queue.h"
#include "support/queue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

class FrameQueueChannel {
public:
    FrameQueueChannel() { OFQinit(4, ORV_QueueModeDropOldest, &queue_); }
    ~FrameQueueChannel() { OFQclose(&queue_); }
    void send(ORV_Frame *frame) { OFQenqueue(queue_, frame); }
    ORV_Frame *receive() {
        ORV_Frame *frame = nullptr;
        OFQdequeue(queue_, &frame, 0);
        return frame;
    }

private:
    OFQ queue_ = nullptr;
};

class ConditionVariableChannel {
public:
    void send(ORV_Frame *frame) {
        {
            std::lock_guard lock(mutex_);
            slot_ = frame;
        }
        ready_.notify_one();
    }
    ORV_Frame *receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return slot_ != nullptr; });
        return std::exchange(slot_, nullptr);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    ORV_Frame *slot_ = nullptr;
};

double medianNs[2] = {0, 0}; // [0] frame queue, [1] baseline

// One sample per iteration. The producer waits until the consumer has
// announced that it is about to wait, then gives it a moment to fall asleep,
// so that the sample includes waking a blocked thread.
template <typename Channel>
void handOff(benchmark::State &state, int which) {
    Channel channel;
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    std::atomic<bool> waiting{false};
    std::atomic<int64_t> sentAt{0};
    std::atomic<int64_t> latency{-1};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        for (;;) {
            waiting.store(true, std::memory_order_release);
            ORV_Frame *got = channel.receive();
            const int64_t arrived = nowNs();
            if (stop.load(std::memory_order_acquire)) {
                std::free(got);
                return;
            }
            latency.store(arrived - sentAt.load(std::memory_order_acquire), std::memory_order_release);
        }
    });
    std::vector<double> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        while (!waiting.load(std::memory_order_acquire)) std::this_thread::yield();
        waiting.store(false, std::memory_order_relaxed);
        const int64_t settle = nowNs() + 50000; // 50 us
        while (nowNs() < settle) {
        }
        latency.store(-1, std::memory_order_relaxed);
        sentAt.store(nowNs(), std::memory_order_release);
        channel.send(frame);
        int64_t ns;
        while ((ns = latency.load(std::memory_order_acquire)) < 0) std::this_thread::yield();
        // The consumer hands the frame back by simply not owning it: it is
        // reused for the next sample (no allocation per hand-off).
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        samples.push_back(static_cast<double>(ns));
    }
    while (!waiting.load(std::memory_order_acquire)) std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    channel.send(frame); // wakes the consumer, which frees the frame and ends
    consumer.join();
    std::sort(samples.begin(), samples.end());
    const double median = samples.empty() ? 0 : samples[samples.size() / 2];
    medianNs[which] = median;
    state.counters["median_ns"] = median;
    state.counters["p90_ns"] = samples.empty() ? 0 : samples[samples.size() * 9 / 10];
}

void BM_FrameQueueHandOff(benchmark::State &state) { handOff<FrameQueueChannel>(state, 0); }
void BM_ConditionVariableHandOff(benchmark::State &state) { handOff<ConditionVariableChannel>(state, 1); }

BENCHMARK(BM_ConditionVariableHandOff)->UseManualTime()->Iterations(5000);
BENCHMARK(BM_FrameQueueHandOff)->UseManualTime()->Iterations(5000);

} // namespace

int main(int argc, char **argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    if (medianNs[0] > 0 && medianNs[1] > 0) {
        std::printf("\nmedian hand-off latency: frame queue %.0f ns, condition variable %.0f ns, ratio %.2f "
                    "(target <= 2.00)\n",
                    medianNs[0], medianNs[1], medianNs[0] / medianNs[1]);
    }
    return 0;
}
