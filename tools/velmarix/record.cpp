// `velmarix record`: records frames from a camera (or the simulated camera, or
// another recording played back) into a moxstream file for a number of
// frames or seconds, with a progress line.
#include "camera_source.h"
#include "command.h"
#include "json_writer.h"
#include "embedded_sim.h"
#include "options.h"

#include <velmarix/velmarix.h>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velmarix_cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gInterrupted{false};
std::atomic<uint64_t> gFrames{0};
extern "C" void onRecordInterrupt(int) { gInterrupted = true; }

// Set once a frame arrives whose color image (if any) is still JPEG: frames
// decoded before the JPEG switch went off are then out of the pipeline.
std::mutex gJpegMutex;
std::condition_variable gJpegSeenChanged;
bool gJpegFrameSeen = false;
void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    bool decoded = false;
    for (uint32_t c = 0; frame && c < frame->channelsLen; ++c)
        if (frame->channels[c]->id == ORV_ChannelIdColor && frame->channels[c]->dataFormat != ORV_DataFormatJpeg)
            decoded = true;
    if (!decoded) {
        std::lock_guard lock(gJpegMutex);
        gJpegFrameSeen = true;
        gJpegSeenChanged.notify_all();
    }
    gFrames.fetch_add(1);
}

uint8_t gVerbosity = 2;
// Events on stderr; an event repeated word for word (a camera that keeps
// refusing) is printed once, with the count of repeats when the next differs.
std::string gLastEvent;
uint64_t gRepeats = 0;
void flushRepeats() {
    if (gRepeats) std::fprintf(stderr, "  (the last message repeated %llu more times)\n",
                               static_cast<unsigned long long>(gRepeats));
    gRepeats = 0;
}
// The recorder's own failures (a write or open that failed, a frame dropped
// because the disk did not keep up): the file is not the whole recording.
std::atomic<bool> gRecorderTrouble{false};
void onEvent(void *, ORV_Status status, const char *text) {
    if (text && std::strncmp(text, "Grabbing", 8) == 0 && status != ORV_StatusOk && status != ORV_StatusInformation)
        gRecorderTrouble = true;
    const std::string line = eventLine(status, text);
    if (line == gLastEvent) {
        ++gRepeats;
        return;
    }
    flushRepeats();
    gLastEvent = line;
    std::fprintf(stderr, "  %s\n", line.c_str());
}

// The same file, or the same place once both exist.
bool samePath(const std::string &a, const std::string &b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error) && !error) return true;
    const auto ca = std::filesystem::weakly_canonical(a, error);
    if (error) return a == b;
    const auto cb = std::filesystem::weakly_canonical(b, error);
    if (error) return a == b;
    return ca == cb;
}

// A temporary file beside `out` (same folder, so that the final rename stays
// on one file system). Empty, with `reason` set, when it cannot be created.
std::string temporaryBeside(const std::string &out, std::string &reason) {
    const std::filesystem::path target(out);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string name = ".";
    name += target.filename().string();
    name += ".partial-XXXXXX";
    std::string pattern = (folder / name).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        reason = std::strerror(errno);
        return {};
    }
    // mkstemp makes the file private; a recording gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return pattern;
}


struct {
    CameraSource source;
    std::string out, from;
    bool force = false, keepJpeg = false, json = false;
    long frames = 0;
    double seconds = 0, speed = 1;
    int frameMode = -1;
} gArgs;

