// The UDP frame thread on loopback: how many 640 x 480 distance + amplitude
// frames per second it takes in without losing any, and how long it takes
// from the last datagram of a frame to the frame callback.
//
// A sender in this process splits frame blocks into 1472-byte datagrams (as
// the devices do) and sends them over loopback, keeping at most a window of
// frames in flight so that nothing is lost to a full socket buffer. Two
// receivers take them in the same run:
//   baseline      a thread that only receives the datagrams into preallocated
//                 buffers (recvmmsg) and counts them;
//   frame thread  udpDataRunFunction on a handle of its own: datagram checks,
//                 CRC-32, reassembly, decoding, fan-out and callback.
// A receiver that loses a datagram stalls the window and the run fails.
//
// A second benchmark paces the frames as a camera at 30 frames per second
// does: each frame's datagrams go out in bursts spread over a few
// milliseconds, the last one after a pause, and each sample is the time from
// just before that last datagram to the receiver having the frame (for the
// frame thread: to the frame callback). Both receivers get a frame every
// 33.3 ms, half a period apart.
#include "bench_util.h"
#include "eth/eth_inst.h"
#include "eth/udp_stream.h"

#include <velmarix/checksum.h>

#include <ethcam/ethcam.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace orv;

namespace {

using Clock = std::chrono::steady_clock;
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

constexpr size_t kPayload = 1440;
constexpr int kThroughputWindow = 2; // frames in flight
constexpr int64_t kStallNs = 2'000'000'000;

// The datagrams of one frame block, stamped ahead of time for a ring of frame
// counters so that the sender does no more than send.
class FrameDatagrams {
public:
    static constexpr unsigned kRing = 32; // more than the reassembler's late window plus its slots

    explicit FrameDatagrams(const std::vector<uint8_t> &block) {
        count_ = (block.size() + kPayload - 1) / kPayload;
        for (unsigned r = 0; r < kRing; ++r) {
            Stamped &s = ring_[r];
            for (size_t i = 0; i < count_; ++i) {
                const size_t off = i * kPayload, len = std::min(kPayload, block.size() - off);
                std::vector<uint8_t> d(32 + len, 0);
                put16(&d[0], 1);
                put16(&d[2], static_cast<uint16_t>(r));
                put16(&d[4], static_cast<uint16_t>(i));
                put16(&d[6], static_cast<uint16_t>(len));
                put32(&d[8], static_cast<uint32_t>(block.size()));
                std::copy(block.begin() + static_cast<long>(off), block.begin() + static_cast<long>(off + len),
                          d.begin() + 32);
                put32(&d[12], CRC32ccitt(d.data(), static_cast<int>(d.size())));
                s.datagrams.push_back(std::move(d));
            }
            s.iovecs.resize(count_);
            s.messages.resize(count_);
            for (size_t i = 0; i < count_; ++i) {
                s.iovecs[i] = {s.datagrams[i].data(), s.datagrams[i].size()};
                s.messages[i] = mmsghdr{};
                s.messages[i].msg_hdr.msg_iov = &s.iovecs[i];
                s.messages[i].msg_hdr.msg_iovlen = 1;
            }
        }
    }
    size_t count() const { return count_; }
    void stamp(uint64_t counter) { current_ = &ring_[counter % kRing]; }
    // Sends all but the last datagram; returns false on a send failure.
    bool sendAllButLast(int fd) { return sendRange(fd, 0, count_ - 1); }
    // Sends datagrams [from, to) of the frame, 64 at a time.
    bool sendRange(int fd, size_t from, size_t to) {
        size_t at = from;
        while (at < to) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(64, to - at));
            const int sent = ::sendmmsg(fd, &current_->messages[at], n, 0);
            if (sent <= 0) return false;
            at += static_cast<size_t>(sent);
        }
        return true;
    }
    bool sendLast(int fd) {
        const auto &d = current_->datagrams.back();
        return ::send(fd, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
    }

private:
    struct Stamped {
        std::vector<std::vector<uint8_t>> datagrams;
        std::vector<iovec> iovecs;
        std::vector<mmsghdr> messages;
    };
    static void put16(uint8_t *p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
    static void put32(uint8_t *p, uint32_t v) {
        put16(p, static_cast<uint16_t>(v >> 16));
        put16(p + 2, static_cast<uint16_t>(v));
    }
    size_t count_ = 0;
    std::array<Stamped, kRing> ring_;
    Stamped *current_ = &ring_[0];
};

const std::vector<uint8_t> &frameBlock() {
    static const std::vector<uint8_t> block = [] {
        velmarix::sim::EthCameraOptions o;
        o.width = 640;
        o.height = 480;
        o.udpControl.reset();
        o.tcpControl.reset();
        velmarix::sim::EthCamera camera(o);
        return camera.makeFrameBlock(0); // distance + amplitude
    }();
    return block;
}

// A pair of loopback UDP sockets: the receiver's (as the connection monitor
// sets it up) and a sender connected to it.
struct Link {
    int receiver = -1, sender = -1;
    Link() {
        receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a);
        const int size = 200000000;
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t n = sizeof a;
        ::getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &n);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int sendSize = 8 << 20;
        ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
        ::connect(sender, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~Link() {
        ::close(sender);
        ::close(receiver);
    }
};

// Frames fully taken in by a receiver, and when the last one was. The
// sender sleeps on it instead of spinning, to leave the cores to the receiver.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t frames = 0;
    int64_t lastNs = 0;
    void frameDone() {
        const int64_t now = nowNs();
        {
            std::lock_guard lock(mutex);
            lastNs = now;
            ++frames;
        }
        changed.notify_all();
    }
    uint64_t count() {
        std::lock_guard lock(mutex);
        return frames;
    }
    void set(uint64_t value) {
        std::lock_guard lock(mutex);
        frames = value;
    }
    int64_t last() {
        std::lock_guard lock(mutex);
        return lastNs;
    }
    // Waits until `target` frames are done; false after `limitNs`.
    bool waitFor(uint64_t target, int64_t limitNs = kStallNs) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::nanoseconds(limitNs), [&] { return frames >= target; });
    }
};

