// ROS 2 publishing at scale: 1, 4 and 10 simulated cameras (velmarix-sim, a
// process each, 640 x 480 distance + amplitude at 30 frames per second) are
// published over DDS either from this one process (a handle, a converter and
// a publisher per camera) or by one `velmarix publish` process per camera; a
// subscriber process (this program again, --subscriber) takes each camera's
// depth image and point cloud.
// Reported per configuration: the publishers' CPU per frame while nobody
// subscribes (the library receiving frames: the baseline, measured in the same
// run) and while the subscriber takes depth and points, their ratio, and the
// messages the subscriber missed of those published.
#include "bench_util.h"
#include "child_process.h"

#include <cstdio>

#if defined(VELMARIX_HAVE_DDS)

#include "sensor_msgs.h"

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds_publisher.h>
#include <frame_messages.h>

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
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Given to the simulators as their frame rate, and used to work out the frame count where the
// publishers are separate processes.
constexpr int kFps = 30;
// Waited out before each measuring window, so that starting up and finding the subscriber stay out
// of the CPU figures.
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kMeasure = std::chrono::seconds(8);
// Path of this executable, needed to start it again as the subscriber.
std::string gSelf;
unsigned gDomain = 0;

using bench::ChildProcess;
using bench::freeUdpPort;

// User plus system time of the whole process, summed over its threads. Callers use the difference
// of two readings.
double selfCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process (/proc/PID/stat), in seconds.
double processCpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // The second field is the program name in parentheses, which may itself contain spaces or
    // parentheses. Searching for the last one finds its true end, and two characters further on
    // starts field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counts fields as the proc manual does, from 1, so utime is field 14 and stime field 15. Both
    // are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// One camera published from this process.
struct InProcessCamera {
    ORV_WrapperInst *handle = nullptr;
    velmarix::ros2::DdsPublisher dds;
    velmarix::ros2::FrameConverter converter;
    std::thread thread;
    // Atomic because BM_Publish sets stop and reads the counters while the thread is running.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0}, published{0};
    // Thread body, started once the handle is open and the lens is set. It counts every frame
    // received but converts and publishes only while some topic has a subscriber, which is why the
    // same loop gives both the baseline and the publishing figure.
    void run() {
        velmarix::ros2::FrameMessages messages;
        velmarix::ros2::FrameClock clock;
        while (!stop) {
            ORV_Frame *f = nullptr;
            // Without a frame the loop goes back to the stop test, so there is nothing to count or
            // free.
            if (ORVgetFrame(handle, &f, 100) != ORV_StatusOk) continue;
            ++frames;
            // The set of subscribed topics is handed on to the converter as the wanted messages.
            if (const uint32_t wanted = dds.subscribedTopics()) {
                converter.convert(*f, clock.stamp(f->timeStamp), wanted, messages);
                dds.publish(messages);
                ++published;
            }
            // Reached with or without a subscriber, so each frame taken from the handle is given
            // back.
            ORVfreeFrame(&f);
        }
    }
};

struct Result {
    double idleMsPerFrame = 0, publishMsPerFrame = 0, fps = 0;
    uint64_t published = 0, received = 0;
};
// Filled by BM_Publish and printed by main. The map's order groups the lines by camera count, the
// single process before the separate ones.
std::map<std::pair<int, int>, Result> gResults; // (cameras, separate processes)

// The last "N published" of a `velmarix publish` status output.
uint64_t publishedIn(const std::string &path) {
    std::ifstream f(path);
    std::string line, last;
    while (std::getline(f, line))
        if (line.find("published") != std::string::npos) last = line;
    // Starts at 0, which is also the result when the log has no matching line, since sscanf then
    // stores nothing. A last line of "11.0 s 330 frames 240 published" gives 240.
    unsigned long long published = 0;
    double s;
    unsigned long long frames;
    std::sscanf(last.c_str(), " %lf s %llu frames %llu published", &s, &frames, &published);
    return published;
}

