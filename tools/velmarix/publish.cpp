// `velmarix publish`: a camera's frames as ROS 2 topics over DDS, so that any
// ROS 2 node on the network sees the camera without a ROS 2 install here; and
// a request/reply topic pair through which remote users change settings.
#include "camera_source.h"
#include "command.h"

#include <cstdint>
#include <cstdio>
#include <string>

#ifdef VELMARIX_HAVE_DDS
#include "frame_feed.h"
#include "page_command.h"

#include <dds_publisher.h>
#include <frame_messages.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#endif

namespace velmarix_cli {
namespace {

// Publishes camera or recording frames as ROS 2 topics and answers settings requests from the same
// loop. setup fills gArgs from the command line and run reads it. With DDS built in, run opens the
// publisher first and the frame source second, then repeats: apply waiting requests, take a frame,
// stamp it, convert and publish what is subscribed to, free it. A signal, a frame count or a time
// limit ends the loop. Without DDS, run just reports that and fails.
struct {
    CameraSource source;
    std::string recording, ns = "/velmarix", stamp = "host";
    uint32_t domain = 0;
    // Zero means no limit, for frames and for seconds alike; run tests for it before comparing.
    long frames = 0;
    double seconds = 0;
    // Stays -1 when the option is not given, a value the option's own range of 0 to 25 cannot
    // produce.
    int frameMode = -1;
    uint8_t verbosity = 1;
    bool depthMm = false, readOnly = false;
} gArgs;

void setup(CLI::App &app) {
    app.description(
        "Publishes the frames of a camera (or of a recording played at its speed) as ROS 2 topics over DDS\n"
        "(Cyclone DDS): depth/image_raw, amplitude/image_raw, color/image_raw, color/image_raw/compressed,\n"
        "depth/camera_info, color/camera_info and points under --ns, with ROS 2's sensor-data QoS.\n"
        "Only topics with a subscriber are converted. Settings: a request on <ns>/settings/request\n"
        "(velmarix_msgs/msg/SettingRequest: id, name, value) is answered on <ns>/settings/reply.\n"
        "Runs until Ctrl-C (or --seconds, --frames).");
    addCameraSource(app, gArgs.source, kAnySource);
    // The empty group hides this option from the help. run merges it into the source's recording
    // and refuses the command when both forms are given.
    app.add_option("--recording", gArgs.recording, "the same as FILE")->type_name("FILE")->group("");
    app.add_option("--frame-mode", gArgs.frameMode, "set this frame mode while opening the camera (6: distance, "
                                                     "amplitude, color)")
        ->check(CLI::Range(0, 25))->type_name("N");
    app.add_option("--ns", gArgs.ns, "the namespace of the topics (default /velmarix)")->type_name("NS");
    app.add_option("--domain", gArgs.domain, "the DDS domain (ROS_DOMAIN_ID; default 0)")
        ->check(CLI::Range(0, 232))->type_name("N");
    app.add_flag("--depth-mm", gArgs.depthMm, "depth images as 16UC1 millimetres instead of 32FC1 metres");
    app.add_flag("--read-only", gArgs.readOnly, "refuse every settings request");
    // The membership check leaves two possible values, so run can compare with "device" and treat
    // the rest as host.
    app.add_option("--stamp", gArgs.stamp,
                   "header stamps: host (the wall clock at the first frame plus the camera's time since; default) "
                   "or device (the camera's own microsecond clock)")
        ->check(CLI::IsMember({"host", "device"}))->type_name("CLOCK");
    app.add_option("--frames", gArgs.frames, "stop after N frames")->check(CLI::Range(1L, 1L << 40))->type_name("N");
    app.add_option("--seconds", gArgs.seconds, "stop after S seconds")->check(kPositiveFinite)->type_name("S");
    addVerboseOption(app, gArgs.verbosity, 1);
    app.footer("Exit codes: 0 success, 1 failure, 2 usage error.");
}

#ifdef VELMARIX_HAVE_DDS

using Clock = std::chrono::steady_clock;
namespace ros2 = velmarix::ros2;
std::atomic<bool> gStop{false};
// Does nothing but set the atomic flag, because little else is allowed inside a signal handler;
// the loop in run polls it on each pass.
void onStop(int) { gStop = true; }

// A setting request checked and applied; the reply says what happened.
void applySetting(ORV_WrapperInst *handle, bool readOnly, bool recording, ros2::DdsPublisher &dds,
                  const ros2::SettingRequest &r) {
    using namespace velmarix_viewer;
    // Echoes the request with a failure and a reason. Since it returns void, each check below can
    // reply and leave in one statement.
    auto refuse = [&](const std::string &why) { dds.reply(r, false, r.value, why); };
    if (readOnly) return refuse("the publisher is read-only (--read-only)");
    if (recording) return refuse("the source is a recording");
    // Infinity equals its own floor, so finiteness has to be tested separately; 500.5 fails
    // because its floor is 500.
    const bool integral = std::isfinite(r.value) && r.value == std::floor(r.value);
    ORV_Status s = ORV_StatusOk;
    if (r.name == "integration_time") {
        // The range is checked as a double before the cast, because converting an out-of-range
        // double to an integer is undefined.
        if (!integral || r.value < double(kMinIntegrationTime) || r.value > double(kMaxIntegrationTime))
            return refuse("integration_time must be whole microseconds from " + std::to_string(kMinIntegrationTime) +
                          " to " + std::to_string(kMaxIntegrationTime));
        s = ORVsetIntegrationTime(handle, uint32_t(r.value));
    } else if (r.name == "frame_rate") {
        // Fractions are allowed here, so integral is not used. NaN would slip past both
        // comparisons, which are false for it, hence the finiteness test.
        if (!std::isfinite(r.value) || r.value < kMinFrameRate || r.value > kMaxFrameRate)
            return refuse("frame_rate must be from 0.1 to 1000 frames per second");
        s = ORVsetFrameRate(handle, float(r.value));
    } else if (r.name == "frame_mode") {
        if (!integral || r.value < 0 || r.value > double(kMaxFrameMode))
            return refuse("frame_mode must be a whole number from 0 to " + std::to_string(kMaxFrameMode));
        s = ORVsetFrameMode(handle, ORV_FrameMode(r.value));
    } else {
        // The name comes from the requester and can be long, so the reply repeats at most 64
        // characters of it.
        return refuse("unknown setting '" + r.name.substr(0, 64) + "' (integration_time, frame_rate, frame_mode)");
    }
    if (s != ORV_StatusOk) return refuse("the camera refused it: " + statusName(s));
    dds.reply(r, true, r.value, "");
}

// Bad arguments are refused before anything is opened. The publisher is declared before the frame
// source, so on return the source is destroyed first.
int run() {
    CameraSource &input = gArgs.source;
    if (!gArgs.recording.empty()) {
        if (!input.recording.empty()) return usageError("publish", "give the recording once (FILE or --recording)");
        input.recording = gArgs.recording;
    }
    const std::string &ns = gArgs.ns;
    const uint32_t domain = gArgs.domain;
    const long frames = gArgs.frames;
    const double seconds = gArgs.seconds;
    if (!ros2::validNamespace(ns))
        return usageError("publish", "bad namespace '" + ns + "': tokens of letters, digits and '_' separated by '/'");

    // Ctrl-C and SIGTERM end the loop; from here on, before any topic exists.
    signal(SIGINT, onStop);
    signal(SIGTERM, onStop);
    ros2::DdsPublisher dds;
    std::string error;
    if (!dds.open(domain, ns, true, &error)) {
        std::fprintf(stderr, "velmarix publish: %s\n", error.c_str());
        return 1;
    }
    // Two frames queued at most: when publishing falls behind, the oldest frame
    // is dropped (and counted); the camera's side never waits.
    FrameFeed source;
    // A nonzero result is already the exit code and is passed on as it is.
    if (const int rc = source.open("publish", input, gArgs.verbosity, gArgs.frameMode, 2)) return rc;
    if (source.isRecording()) ORVsetLibParam(source.handle(), ORV_LibParamStreamAutoPlaybackSpeed, 1.0f);

    ros2::ConvertOptions convertOptions;
    convertOptions.depthMillimetres = gArgs.depthMm;
    ros2::FrameConverter converter(convertOptions);
    converter.setLens(source.lens().data(), source.lens().size());
    if (const auto &camera = source.colorCamera())
        converter.setColorCamera(camera->lens, camera->depthToColor, camera->undistorted);
    std::optional<ros2::FrameClock> clock;
    ros2::FrameMessages messages;

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Taking the 7 characters of "/points" off the end of the points topic's name leaves the
    // prefix to print.
    const std::string points = ros2::topicName(ns, ros2::Topic::Points);
    std::printf("publishing under %s in DDS domain %u\n", points.substr(0, points.size() - 7).c_str(), domain);
    std::fflush(stdout);
    const auto start = Clock::now();
    auto lastLine = start;
    uint64_t received = 0, published = 0, writeFailures = 0;
    // Prints at most one line a second unless it is the last. A terminal gets one line rewritten
    // in place, a pipe or file gets whole lines, and the last call ends the line in both cases.
    // The subscription mask has one bit per topic, so its set bits are the count shown.
    auto status = [&](bool last) {
        const auto now = Clock::now();
        if (!last && now - lastLine < std::chrono::seconds(1)) return;
        lastLine = now;
        std::printf("%s%.1f s  %llu frames  %llu published  %llu dropped  %d topics subscribed%s",
                    terminal ? "\r" : "", std::chrono::duration<double>(now - start).count(),
                    static_cast<unsigned long long>(received), static_cast<unsigned long long>(published),
                    static_cast<unsigned long long>(source.framesDropped()), __builtin_popcount(dds.subscribedTopics()),
                    terminal && !last ? "" : "\n");
        std::fflush(stdout);
    };
    while (!gStop) {
        // Counts frames received, whether or not a subscriber wanted them.
        if (frames && long(received) >= frames) break;
        if (seconds && Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        // Handled before waiting for a frame, so requests are answered even while no frames
        // arrive.
        for (const ros2::SettingRequest &r : dds.takeRequests())
            applySetting(source.handle(), gArgs.readOnly, source.isRecording(), dds, r);
        ORV_Frame *frame = source.next(-1, 100);
        // No frame this time is not an error: going round again lets the stop flag, the limits and
        // new requests be looked at.
        if (!frame) {
            status(false);
            continue;
        }
        ++received;
        // Created at the first frame, because both kinds of stamp start from it. The device clock
        // counts microseconds and is scaled by 1000 to nanoseconds, so 2500000 becomes 2500000000;
        // the cast makes the product 64 bits wide.
        if (!clock) clock.emplace(gArgs.stamp == "device" ? std::optional<uint64_t>(uint64_t(frame->timeStamp) * 1000u)
                                                          : std::nullopt);
        const uint64_t stamp = clock->stamp(frame->timeStamp);
        // An empty mask skips the conversion, the costly part. published counts frames handed to
        // DDS, not messages, and includes frames with failed writes.
        if (const uint32_t wanted = dds.subscribedTopics()) {
            converter.convert(*frame, stamp, wanted, messages);
            writeFailures += dds.publish(messages);
            ++published;
        }
        // The loop owns the frame and frees it on both paths, after conversion and publishing have
        // finished with it.
        ORVfreeFrame(&frame);
        status(false);
    }
    status(true);
    if (writeFailures)
        std::fprintf(stderr, "velmarix publish: %llu DDS writes failed\n", static_cast<unsigned long long>(writeFailures));
    return 0;
}

#else

// Same signature as the DDS variant, so the command table entry below builds either way and the
// options still parse.
int run() {
    std::fprintf(stderr, "velmarix publish: this program was built without DDS (Cyclone DDS: cyclonedds-dev)\n");
    return 1;
}

#endif

} // namespace

// A const object at namespace scope is local to its source file by default; extern makes it
// visible to the rest of the program.
extern const Command publishCommand{"publish", "publish a camera's frames as ROS 2 topics over DDS", &setup, &run};

} // namespace velmarix_cli
