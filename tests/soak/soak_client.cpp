// soak_client: streams frames from an Ethernet camera through the library for
// a while and watches its own resources. Every --sample seconds it writes its
// resident set size (/proc/self/statm) and open descriptors (/proc/self/fd)
// together with the frame counters.
//
// It passes (exit 0) when, over the samples from the end of the warm-up on,
//   - the resident set stays flat: its peak in the second half of those
//     samples is at most --rss-slack-kib (default 1024) above its peak in the
//     first half (single samples swing by a frame buffer or two, depending on
//     where the stream is; a leak raises the peaks),
//   - the number of open descriptors is the same in every sample,
// and no frame was lost over the whole run: every frame counter from the first
// to the last arrived once, and the library counted no incomplete, undecodable
// or damaged frame and no dropped datagram.
//
//   soak_client --control-udp PORT --data PORT [--seconds S] [--sample S]
//               [--warmup S] [--rss-slack-kib N] [--min-fps F]
#include <velmarix/velmarix.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Frames {
    std::mutex mutex;
    uint64_t delivered = 0;
    uint64_t gaps = 0;    // frame counters skipped
    uint64_t repeats = 0; // a counter that did not advance
    int64_t first = -1;
    uint32_t last = 0;
} gFrames;

void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::lock_guard lock(gFrames.mutex);
    const uint32_t counter = frame->frameCounter & 0xFFFF;
    if (gFrames.first < 0) {
        gFrames.first = counter;
    } else {
        const uint16_t step = static_cast<uint16_t>(counter - gFrames.last);
        if (step == 0) ++gFrames.repeats;
        else gFrames.gaps += step - 1u;
    }
    gFrames.last = counter;
    ++gFrames.delivered;
}

void onEvent(void *, ORV_Status status, const char *text) {
    if (status != ORV_StatusOk && status != ORV_StatusInformation)
        std::fprintf(stderr, "event %d: %.200s\n", static_cast<int>(status), text ? text : "");
}

long residentKib() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = -1;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openDescriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory stream's own descriptor
}

// Datagrams the kernel dropped on UDP sockets bound to the port (the drops
// column of /proc/net/udp): a full receive buffer, i.e. the frame thread did
// not get the processor in time. -1 when it cannot be read.
long long kernelDrops(unsigned port) {
    FILE *f = std::fopen("/proc/net/udp", "r");
    if (!f) return -1;
    char line[512];
    long long drops = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned slot = 0, address = 0, localPort = 0;
        if (std::sscanf(line, " %u: %x:%x", &slot, &address, &localPort) != 3 || localPort != port) continue;
        size_t end = std::strlen(line);
        while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\n')) line[--end] = 0;
        const char *last = std::strrchr(line, ' ');
        if (!last) continue;
        drops += std::atoll(last + 1);
        found = true;
    }
    std::fclose(f);
    return found ? drops : -1;
}

// The loss counters are read and reset: their sums since the baseline.
class Counters {
public:
    explicit Counters(ORV_WrapperInst *handle) : handle_(handle) {}
    // Reads every counter and forgets what was counted so far.
    void baseline() {
        for (ORV_LibParam p = ORV_LibParamDatagramsReceived; p <= ORV_LibParamFramesDroppedByQueue; ++p) {
            (*this)(p);
            sums_[p - ORV_LibParamDatagramsReceived] = 0;
        }
    }
    double operator()(ORV_LibParam param) {
        float value = 0;
        double &sum = sums_[param - ORV_LibParamDatagramsReceived];
        if (ORVgetLibParam(handle_, param, &value) != ORV_StatusOk) return -1;
        sum += value;
        return sum;
    }

private:
    ORV_WrapperInst *handle_;
    double sums_[ORV_LibParamFramesDroppedByQueue - ORV_LibParamDatagramsReceived + 1] = {};
};

bool number(const char *text, double &out) {
    char *end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == 0 && out >= 0;
}