void BM_Publish(benchmark::State &state) {
    const int count = int(state.range(0));
    const bool separate = state.range(1) != 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<ChildProcess>> sims, publishers;
        std::vector<std::unique_ptr<InProcessCamera>> inProcess;
        std::vector<std::string> logs;
        // The configuration takes pointers to the address, not the bytes. Static storage keeps
        // them valid for as long as a handle might use them.
        static uint8_t loopback[4] = {127, 0, 0, 1};
        for (int i = 0; i < count; ++i) {
            // The same pair of ports goes to the simulator and to whatever receives from it, so
            // every camera has its own pair.
            const uint16_t control = freeUdpPort(), data = freeUdpPort();
            sims.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
                VELMARIX_SIM_PROGRAM, "--control-udp", "127.0.0.1:" + std::to_string(control), "--data",
                "127.0.0.1:" + std::to_string(data), "--fps", std::to_string(kFps), "--mode", "0", "--size", "640x480"}));
            const std::string ns = "/cam" + std::to_string(i);
            if (separate) {
                // The process id and camera index keep the logs of different runs and cameras
                // apart.
                logs.push_back("/tmp/velmarix-bench-publish-" + std::to_string(::getpid()) + "-" + std::to_string(i));
                publishers.push_back(std::make_unique<ChildProcess>(
                    std::vector<std::string>{VELMARIX_PROGRAM, "publish", "--control-udp",
                                             "127.0.0.1:" + std::to_string(control), "--data",
                                             "127.0.0.1:" + std::to_string(data), "--ns", ns, "--domain",
                                             std::to_string(gDomain), "--verbose", "0"},
                    logs.back()));
            } else {
                // On the heap because the thread keeps a plain pointer to it: moving the
                // unique_ptr into the vector below leaves the object where it is.
                auto cam = std::make_unique<InProcessCamera>();
                std::string error;
                if (!cam->dds.open(gDomain, ns, false, &error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the simulator binds its ports
                ORV_Config c;
                ORVinitConfig(&c);
                c.deviceType = ORV_DeviceTypeGenericEth;
                c.udpControlOutIpAddr = loopback, c.udpControlOutIpAddrLen = 4, c.udpControlOutPort = control;
                c.udpDataIpAddr = loopback, c.udpDataIpAddrLen = 4, c.udpDataPort = data;
                // With a short queue that drops the oldest frame, a slow thread loses old frames
                // and does not fall further and further behind.
                c.frameQueueLength = 2, c.frameQueueMode = ORV_QueueModeDropOldest;
                if (ORVopen(&c, &cam->handle) != ORV_StatusOk) {
                    state.SkipWithError("cannot open a simulated camera");
                    return;
                }
                // Room for two sets, which n states on the way in; afterwards n is the count given
                // to the converter. If the call fails, the converter simply goes without a lens.
                ORV_IntrinsicData sets[2] = {};
                uint32_t n = 2;
                if (ORVgetLensParameters(cam->handle, sets, &n, nullptr, nullptr) == ORV_StatusOk)
                    cam->converter.setLens(sets, n);
                cam->thread = std::thread([c = cam.get()] { c->run(); });
                inProcess.push_back(std::move(cam));
            }
        }
        // CPU time of the publishing side only. Simulators and subscriber are processes of their
        // own and are in neither sum.
        auto cpu = [&] {
            double total = 0;
            if (separate)
                for (const auto &p : publishers) total += processCpu(p->pid());
            else total = selfCpu();
            return total;
        };
        // Counts only cameras published from this process; with separate publishers it stays 0 and
        // the frame count is worked out from the rate.
        auto frames = [&] {
            uint64_t total = 0;
            for (const auto &c : inProcess) total += c->frames;
            return total;
        };
        std::this_thread::sleep_for(kSettle);
        // Receive only: nobody subscribes, nothing is converted.
        double c0 = cpu();
        uint64_t f0 = frames();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        const double idleSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double idleCpu = cpu() - c0;
        // Separate publishers do not report their frames here, so the nominal rate stands in: 8 s
        // at 30 frames per second from 4 cameras are 960 frames.
        const uint64_t idleFrames = separate ? uint64_t(idleSeconds * kFps * count) : frames() - f0;
        // With a subscriber taking every camera's depth and points.
        const std::string window = std::to_string(std::chrono::duration<double>(kSettle + kMeasure).count() + 1);
        const std::string subscriberOut = "/tmp/velmarix-bench-subscriber-" + std::to_string(::getpid());
        ChildProcess subscriber({gSelf, "--subscriber", std::to_string(gDomain), std::to_string(count), window}, subscriberOut);
        std::this_thread::sleep_for(kSettle);
        c0 = cpu();
        f0 = frames();
        t0 = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        const double busySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double busyCpu = cpu() - c0;
        const uint64_t busyFrames = separate ? uint64_t(busySeconds * kFps * count) : frames() - f0;
        // The subscriber prints its total only when its time is up, so its output file can be read
        // only after it has ended.
        subscriber.wait();
        Result r;
        std::ifstream in(subscriberOut);
        unsigned long long received = 0;
        in >> received;
        r.received = received;
        // The order matters: the thread has to be joined before its final count is read and before
        // the handle it uses is closed.
        for (const auto &c : inProcess) {
            c->stop = true;
            c->thread.join();
            r.published += c->published;
            ORVclose(&c->handle);
        }
        // Stopped before their logs are read, so that the last status line is final. Each log is
        // removed once its count is taken.
        for (auto &p : publishers) p->stop();
        for (const std::string &log : logs) r.published += publishedIn(log), std::remove(log.c_str());
        r.published *= 2; // depth and points for every frame published
        std::remove(subscriberOut.c_str());
        // Seconds of CPU to milliseconds per frame: 1.92 s over 960 frames are 2 ms. No frames
        // give 0.
        r.idleMsPerFrame = idleFrames ? 1000 * idleCpu / double(idleFrames) : 0;
        r.publishMsPerFrame = busyFrames ? 1000 * busyCpu / double(busyFrames) : 0;
        // Frames per second of one camera. With separate publishers this returns the nominal rate,
        // as busyFrames was derived from it.
        r.fps = double(busyFrames) / busySeconds / count;
        gResults[{count, separate ? 1 : 0}] = r;
        state.counters["receive_ms_per_frame"] = r.idleMsPerFrame;
        state.counters["publish_ms_per_frame"] = r.publishMsPerFrame;
        state.counters["ratio"] = r.idleMsPerFrame > 0 ? r.publishMsPerFrame / r.idleMsPerFrame : 0;
        state.counters["published"] = double(r.published);
        state.counters["received"] = double(r.received);
    }
}