// CPU time a receiving thread has used so far.
int64_t threadCpuNs(std::thread &thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Baseline: receives into preallocated buffers and counts datagrams.
class BaselineReceiver {
public:
    BaselineReceiver(int fd, size_t perFrame, Progress &progress)
        : fd_(fd), perFrame_(perFrame), progress_(progress), storage_(kBatch * 2048) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iovecs_[i] = {storage_.data() + i * 2048, 2048};
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_iov = &iovecs_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        wake_ = ::eventfd(0, EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    int64_t cpuNs() { return threadCpuNs(thread_); }
    ~BaselineReceiver() {
        stop_ = true;
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }

private:
    static constexpr unsigned kBatch = 64;
    void run() {
        uint64_t datagrams = 0;
        while (!stop_) {
            const int n = ::recvmmsg(fd_, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
                ::poll(p, 2, 500);
                continue;
            }
            for (int i = 0; i < n; ++i)
                if (++datagrams % perFrame_ == 0) progress_.frameDone();
        }
    }
    int fd_;
    size_t perFrame_;
    Progress &progress_;
    std::vector<uint8_t> storage_;
    std::array<iovec, kBatch> iovecs_{};
    std::array<mmsghdr, kBatch> messages_{};
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The library's frame thread on a handle of its own.
class FrameThreadReceiver {
public:
    FrameThreadReceiver(int fd, size_t, Progress &progress) {
        gProgress = &progress;
        arrived_.handle = &handle_;
        arrived_.frameArrivedEx = [](ORV_WrapperInst *, ORV_Frame *) { gProgress->frameDone(); };
        handle_.inst = &inst_;
        handle_.frameArrivedInst = &arrived_;
        inst_.wakeFd.reset(::eventfd(0, EFD_NONBLOCK));
        inst_.udpDataSocket = fd;
        thread_ = std::thread(udpDataRunFunction, &handle_);
    }
    ~FrameThreadReceiver() {
        inst_.closing = 1;
        const uint64_t one = 1;
        (void)!::write(inst_.wakeFd.get(), &one, sizeof one);
        thread_.join();
        inst_.udpDataSocket = kSocketNone;
        gProgress = nullptr;
    }
    int64_t cpuNs() { return threadCpuNs(thread_); }

private:
    static inline Progress *gProgress = nullptr;
    ORV_WrapperInst handle_{};
    ORV_FrameArrivedInst arrived_{};
    ORV_EthLibInst inst_;
    std::thread thread_;
};

struct Result {
    double framesPerSecond = 0, datagramsPerSecond = 0, latencyP50Us = 0, latencyP99Us = 0, cpuUsPerFrame = 0;
};
Result gResults[2]; // [0] baseline, [1] frame thread

// Sends `frames` frames with at most `window` in flight. With a window of 1
// each sample is the time from just before the last datagram of a frame to
// the receiver having the whole frame.
bool stream(FrameDatagrams &datagrams, int fd, Progress &progress, uint64_t &counter, uint64_t frames, int window,
            std::vector<double> *latencyUs) {
    for (uint64_t i = 0; i < frames; ++i) {
        if (counter >= static_cast<uint64_t>(window) && !progress.waitFor(counter + 1 - static_cast<uint64_t>(window)))
            return false;
        datagrams.stamp(counter);
        if (!datagrams.sendAllButLast(fd)) return false;
        const int64_t before = nowNs();
        if (!datagrams.sendLast(fd)) return false;
        ++counter;
        if (latencyUs) {
            if (!progress.waitFor(counter)) return false;
            latencyUs->push_back(static_cast<double>(progress.last() - before) / 1000.0);
        }
    }
    return progress.waitFor(counter);
}

// One receiver with its own loopback link, warmed up.
class Session {
public:
    virtual ~Session() = default;
    virtual int64_t cpuNs() = 0;
    FrameDatagrams datagrams{frameBlock()};
    Link link;
    Progress progress;
    uint64_t counter = 0;

    // Warm-up: the frame thread grows its packet capacity on the first frame
    // (which it drops) and its buffers on the next ones.
    bool warmUp() {
        for (int k = 0; k < 3; ++k) {
            const uint64_t before = progress.count();
            datagrams.stamp(counter++);
            datagrams.sendAllButLast(link.sender);
            datagrams.sendLast(link.sender);
            progress.waitFor(before + 1, 500'000'000);
        }
        if (progress.count() == 0) return false;
        progress.set(counter); // the dropped warm-up frame counts as done
        return true;
    }
    // One round: frames per second over `frames` frames with the throughput
    // window, the receiver's CPU time, then `samples` latency samples.
    bool round(int frames, int samples, double *fps, double *cpuUs, std::vector<double> *latencyUs) {
        const auto start = Clock::now();
        const int64_t cpuStart = cpuNs();
        if (!stream(datagrams, link.sender, progress, counter, static_cast<uint64_t>(frames), kThroughputWindow, nullptr))
            return false;
        *fps = frames / std::chrono::duration<double>(Clock::now() - start).count();
        *cpuUs = static_cast<double>(cpuNs() - cpuStart) / 1000.0 / frames;
        return stream(datagrams, link.sender, progress, counter, static_cast<uint64_t>(samples), 1, latencyUs);
    }
};

template <typename Receiver>
class SessionOf final : public Session {
public:
    SessionOf() : receiver(link.receiver, datagrams.count(), progress) {}
    int64_t cpuNs() override { return receiver.cpuNs(); }
    Receiver receiver;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Baseline and frame thread take turns, round by round, so that a change in
// the load of the machine hits both alike; each figure is the median of its
// rounds.
void BM_BaselineAndFrameThread(benchmark::State &state) {
    auto baseline = std::make_unique<SessionOf<BaselineReceiver>>();
    auto frameThread = std::make_unique<SessionOf<FrameThreadReceiver>>();
    Session *sessions[2] = {baseline.get(), frameThread.get()};
    for (Session *session : sessions)
        if (!session->warmUp()) {
            state.SkipWithError("no frame arrived");
            return;
        }
    std::vector<double> fps[2], cpu[2], latency[2];
    for (auto _ : state) {
        for (int which = 0; which < 2; ++which) {
            double f = 0, c = 0;
            if (!sessions[which]->round(40, 10, &f, &c, &latency[which])) {
                state.SkipWithError(which ? "frame thread lost datagrams" : "baseline lost datagrams");
                return;
            }
            fps[which].push_back(f);
            cpu[which].push_back(c);
        }
    }
    for (int which = 0; which < 2; ++which) {
        Result &r = gResults[which];
        r.framesPerSecond = median(fps[which]);
        r.datagramsPerSecond = r.framesPerSecond * static_cast<double>(sessions[which]->datagrams.count());
        r.cpuUsPerFrame = median(cpu[which]);
        std::sort(latency[which].begin(), latency[which].end());
        const auto &l = latency[which];
        r.latencyP50Us = l.empty() ? 0 : l[l.size() / 2];
        r.latencyP99Us = l.empty() ? 0 : l[l.size() * 99 / 100];
    }
    state.counters["baseline_frames_per_s"] = gResults[0].framesPerSecond;
    state.counters["thread_frames_per_s"] = gResults[1].framesPerSecond;
    state.counters["rate_ratio"] = gResults[0].framesPerSecond > 0 ? gResults[1].framesPerSecond / gResults[0].framesPerSecond : 0;
    state.counters["thread_latency_p50_us"] = gResults[1].latencyP50Us;
    state.counters["thread_latency_p99_us"] = gResults[1].latencyP99Us;
}

BENCHMARK(BM_BaselineAndFrameThread)->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- latency at 30 frames per second ----

constexpr auto kPeriod = std::chrono::microseconds(33333);
constexpr size_t kBurst = 64;                            // datagrams per burst
constexpr auto kBurstGap = std::chrono::microseconds(500); // about 1.5 Gbit/s on average
constexpr auto kLastPause = std::chrono::milliseconds(3);  // the receiver has caught up by then

struct PacedResult {
    double p50Us = 0, p99Us = 0;
    size_t samples = 0;
};
PacedResult gPaced[2]; // [0] baseline, [1] frame thread

// One paced frame to `session`, starting at `start`; the sample goes to `latencyUs`.
bool pacedFrame(Session &session, Clock::time_point start, std::vector<double> &latencyUs) {
    FrameDatagrams &d = session.datagrams;
    d.stamp(session.counter);
    const size_t last = d.count() - 1;
    Clock::time_point at = start;
    for (size_t from = 0; from < last; from += kBurst) {
        std::this_thread::sleep_until(at);
        if (!d.sendRange(session.link.sender, from, std::min(last, from + kBurst))) return false;
        at += kBurstGap;
    }
    std::this_thread::sleep_until(at + kLastPause);
    const int64_t before = nowNs();
    if (!d.sendLast(session.link.sender)) return false;
    ++session.counter;
    if (!session.progress.waitFor(session.counter)) return false;
    latencyUs.push_back(static_cast<double>(session.progress.last() - before) / 1000.0);
    return true;
}

void BM_LatencyAt30Fps(benchmark::State &state) {
    auto baseline = std::make_unique<SessionOf<BaselineReceiver>>();
    auto frameThread = std::make_unique<SessionOf<FrameThreadReceiver>>();
    Session *sessions[2] = {baseline.get(), frameThread.get()};
    for (Session *session : sessions)
        if (!session->warmUp()) {
            state.SkipWithError("no frame arrived");
            return;
        }
    std::vector<double> latency[2];
    auto next = Clock::now() + kPeriod;
    for (auto _ : state) {
        for (int which = 0; which < 2; ++which) {
            if (!pacedFrame(*sessions[which], next + which * kPeriod / 2, latency[which])) {
                state.SkipWithError(which ? "frame thread lost datagrams" : "baseline lost datagrams");
                return;
            }
        }
        next += kPeriod;
        // A late round does not try to catch up.
        if (next < Clock::now()) next = Clock::now() + kPeriod / 4;
    }
    for (int which = 0; which < 2; ++which) {
        std::sort(latency[which].begin(), latency[which].end());
        const auto &l = latency[which];
        gPaced[which] = {l.empty() ? 0 : l[l.size() / 2], l.empty() ? 0 : l[l.size() * 99 / 100], l.size()};
    }
    state.counters["baseline_p50_us"] = gPaced[0].p50Us;
    state.counters["thread_p50_us"] = gPaced[1].p50Us;
    state.counters["thread_p99_us"] = gPaced[1].p99Us;
}

BENCHMARK(BM_LatencyAt30Fps)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    const Result &b = gResults[0], &f = gResults[1];
    if (b.datagramsPerSecond > 0 && f.datagramsPerSecond > 0) {
        std::printf("\n640x480 distance+amplitude, %zu-byte payloads, window %d frames, no loss (medians of interleaved rounds):\n", kPayload,
                    kThroughputWindow);
        std::printf("  baseline receiver : %8.1f frames/s  %10.0f datagrams/s  last datagram -> counted  p50 %7.0f us  p99 %7.0f us\n",
                    b.framesPerSecond, b.datagramsPerSecond, b.latencyP50Us, b.latencyP99Us);
        std::printf("  frame thread      : %8.1f frames/s  %10.0f datagrams/s  last datagram -> callback p50 %7.0f us  p99 %7.0f us\n",
                    f.framesPerSecond, f.datagramsPerSecond, f.latencyP50Us, f.latencyP99Us);
        std::printf("  ratio (frame thread / baseline datagram rate): %.2f\n", f.datagramsPerSecond / b.datagramsPerSecond);
        std::printf("  receiver CPU per frame: baseline %.0f us, frame thread %.0f us (one core's worth: %.0f and %.0f frames/s, ratio %.2f)\n",
                    b.cpuUsPerFrame, f.cpuUsPerFrame, 1e6 / b.cpuUsPerFrame, 1e6 / f.cpuUsPerFrame,
                    b.cpuUsPerFrame / f.cpuUsPerFrame);
        std::printf("  (the sender shares the machine; when both receivers keep up with it the first ratio is near 1)\n");
    }
    const PacedResult &pb = gPaced[0], &pf = gPaced[1];
    if (pb.samples > 0 && pf.samples > 0) {
        std::printf("\n640x480 distance+amplitude at 30 frames/s, last datagram -> frame (%zu samples each):\n", pf.samples);
        std::printf("  baseline receiver : p50 %7.0f us  p99 %7.0f us\n", pb.p50Us, pb.p99Us);
        std::printf("  frame thread      : p50 %7.0f us  p99 %7.0f us  (callback)\n", pf.p50Us, pf.p99Us);
        std::printf("  ratio (frame thread / baseline): p50 %.2f  p99 %.2f; frame thread's own share of the median: %.0f us\n",
                    pf.p50Us / pb.p50Us, pf.p99Us / pb.p99Us, pf.p50Us - pb.p50Us);
    }
    return 0;
}
