// `velmarix export --mcap FILE`: the frames of a recording or a live source as
// ROS 2 messages (the same CDR bytes `velmarix publish` sends) in an MCAP file
// with "ros2msg" schemas, chunk and message indexes and a summary, so that
// robotics tools open it and seek in it.
#include "mcap_export.h"

#include <cstdio>

namespace velmarix_cli {

// Each of the other options needs --mcap, so giving one without it is already a parse error. CLI11
// keeps references to the fields of args, which must therefore outlive the parse.
CLI::Option *addMcapOptions(CLI::App &app, McapExportArgs &args) {
    const std::string group = "MCAP export (every frame as ROS 2 messages)";
    CLI::Option *mcap =
        app.add_option("--mcap", args.out,
                       "write every frame of a recording (or of a live source for --seconds or --frames) into this "
                       "MCAP file as ROS 2 messages: depth/image_raw, amplitude/image_raw, color/image_raw, "
                       "color/image_raw/compressed, depth/camera_info, color/camera_info and points under --ns, each "
                       "where the frames have it; written under a temporary name and renamed when complete")
            ->type_name("FILE")->group(group);
    app.add_option("--compression", args.compression, "chunk compression: none, zstd (default) or lz4")
        ->check(CLI::IsMember({"none", "zstd", "lz4"}))->type_name("NAME")->needs(mcap)->group(group);
    app.add_option("--ns", args.ns, "the namespace of the topics (default /velmarix)")
        ->type_name("NS")->needs(mcap)->group(group);
    app.add_flag("--depth-mm", args.depthMm, "depth images as 16UC1 millimetres instead of 32FC1 metres")
        ->needs(mcap)->group(group);
    // The lower bound of 1 leaves 0 free to mean "not given", which runMcapExport relies on. The
    // check on --seconds serves the same purpose.
    app.add_option("--frames", args.frames, "live source: stop after N frames")
        ->check(CLI::Range(1L, 1L << 40))->type_name("N")->needs(mcap)->group(group);
    app.add_option("--seconds", args.seconds, "live source: stop after S seconds (default 5 when --frames is not given)")
        ->check(kPositiveFinite)->type_name("S")->needs(mcap)->group(group);
    app.add_flag("--force", args.force, "replace FILE when it exists (never the recording read)")
        ->needs(mcap)->group(group);
    return mcap;
}

} // namespace velmarix_cli

#ifdef VELMARIX_HAVE_ROS2

#include "frame_feed.h"

#include <frame_messages.h>
#include <mcap_writer.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace velmarix_cli {

namespace {

using Clock = std::chrono::steady_clock;
namespace ros2 = velmarix::ros2;

// Set by the signal handler and polled once per round of the frame loop. Nothing resets it, so it
// stays set for the rest of the process.
std::atomic<bool> gInterrupted{false};
void onInterrupt(int) { gInterrupted = true; }

} // namespace