// Six configurations, one pass each: the body times its own windows and reports through the
// counters, and one pass already sleeps for 22 seconds.
BENCHMARK(BM_Publish)
    ->ArgsProduct({{1, 4, 10}, {0, 1}})
    ->ArgNames({"cameras", "processes"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The subscriber: counts the depth images and point clouds of cameras
// /cam0 ... /cam(N-1) for a number of seconds, prints the total.
int subscriber(unsigned domain, int cameras, double seconds) {
    const dds_entity_t pp = dds_create_participant(domain, nullptr, nullptr);
    if (pp < 0) return 1;
    dds_qos_t *q = dds_create_qos();
    // Best effort with a short history means that a subscriber that falls behind misses messages
    // and does not hold up the publishers. Those misses are what the count is meant to show.
    dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 5);
    const dds_entity_t ws = dds_create_waitset(pp);
    std::vector<dds_entity_t> readers;
    for (int i = 0; i < cameras; ++i)
        for (auto [suffix, desc] : {std::pair{"depth/image_raw", &sensor_msgs_msg_dds__Image__desc},
                                    std::pair{"points", &sensor_msgs_msg_dds__PointCloud2__desc}}) {
            // ROS 2 puts "rt/" before the DDS name of a topic, so /cam0 and points become
            // rt/cam0/points.
            const std::string name = "rt/cam" + std::to_string(i) + "/" + suffix;
            const dds_entity_t t = dds_create_topic(pp, desc, name.c_str(), nullptr, nullptr);
            const dds_entity_t r = dds_create_reader(pp, t, q, nullptr);
            dds_waitset_attach(ws, dds_create_readcondition(r, DDS_ANY_STATE), 0);
            readers.push_back(r);
        }
    // The readers have their own copy of the settings by now.
    dds_delete_qos(q);
    uint64_t received = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // Wakes on data from any reader, or after 100 ms so that the end time is checked even when
        // nothing arrives. Which reader woke it is not asked; all are tried in turn.
        dds_waitset_wait(ws, nullptr, 0, DDS_MSECS(100));
        for (dds_entity_t r : readers) {
            // Takes the messages in serialized form, which spares the subscriber from decoding
            // whole images just to count them. Each one taken is a reference that must be
            // released.
            struct ddsi_serdata *samples[8];
            dds_sample_info_t infos[8];
            dds_return_t n;
            // Takes up to 8 at a time until the reader is empty: 10 waiting messages come as 8,
            // then 2, then 0, which ends the loop.
            while ((n = dds_takecdr(r, samples, 8, infos, DDS_ANY_STATE)) > 0)
                for (dds_return_t i = 0; i < n; ++i) {
                    // Adds 1 for a message with data and 0 for a sample that only reports a change
                    // of state.
                    received += infos[i].valid_data;
                    ddsi_serdata_unref(samples[i]);
                }
        }
    }
    std::printf("%llu\n", static_cast<unsigned long long>(received));
    // Deletes everything created under the participant too: topics, readers, conditions and the
    // waitset.
    dds_delete(pp);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Checked before the benchmark library sees the arguments. The form matches the command line
    // built in BM_Publish: domain, number of cameras, seconds.
    if (argc == 5 && std::strcmp(argv[1], "--subscriber") == 0)
        return subscriber(unsigned(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]));
    // Stays in use if the link cannot be read. readlink adds no terminating zero, so the length it
    // returns sets the end of the path.
    gSelf = "/proc/self/exe";
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) gSelf.assign(path, size_t(n));
    // A domain from 150 to 229 picked by process id, so that runs side by side rarely meet: id
    // 1234 gives 150 + 34 = 184.
    gDomain = 150 + unsigned(::getpid()) % 80;
    if (!bench::runBenchmarks(argc, argv)) return 1;
    std::printf("\n640x480 distance+amplitude at %d frames/s per camera; a subscriber takes depth/image_raw and points "
                "of every camera; publisher CPU per frame (receive only -> publishing), ratio, messages received:\n",
                kFps);
    for (const auto &[key, r] : gResults)
        std::printf("  %2d cameras, %-9s: %6.2f -> %6.2f ms per frame (ratio %.2f, %+.0f%%), %llu of %llu messages "
                    "received\n",
                    key.first, key.second ? "processes" : "1 process", r.idleMsPerFrame, r.publishMsPerFrame,
                    r.idleMsPerFrame > 0 ? r.publishMsPerFrame / r.idleMsPerFrame : 0.0,
                    r.idleMsPerFrame > 0 ? 100 * (r.publishMsPerFrame / r.idleMsPerFrame - 1) : 0.0,
                    static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.published));
    return 0;
}

#else

// Lets the program build and exit successfully where the DDS library is absent.
int main() {
    std::printf("bench_ros2_publish: built without Cyclone DDS (cyclonedds-dev)\n");
    return 0;
}

#endif