int usage() {
    std::fprintf(stderr, "usage: soak_client --control-udp PORT --data PORT [--seconds S] [--sample S] [--warmup S]\n"
                         "                   [--rss-slack-kib N] [--min-fps F]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    double controlPort = 0, dataPort = 0, seconds = 600, sample = 10, warmup = -1, slackKib = 1024, minFps = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        double *target = a == "--control-udp"     ? &controlPort
                         : a == "--data"          ? &dataPort
                         : a == "--seconds"       ? &seconds
                         : a == "--sample"        ? &sample
                         : a == "--warmup"        ? &warmup
                         : a == "--rss-slack-kib" ? &slackKib
                         : a == "--min-fps"       ? &minFps
                                                  : nullptr;
        if (!target || !number(argv[i + 1], *target)) return usage();
    }
    if (argc % 2 == 0 || controlPort < 1 || controlPort > 65535 || dataPort < 1 || dataPort > 65535 || sample <= 0)
        return usage();
    // The warm-up: a fifth of the run, at least 30 s (the allocator and the
    // frame queue settle), at most half of it.
    if (warmup < 0) warmup = std::min(std::max(seconds / 5, 30.0), seconds / 2);

    static uint8_t loopback[4] = {127, 0, 0, 1};
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = loopback;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = static_cast<uint16_t>(controlPort);
    config.udpDataIpAddr = loopback;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = static_cast<uint16_t>(dataPort);
    config.frameQueueLength = 4;
    config.frameQueueMode = ORV_QueueModeDropOldest;
    config.frameArrivedEx = onFrame;
    config.infoEventEx = onEvent;
    config.verbosity = 2;
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) {
        std::fprintf(stderr, "soak: could not open the camera\n");
        return 1;
    }

    // The stream runs before the client joins: the first frame may arrive
    // without its beginning, and the first frame larger than 512 datagrams
    // widens the reassembly store and is lost to it. Such frames are counted
    // when three newer frames have taken their place and when they fall out of
    // the 64-frame window of counters, so losses count from the hundredth
    // delivered frame on (about 3 s).
    Counters counter(handle);
    long long dropsAtBaseline = -1;
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(gFrames.mutex);
            if (gFrames.delivered >= 100) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(gFrames.mutex);
        counter.baseline();
        dropsAtBaseline = kernelDrops(static_cast<unsigned>(dataPort));
        gFrames.gaps = gFrames.repeats = 0;
        gFrames.delivered = 0;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    struct Sample {
        double at;
        long rssKib;
        int fds;
    };
    std::vector<Sample> samples;
    std::printf("%8s %10s %5s %10s %10s\n", "seconds", "rss-KiB", "fds", "delivered", "incomplete");
    for (int k = 1;; ++k) {
        const double at = std::min(k * sample, seconds);
        // Waits on the clock, not on the stream: the frame thread works on.
        std::this_thread::sleep_until(start + std::chrono::duration<double>(at));
        // Frames in the queue are freed by the library when it drops the oldest;
        // take one now and then as a client would.
        ORV_Frame *frame = nullptr;
        if (ORVgetFrame(handle, &frame, 0) == ORV_StatusOk) ORVfreeFrame(&frame);
        const Sample s{at, residentKib(), openDescriptors()};
        samples.push_back(s);
        std::printf("%8.0f %10ld %5d %10.0f %10.0f\n", at, s.rssKib, s.fds, counter(ORV_LibParamFramesDelivered),
                    counter(ORV_LibParamFramesIncomplete));
        std::fflush(stdout);
        if (at >= seconds) break;
    }

    const double received = counter(ORV_LibParamDatagramsReceived);
    const double droppedShort = counter(ORV_LibParamDatagramsDroppedShort);
    const double droppedCrc = counter(ORV_LibParamDatagramsDroppedCrc);
    const double droppedCapacity = counter(ORV_LibParamDatagramsDroppedCapacity);
    const double droppedLate = counter(ORV_LibParamDatagramsDroppedLate);
    const double incomplete = counter(ORV_LibParamFramesIncomplete);
    const double decodeFailed = counter(ORV_LibParamFramesDecodeFailed);
    const double delivered = counter(ORV_LibParamFramesDelivered);
    const long long dropsAtEnd = kernelDrops(static_cast<unsigned>(dataPort));
    ORVclose(&handle);

    bool pass = true;
    std::vector<Sample> settled;
    for (const Sample &s : samples)
        if (s.at >= warmup) settled.push_back(s);
    const size_t half = settled.size() / 2;
    long firstPeak = -1, secondPeak = -1;
    int fdsMin = 1 << 30, fdsMax = -1;
    for (size_t i = 0; i < settled.size(); ++i) {
        long &peak = i < half ? firstPeak : secondPeak;
        peak = std::max(peak, settled[i].rssKib);
        fdsMin = std::min(fdsMin, settled[i].fds);
        fdsMax = std::max(fdsMax, settled[i].fds);
    }
    if (half == 0 || firstPeak < 0) {
        std::printf("soak: too few samples after the warm-up of %.0f s\n", warmup);
        pass = false;
    } else {
        std::printf("rss: start %ld KiB; after the warm-up (%.0f s) peak %ld KiB in %.0f..%.0f s, %ld KiB in "
                    "%.0f..%.0f s: %+ld KiB (limit +%.0f); end %ld KiB\n",
                    samples.front().rssKib, warmup, firstPeak, settled.front().at, settled[half - 1].at, secondPeak,
                    settled[half].at, settled.back().at, secondPeak - firstPeak, slackKib, settled.back().rssKib);
        if (secondPeak - firstPeak > static_cast<long>(slackKib)) pass = false;
        std::printf("descriptors: %d..%d after the warm-up\n", fdsMin, fdsMax);
        if (fdsMin != fdsMax || fdsMin < 0) pass = false;
    }

    std::lock_guard lock(gFrames.mutex);
    std::printf("frames: %llu delivered (library %.0f), %llu skipped counters, %llu repeated; library: %.0f incomplete, "
                "%.0f undecodable; datagrams %.0f received, dropped %.0f short %.0f crc %.0f capacity %.0f late\n",
                static_cast<unsigned long long>(gFrames.delivered), delivered,
                static_cast<unsigned long long>(gFrames.gaps), static_cast<unsigned long long>(gFrames.repeats),
                incomplete, decodeFailed, received, droppedShort, droppedCrc, droppedCapacity, droppedLate);
    if (gFrames.gaps || gFrames.repeats || incomplete != 0 || decodeFailed != 0 || droppedShort != 0 ||
        droppedCrc != 0 || droppedCapacity != 0 || droppedLate != 0)
        pass = false;
    if (dropsAtBaseline >= 0 && dropsAtEnd >= 0)
        std::printf("kernel: %lld datagrams dropped on the data socket (receive buffer full)\n",
                    dropsAtEnd - dropsAtBaseline);
    const double fps = gFrames.delivered / seconds;
    std::printf("rate: %.1f frames/s (minimum %.1f)\n", fps, minFps);
    if (fps < minFps) pass = false;
    std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