// Checks the arguments first, then opens the source and only then the output, so a bad argument
// touches neither camera nor file. Each frame is then stamped, converted into messages and written
// topic by topic. The exit code is 1 if opening or writing the output failed, no frame was
// written, or a recorded frame could not be read.
int runMcapExport(CameraSource &input, const McapExportArgs &args, int frameMode) {
    const std::string &out = args.out;
    const long frames = args.frames;
    double seconds = args.seconds;
    if (!ros2::validNamespace(args.ns))
        return usageError("export", "bad namespace '" + args.ns +
                                        "': tokens of letters, digits and '_' separated by '/'");
    ros2::McapOptions mcapOptions;
    // The result needs no test here, since the option's IsMember check admits only the three known
    // names.
    ros2::parseCompression(args.compression, &mcapOptions.compression);
    if (!ros2::compressionAvailable(mcapOptions.compression)) {
        std::fprintf(stderr, "velmarix export: this program was built without %s compression\n",
                     args.compression.c_str());
        return 1;
    }
    std::error_code ec;
    // Compares the files themselves, not the path texts, so a link or another spelling of the
    // recording is caught too. It stands before the --force test because --force must not override
    // it. With the error code, an output that does not exist yet simply gives false.
    if (!input.recording.empty() && std::filesystem::equivalent(out, input.recording, ec))
        return usageError("export", "the MCAP file cannot replace the recording it comes from");
    if (std::filesystem::exists(out, ec) && !args.force) {
        std::fprintf(stderr, "velmarix export: %s exists; give --force to replace it\n", out.c_str());
        return 1;
    }

    // A file is written faster than frames arrive on average; the queue covers the pauses.
    FrameFeed source;
    if (const int rc = source.open("export", input, 1, frameMode, 32)) return rc;
    // The default applies only when neither limit was given; --frames alone runs without a time
    // limit.
    if (!source.isRecording() && frames == 0 && seconds == 0) seconds = 5;
    ros2::McapWriter writer;
    std::string error;
    if (!writer.open(out, mcapOptions, &error)) {
        std::fprintf(stderr, "velmarix export: %s\n", error.c_str());
        return 1;
    }

    ros2::ConvertOptions convertOptions;
    convertOptions.depthMillimetres = args.depthMm;
    ros2::FrameConverter converter(convertOptions);
    converter.setLens(source.lens().data(), source.lens().size());
    if (const auto &camera = source.colorCamera())
        converter.setColorCamera(camera->lens, camera->depthToColor, camera->undistorted);
    // A recording's times start at the file's modification time; a live source's at the wall clock.
    std::optional<uint64_t> anchor;
    // The time is in nanoseconds since the epoch: 2 s and 5 ns give 2000000005. If stat fails the
    // anchor stays empty, as for a live source.
    if (source.isRecording()) {
        struct stat st{};
        if (::stat(source.recording().c_str(), &st) == 0)
            anchor = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    }
    ros2::FrameClock clock(anchor);
    // 0 marks a topic without a channel so far, so this relies on addChannel not returning 0.
    uint16_t channels[ros2::kTopicCount] = {};
    ros2::FrameMessages messages;
    std::vector<uint8_t> bytes;

    // From here on Ctrl-C only sets the flag: the loop ends after the current frame and the file
    // is still closed properly.
    signal(SIGINT, onInterrupt);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const long total = source.totalFrames();
    const auto start = Clock::now();
    auto lastLine = start;
    long written = 0, missing = 0;
    // Prints at most once a second, except for the last call, which always prints and ends the
    // line. On a terminal "\r" redraws one line; in a pipe or file every report is a line of its
    // own.
    auto progress = [&](bool last) {
        const auto now = Clock::now();
        if (!last && now - lastLine < std::chrono::seconds(1)) return;
        lastLine = now;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (source.isRecording())
            std::printf("%s%ld/%ld frames  %llu messages  %.1f MB  %.1f s%s", terminal ? "\r" : "", written, total,
                        static_cast<unsigned long long>(writer.messageCount()), double(writer.bytesWritten()) / 1e6,
                        elapsed, terminal && !last ? "" : "\n");
        else
            std::printf("%s%ld frames  %llu messages  %.1f MB  %.1f s%s", terminal ? "\r" : "", written,
                        static_cast<unsigned long long>(writer.messageCount()), double(writer.bytesWritten()) / 1e6,
                        elapsed, terminal && !last ? "" : "\n");
        std::fflush(stdout);
    };
    bool failed = false;
    // The index counts every round, also those without a frame, while written counts only frames
    // whose messages all went out. That is why the --frames limit below tests written.
    for (long index = 0; !gInterrupted; ++index) {
        if (source.isRecording() && index >= total) break;
        if (!source.isRecording()) {
            if (frames && written >= frames) break;
            if (seconds && Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        }
        ORV_Frame *frame = source.next(index, source.isRecording() ? 5000 : 1000);
        // For a live source no frame is not an error: the loop goes round and tests Ctrl-C and the
        // limits again. In a recording the frame is counted as missing and the export carries on,
        // but the exit code becomes 1.
        if (!frame) {
            if (source.isRecording()) {
                std::fprintf(stderr, "%svelmarix export: frame %ld of %s could not be read\n", terminal ? "\n" : "", index,
                             source.recording().c_str());
                ++missing;
            }
            continue;
        }
        // One stamp serves all messages of the frame, and both time fields of each record, so
        // readers can match the images, camera info and points that belong together.
        const uint64_t stamp = clock.stamp(frame->timeStamp);
        converter.convert(*frame, stamp, ros2::kAllTopics, messages);
        for (size_t t = 0; t < ros2::kTopicCount && !failed; ++t) {
            if (!messages.present[t]) continue;
            messages.serialize(ros2::Topic(t), bytes);
            const ros2::TopicDescription &d = ros2::describe(ros2::Topic(t));
            // Schema and channel are added at a topic's first message, so topics the source never
            // delivers do not appear in the file.
            if (!channels[t]) {
                const uint16_t schema = writer.addSchema(d.rosType, "ros2msg", ros2::messageDefinition(d.rosType));
                channels[t] = writer.addChannel(schema, ros2::topicName(args.ns, ros2::Topic(t)), "cdr");
            }
            failed = !writer.write(channels[t], stamp, stamp, bytes);
        }
        // Freed before the test for failure, so that the break does not leak the frame.
        ORVfreeFrame(&frame);
        if (failed) break;
        ++written;
        progress(false);
    }
    progress(true);
    const uint64_t dropped = source.isRecording() ? 0 : source.framesDropped();
    // After a failed write close is skipped and the writer's own error is shown; otherwise the
    // message comes from close, which can fail as well.
    if (failed || !writer.close(&error)) {
        std::fprintf(stderr, "velmarix export: %s\n", failed ? writer.error().c_str() : error.c_str());
        return 1;
    }
    std::printf("%s: %ld frames, %llu messages%s", out.c_str(), written,
                static_cast<unsigned long long>(writer.messageCount()), gInterrupted ? ", interrupted" : "");
    if (dropped) std::printf(", %llu frames dropped while the file was written", static_cast<unsigned long long>(dropped));
    std::printf("\n");
    // The file has already been closed at this point; an export without frames still counts as
    // failed.
    if (written == 0) {
        std::fprintf(stderr, "velmarix export: no frame came from the source\n");
        return 1;
    }
    return missing ? 1 : 0;
}

} // namespace velmarix_cli

#else

namespace velmarix_cli {

// Takes the place of the export in builds without ROS 2. The options are added in every build, so
// --mcap parses here and is refused only when run.
int runMcapExport(CameraSource &, const McapExportArgs &, int) {
    std::fprintf(stderr, "velmarix export: this program was built without MCAP export\n");
    return 1;
}

} // namespace velmarix_cli

#endif