void setup(CLI::App &app) {
    app.description("Records frames from a camera (or another recording, played back) into a moxstream file.\n"
                    "The recording is written to a temporary file beside OUT and renamed to OUT once it is\n"
                    "complete: a failure leaves an existing OUT as it was. Ctrl-C, SIGTERM and SIGHUP stop the\n"
                    "recording cleanly.");
    app.add_option("OUT", gArgs.out, "the recording to write (.moxstream)")->required();
    addCameraSource(app, gArgs.source, kAnySource & ~kUsbBulkSource);
    app.add_option("--from", gArgs.from, "the same as FILE: another recording, played back")
        ->type_name("FILE")->group("Camera (one of)");
    app.add_option("--speed", gArgs.speed, "with a recording: the playback speed (default 1)")
        ->check(kPositiveFinite)->type_name("S");
    app.add_option("--frames", gArgs.frames, "stop after N recorded frames")
        ->check(CLI::Range(1L, 1L << 40))->type_name("N");
    app.add_option("--seconds", gArgs.seconds, "stop after S seconds (default 5 when --frames is not given)")
        ->check(kPositiveFinite)->type_name("S");
    app.add_option("--frame-mode", gArgs.frameMode, "set this frame mode while opening the camera (6: distance, "
                                                     "amplitude, color)")
        ->check(CLI::Range(0, 25))->type_name("N");
    app.add_flag("--keep-jpeg", gArgs.keepJpeg,
                 "keep a color camera's JPEG images as they arrive instead of decoding them to RGB (about 8 "
                 "times smaller; 'velmarix play --png' decodes them)");
    app.add_flag("--force", gArgs.force, "replace OUT when it is an existing regular file (never the recording "
                                         "played back, never a device, folder or other special file)");
    addVerboseOption(app, gVerbosity, 1);
    addJsonOption(app, gArgs.json, "progress and result as JSON objects, one a line");
    app.footer("Exit codes: 0 recorded, 1 failure, 2 usage error.");
}

