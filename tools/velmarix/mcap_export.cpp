// `velmarix export --mcap FILE`: the frames of a recording or a live source as
// ROS 2 messages (the same CDR bytes `velmarix publish` sends) in an MCAP file
// with "ros2msg" schemas, chunk and message indexes and a summary, so that
// robotics tools open it and seek in it.
#include "mcap_export.h"

#include <cstdio>

#if defined(VELMARIX_HAVE_CLI11) && defined(VELMARIX_HAVE_ROS2)

#include "ros2_source.h"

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

std::atomic<bool> gInterrupted{false};
void onInterrupt(int) { gInterrupted = true; }

} // namespace

int runMcapExport(int argc, char **argv) {
    CLI::App app{"Writes the frames of a recording (all of them) or of a live source (for --seconds or --frames)\n"
                 "as ROS 2 messages into an MCAP file: depth/image_raw, amplitude/image_raw, color/image_raw,\n"
                 "color/image_raw/compressed, depth/camera_info, color/camera_info and points under --ns, each\n"
                 "where the frames have it. The file is written under a temporary name and renamed when\n"
                 "complete. Exit codes: 0 written, 1 failure, 2 usage error.",
                 "velmarix export"};
    std::string out, compressionText = "zstd", ns = "/velmarix";
    long frames = 0;
    double seconds = 0;
    bool depthMm = false, force = false;
    int verbosity = 2;
    Ros2Source source;
    app.add_option("--mcap", out, "the MCAP file to write")->required()->option_text("FILE");
    source.addOptions(app);
    app.add_option("--compression", compressionText, "chunk compression: none, zstd (default) or lz4")
        ->check(CLI::IsMember({"none", "zstd", "lz4"}));
    app.add_option("--ns", ns, "the namespace of the topics (default /velmarix)");
    app.add_flag("--depth-mm", depthMm, "depth images as 16UC1 millimetres instead of 32FC1 metres");
    app.add_option("--frames", frames, "live source: stop after N frames")->check(CLI::PositiveNumber);
    app.add_option("--seconds", seconds, "live source: stop after S seconds (default 5)")->check(CLI::PositiveNumber);
    app.add_flag("--force", force, "replace FILE when it exists");
    app.add_option("--verbose", verbosity, "library events up to this level on stderr")->check(CLI::Range(0, 10));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "velmarix export: %s (see velmarix help export)\n", e.what());
        return 2;
    }
    if (const std::string problem = source.check(); !problem.empty()) {
        std::fprintf(stderr, "velmarix export: %s\n", problem.c_str());
        return 2;
    }
    if (!ros2::validNamespace(ns)) {
        std::fprintf(stderr, "velmarix export: bad namespace '%s': tokens of letters, digits and '_' separated by '/'\n",
                     ns.c_str());
        return 2;
    }
    ros2::McapOptions mcapOptions;
    ros2::parseCompression(compressionText, &mcapOptions.compression);
    if (!ros2::compressionAvailable(mcapOptions.compression)) {
        std::fprintf(stderr, "velmarix export: this program was built without %s compression\n", compressionText.c_str());
        return 1;
    }
    std::error_code ec;
    if (std::filesystem::exists(out, ec) && !force) {
        std::fprintf(stderr, "velmarix export: %s exists; give --force to replace it\n", out.c_str());
        return 1;
    }
    if (!source.isRecording() && frames == 0 && seconds == 0) seconds = 5;
    if (source.isRecording() && std::filesystem::equivalent(out, source.recording(), ec)) {
        std::fprintf(stderr, "velmarix export: the MCAP file cannot replace the recording it comes from\n");
        return 2;
    }

    // A file is written faster than frames arrive on average; the queue covers the pauses.
    if (!source.open("export", uint8_t(verbosity), 32)) return 1;
    ros2::McapWriter writer;
    std::string error;
    if (!writer.open(out, mcapOptions, &error)) {
        std::fprintf(stderr, "velmarix export: %s\n", error.c_str());
        return 1;
    }

    ros2::ConvertOptions convertOptions;
    convertOptions.depthMillimetres = depthMm;
    ros2::FrameConverter converter(convertOptions);
    converter.setLens(source.lens().data(), source.lens().size());
    // A recording's times start at the file's modification time; a live source's at the wall clock.
    std::optional<uint64_t> anchor;
    if (source.isRecording()) {
        struct stat st{};
        if (::stat(source.recording().c_str(), &st) == 0)
            anchor = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    }
    ros2::FrameClock clock(anchor);
    uint16_t channels[ros2::kTopicCount] = {};
    ros2::FrameMessages messages;
    std::vector<uint8_t> bytes;

    signal(SIGINT, onInterrupt);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const long total = source.totalFrames();
    const auto start = Clock::now();
    auto lastLine = start;
    long written = 0, missing = 0;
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
    for (long index = 0; !gInterrupted; ++index) {
        if (source.isRecording() && index >= total) break;
        if (!source.isRecording()) {
            if (frames && written >= frames) break;
            if (seconds && Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        }
        ORV_Frame *frame = source.next(index, source.isRecording() ? 5000 : 1000);
        if (!frame) {
            if (source.isRecording()) {
                std::fprintf(stderr, "%svelmarix export: frame %ld of %s could not be read\n", terminal ? "\n" : "", index,
                             source.recording().c_str());
                ++missing;
            }
            continue;
        }
        const uint64_t stamp = clock.stamp(frame->timeStamp);
        converter.convert(*frame, stamp, ros2::kAllTopics, messages);
        for (size_t t = 0; t < ros2::kTopicCount && !failed; ++t) {
            if (!messages.present[t]) continue;
            messages.serialize(ros2::Topic(t), bytes);
            const ros2::TopicDescription &d = ros2::describe(ros2::Topic(t));
            if (!channels[t]) {
                const uint16_t schema = writer.addSchema(d.rosType, "ros2msg", ros2::messageDefinition(d.rosType));
                channels[t] = writer.addChannel(schema, ros2::topicName(ns, ros2::Topic(t)), "cdr");
            }
            failed = !writer.write(channels[t], stamp, stamp, bytes);
        }
        ORVfreeFrame(&frame);
        if (failed) break;
        ++written;
        progress(false);
    }
    progress(true);
    const uint64_t dropped = source.isRecording() ? 0 : source.framesDropped();
    if (failed || !writer.close(&error)) {
        std::fprintf(stderr, "velmarix export: %s\n", failed ? writer.error().c_str() : error.c_str());
        return 1;
    }
    std::printf("%s: %ld frames, %llu messages%s", out.c_str(), written,
                static_cast<unsigned long long>(writer.messageCount()), gInterrupted ? ", interrupted" : "");
    if (dropped) std::printf(", %llu frames dropped while the file was written", static_cast<unsigned long long>(dropped));
    std::printf("\n");
    if (written == 0) {
        std::fprintf(stderr, "velmarix export: no frame came from the source\n");
        return 1;
    }
    return missing ? 1 : 0;
}

} // namespace velmarix_cli

#else

namespace velmarix_cli {

int runMcapExport(int, char **) {
    std::fprintf(stderr, "velmarix export: this program was built without MCAP export (it needs CLI11: libcli11-dev)\n");
    return 1;
}

} // namespace velmarix_cli

#endif