int run() {
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    const std::string &out = gArgs.out;
    if (!gArgs.from.empty()) {
        if (!gArgs.source.recording.empty()) return usageError("record", "give the recording once (FILE or --from)");
        gArgs.source.recording = gArgs.from;
    }
    const std::string from = gArgs.source.recording;
    const bool force = gArgs.force, keepJpeg = gArgs.keepJpeg, json = gArgs.json;
    const long frames = gArgs.frames;
    double seconds = gArgs.seconds;
    const double speed = gArgs.speed;
    if (gArgs.frameMode >= 0) config.frameMode = static_cast<ORV_FrameMode>(gArgs.frameMode);
    // Ctrl-C, SIGTERM (a service manager, `kill`) and SIGHUP (the terminal went
    // away) all end the recording the same way: the file is completed.
    struct sigaction stop{};
    stop.sa_handler = onRecordInterrupt;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &stop, nullptr);
    if (const int rc = prepareSource("record", gArgs.source, config, kSourceRequired | kDataRequired)) return rc;
    if (!from.empty() && samePath(from, out)) {
        std::fprintf(stderr, "velmarix record: %s is the recording being played back; it cannot be the output\n",
                     out.c_str());
        return 1;
    }
    {
        std::error_code error;
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(out, error));
        if (exists && std::filesystem::is_directory(out, error)) {
            std::fprintf(stderr, "velmarix record: %s is a folder\n", out.c_str());
            return 1;
        }
        // --force replaces a recording, never a device node, a pipe, a socket or
        // the file behind a symbolic link.
        if (exists && !std::filesystem::is_regular_file(std::filesystem::symlink_status(out, error))) {
            std::fprintf(stderr, "velmarix record: %s is not a regular file; it is never replaced\n", out.c_str());
            return 1;
        }
        if (exists && !force) {
            std::fprintf(stderr, "velmarix record: %s already exists; give --force to replace it\n", out.c_str());
            return 1;
        }
    }
    std::string reason;
    const std::string partial = temporaryBeside(out, reason);
    if (partial.empty()) {
        std::fprintf(stderr, "velmarix record: cannot write beside %s: %s\n", out.c_str(), reason.c_str());
        return 1;
    }
    // Removes the temporary file on every way out that did not rename it.
    struct Partial {
        std::string path;
        ~Partial() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } partialGuard{partial};
    if (frames == 0 && seconds == 0) seconds = 5;

    config.frameArrivedEx = onFrame;
    config.infoEventEx = onEvent;
    config.verbosity = gVerbosity;

    ORV_WrapperInst *handle = nullptr;
    if (ORV_Status status = openSource(gArgs.source, config, &handle); status != ORV_StatusOk) {
        flushRepeats();
        reportOpenFailure("record", gArgs.source, status);
        return 1;
    }
    if (keepJpeg) {
        if (ORV_Status s = ORVsetLibParam(handle, ORV_LibParamJpgDecodeEnabled, 0.0f); s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix record: the source %s cannot keep JPEG images: %s\n",
                         gArgs.source.description.c_str(), statusName(s).c_str());
            ORVclose(&handle);
            return 1;
        }
        // Frames the library decoded before the switch went off may still be on
        // their way; recording starts with the first frame that kept its JPEG.
        std::unique_lock lock(gJpegMutex);
        gJpegFrameSeen = false;
        gJpegSeenChanged.wait_for(lock, std::chrono::seconds(5), [] { return gJpegFrameSeen; });
    }
    ORV_GrabbingConfig grabbing;
    ORVinitGrabbingConfig(&grabbing);
    grabbing.filename = const_cast<char *>(partial.c_str());
    if (ORV_Status status = ORVstartGrabbing(handle, &grabbing); status != ORV_StatusOk) {
        flushRepeats();
        std::fprintf(stderr, "velmarix record: cannot start recording into %s: %s\n", out.c_str(),
                     statusName(status).c_str());
        ORVclose(&handle);
        return 1;
    }
    if (!from.empty()) ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, static_cast<float>(speed));

    const bool terminal = !json && ::isatty(STDOUT_FILENO) == 1;
    const auto start = Clock::now();
    const uint64_t first = gFrames.load();
    auto lastLine = start - std::chrono::seconds(1);
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t got = gFrames.load() - first;
        const bool done = gInterrupted || (frames && got >= static_cast<uint64_t>(frames)) ||
                          (seconds && elapsed >= seconds);
        float playing = 1;
        if (!from.empty()) ORVgetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, &playing);
        if (done || playing == 0 || Clock::now() - lastLine >= std::chrono::seconds(1)) {
            std::error_code error;
            const auto size = std::filesystem::file_size(partial, error);
            // A terminal sees one line rewritten in place; a file or pipe gets whole lines.
            if (json)
                JsonLine()
                    .text("type", "progress")
                    .number("time_s", elapsed)
                    .integer("frames", static_cast<int64_t>(got))
                    .number("mb_on_disk", error ? 0.0 : static_cast<double>(size) / 1e6)
                    .print();
            else
            std::printf("%s%8.1f s  %8llu frames  %10.1f MB on disk%s", terminal ? "\r" : "", elapsed,
                        static_cast<unsigned long long>(got), error ? 0.0 : static_cast<double>(size) / 1e6,
                        terminal ? "" : "\n");
            std::fflush(stdout);
            lastLine = Clock::now();
        }
        if (done || playing == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ORV_Status stopped = ORVstartGrabbing(handle, nullptr); // drains the ring and writes the frame count
    if (terminal && !json) std::printf("\n");
    ORVclose(&handle);
#ifdef VELMARIX_HAVE_SIM
    if (gArgs.source.simulated) gArgs.source.simulated->stop();
#endif
    flushRepeats();
    // The finished file must read back as a recording before it takes OUT's place.
    ORV_MoxstreamReport written;
    ORV_Status check = stopped;
    if (check == ORV_StatusOk) check = ORVinspectMoxstreamFile(partial.c_str(), &written);
    if (check != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix record: writing the recording failed (%s); %s was not changed\n",
                     statusName(check).c_str(), out.c_str());
        return 1;
    }
    if (gRecorderTrouble) {
        // What reached the disk stays in the temporary file, for the user to keep or delete.
        partialGuard.path.clear();
        std::fprintf(stderr,
                     "velmarix record: the recording is incomplete (see the messages above); %s was not changed, "
                     "the frames that were written are in %s\n",
                     out.c_str(), partial.c_str());
        return 1;
    }
    if (std::rename(partial.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "velmarix record: cannot rename %s to %s: %s\n", partial.c_str(), out.c_str(),
                     std::strerror(errno));
        return 1;
    }
    partialGuard.path.clear();
    // The file's own count: frames already on their way when the stop was
    // asked for are recorded too.
    if (json)
        JsonLine()
            .text("type", "recorded")
            .integer("frames", static_cast<int64_t>(written.records))
            .text("file", out)
            .print();
    else
        std::printf("recorded %llu frames into %s\n", static_cast<unsigned long long>(written.records), out.c_str());
    return 0;
}

} // namespace

extern const Command recordCommand{"record", "record frames from a camera (or a recording) into a moxstream file", &setup,
                            &run};
} // namespace velmarix_cli
