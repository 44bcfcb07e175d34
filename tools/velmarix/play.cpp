// `velmarix play`: plays a moxstream recording at a speed (forward or
// backward) and reports what arrives, or exports its frames as PNG images.
#include "camera_source.h"
#include "command.h"
#include "json_writer.h"
#include "options.h"
#include "png_writer.h"

#include <velmarix/velmarix.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace velmarix_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handler and polled by both loops in run(), which then finish normally with a
// summary.
std::atomic<bool> gInterrupted{false};
// An error event (a record that cannot be read or decoded) fails the command.
std::atomic<bool> gFailed{false};
extern "C" void onPlayInterrupt(int) { gInterrupted = true; }

// What the frame callback leaves for run(), guarded by the mutex. The counters mean something only
// once `frames` is above 0. `latest` is a clone owned here: it is replaced on each frame while
// gKeepFrames is set, and run() frees the last one.
struct Seen {
    std::mutex mutex;
    uint64_t frames = 0;
    uint32_t firstCounter = 0, lastCounter = 0;
    ORV_Frame *latest = nullptr;
};
Seen gSeen;
// True for a PNG export, false for timed playback, which needs only the counters and so skips the
// cost of cloning.
bool gKeepFrames = false;

// Counts the frame and notes its counter. The first counter is that of the first frame delivered,
// so in backward playback it can be larger than the last.
void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::lock_guard lock(gSeen.mutex);
    if (gSeen.frames++ == 0) gSeen.firstCounter = frame->frameCounter;
    gSeen.lastCounter = frame->frameCounter;
    if (gKeepFrames) {
        // The previous clone has to be freed before the pointer is overwritten, or it would leak.
        if (gSeen.latest) ORVfreeFrame(&gSeen.latest);
        ORVcloneFrame(frame, &gSeen.latest);
    }
}

// Events on stderr; one repeated word for word is printed once.
std::mutex gEventMutex;
std::string gLastEvent;
// A negative status marks the whole command as failed, even when its line is a repeat and is not
// printed. Only the line printed last is compared: events A, A, B, A give A, B, A.
void onEvent(void *, ORV_Status status, const char *text) {
    if (status < 0) gFailed = true;
    const std::string line = eventLine(status, text);
    std::lock_guard lock(gEventMutex);
    if (line == gLastEvent) return;
    gLastEvent = line;
    std::fprintf(stderr, "  %s\n", line.c_str());
}

// Writes the depth and color images of a frame; false when nothing was written.
bool exportFrame(const ORV_Frame *frame, const std::string &dir, long index) {
    bool wrote = false;
    char name[64];
    for (uint32_t c = 0; c < frame->channelsLen; ++c) {
        const ORV_Channel *channel = frame->channels[c];
        RgbImage image;
        const char *kind = nullptr;
        if ((channel->id == ORV_ChannelIdDistance || channel->id == ORV_ChannelIdZ) &&
            colorizeDepth(channel->data, channel->dataFormat, channel->xRes, channel->yRes, &image))
            kind = channel->id == ORV_ChannelIdDistance ? "depth" : "z";
        else if (channel->id == ORV_ChannelIdColor &&
                 colorToRgb(channel->data, channel->dataLen, channel->dataFormat, channel->xRes, channel->yRes, &image))
            kind = "color";
        if (!kind) continue;
        // The index is padded to six digits so names sort in frame order: frame 42 gives
        // "frame-000042-depth.png".
        std::snprintf(name, sizeof name, "frame-%06ld-%s.png", index, kind);
        std::string error;
        const std::string path = dir + "/" + name;
        if (!writePng(path, image, &error)) {
            std::fprintf(stderr, "velmarix play: cannot write %s: %s\n", path.c_str(), error.c_str());
            gFailed = true;
            return false;
        }
        wrote = true;
    }
    return wrote;
}

// Filled by the option parser through the bindings made in setup(), then read by run(). A `start`
// of -1 means the option was not given; the check on --start refuses negative numbers, so the two
// cannot be confused.
struct {
    std::string file, pngDir;
    double speed = 1;
    long start = -1, every = 1;
    uint8_t verbosity = 2;
    bool json = false;
} gArgs;

// Binds the options to the fields of gArgs. CLI11 keeps references to them and writes the values
// when it parses, so the fields must outlive the app, which static storage ensures.
void setup(CLI::App &app) {
    app.description("Plays a recording at a speed, as a camera would deliver it, or writes its frames' depth\n"
                    "(colorized) and color images as PNG files.");
    app.add_option("FILE", gArgs.file, "the recording (.moxstream)")->required();
    // run() reads a speed of 0 back from the library as the end of playback, so 0 cannot serve as
    // a requested speed.
    app.add_option("--speed", gArgs.speed, "1 as recorded, 2 twice as fast, negative plays backward (default 1)")
        ->check(kNonZeroFinite)->type_name("S");
    app.add_option("--start", gArgs.start, "begin at frame N (default: the first, or the last when playing backward)")
        ->check(CLI::NonNegativeNumber)->type_name("N");
    app.add_option("--png", gArgs.pngDir, "instead of timed playback, write every K-th frame's depth and color "
                                          "images as PNG files into DIR")
        ->type_name("DIR");
    app.add_option("--every", gArgs.every, "with --png: every K-th frame (default 1)")
        ->check(CLI::PositiveNumber)->type_name("K");
    addVerboseOption(app, gArgs.verbosity, 1);
    addJsonOption(app, gArgs.json, "the summary as one JSON object");
    app.footer("Ends with a summary line. Exit codes: 0 played, 1 failure (a recording with no frames, a record\n"
               "that cannot be read, a start past the end, a PNG that cannot be written), 2 usage error.");
}

// Opens the recording, checks that it has frames and contains the start, then takes one of two
// paths: with --png it jumps from frame to frame and exports each, otherwise it lets the library
// play at the given speed and polls until that ends. Frames reach both paths through onFrame and
// gSeen, errors through onEvent and gFailed.
int run() {
    const std::string &file = gArgs.file, &pngDir = gArgs.pngDir;
    const double speed = gArgs.speed;
    const long start = gArgs.start, every = gArgs.every;
    uint8_t verbosity = gArgs.verbosity;
    const bool json = gArgs.json;
    // Errors are always shown: they decide the exit code.
    if (verbosity < 1) verbosity = 1;
    // Decided before the source is opened, because onFrame reads it without a lock.
    gKeepFrames = !pngDir.empty();
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericStream;
    // The configuration points at the text of gArgs.file, which stays unchanged while the handle
    // is open. The cast is there because the field is not const.
    config.moxstreamFilename = const_cast<char *>(file.c_str());
    config.frameArrivedEx = onFrame;
    config.infoEventEx = onEvent;
    config.verbosity = verbosity;
    // The system's reason for a recording that cannot be read, before the library tries it.
    if (!file.empty()) {
        FILE *probe = std::fopen(file.c_str(), "rb");
        if (!probe) {
            std::fprintf(stderr, "velmarix play: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
            return 1;
        }
        std::fclose(probe);
    }
    ORV_WrapperInst *handle = nullptr;
    CameraSource source;
    source.chosen = kRecordingSource;
    source.recordingPath = file;
    if (ORV_Status status = openSource(source, config, &handle); status != ORV_StatusOk) {
        reportOpenFailure("play", source, status);
        return 1;
    }
    {
        // A recording without frames, or a start past its end, is said so before playback.
        float total = 0;
        // `total` starts at 0, so if the call leaves it untouched the recording counts as empty.
        ORVgetLibParam(handle, ORV_LibParamStreamTotalFrameCount, &total);
        if (total < 1) {
            std::fprintf(stderr, "velmarix play: %s holds no frames; there is nothing to play\n", file.c_str());
            ORVclose(&handle);
            return 1;
        }
        // Frames are numbered from 0: with 100 frames, --start 99 passes and --start 100 is
        // refused.
        if (start >= 0 && static_cast<double>(start) >= static_cast<double>(total)) {
            std::fprintf(stderr, "velmarix play: %s holds %.0f frames (0 to %.0f); there is no frame %ld\n",
                         file.c_str(), static_cast<double>(total), static_cast<double>(total) - 1, start);
            ORVclose(&handle);
            return 1;
        }
    }
    // From here on a signal only sets the flag, so the loops can end, print the summary and close
    // the handle.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) signal(signalNumber, onPlayInterrupt);
    int result = 0;
    if (!pngDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(pngDir, error);
        // An existing folder is no error for create_directories. The second test covers a path
        // that exists as something else.
        if (error || !std::filesystem::is_directory(pngDir)) {
            std::fprintf(stderr, "velmarix play: cannot create the folder %s: %s\n", pngDir.c_str(),
                         error ? error.message().c_str() : "not a folder");
            ORVclose(&handle);
            return 1;
        }
        // Counts frames, not files: a frame that gives both a depth and a color image adds one.
        long written = 0;
        // With --start 10 and --every 5 this visits 10, 15, 20 and so on, until a jump brings no
        // frame, a signal arrives or something fails.
        for (long index = start < 0 ? 0 : start; !gInterrupted; index += every) {
            // Compared after the jump to see whether it brought a frame. This relies on onFrame
            // having run by the time ORVsetLibParam returns.
            const uint64_t before = gSeen.frames;
            // The jump past the last frame fails, which ends the export quietly.
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, 0);
            ORVsetLibParam(handle, ORV_LibParamStreamPos, static_cast<float>(index));
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, verbosity);
            // Taken after the jump because onFrame locks the same mutex; held across it, the lock
            // would block the delivery. It stays held during the export so that `latest` cannot be
            // replaced while it is being written.
            std::lock_guard lock(gSeen.mutex);
            if (gSeen.frames == before || !gSeen.latest) {
                // Past the last frame, or a record that cannot be read before it.
                float total = 0;
                ORVgetLibParam(handle, ORV_LibParamStreamTotalFrameCount, &total);
                // Messages were off during the jump, so a bad record is reported here. With 100
                // frames, getting nothing at index 40 is a failure, while at index 100 it is the
                // normal end.
                if (static_cast<double>(index) < static_cast<double>(total)) {
                    std::fprintf(stderr, "velmarix play: frame %ld of %.0f could not be read\n", index,
                                 static_cast<double>(total));
                    gFailed = true;
                }
                break;
            }
            if (exportFrame(gSeen.latest, pngDir, index)) ++written;
            if (gFailed) break; // one failed write is reported once, not for every frame
        }
        if (json)
            JsonLine().text("type", "exported").integer("frames", written).text("folder", pngDir).print();
        else
            std::printf("%ld frames exported to %s\n", written, pngDir.c_str());
        // An interrupted export still counts as a success if at least one frame was written.
        result = written > 0 && !gFailed ? 0 : 1;
    } else {
        // The position is set before the speed, since setting the speed starts playback. A given
        // start also holds for backward playback; without one, backward playback first needs the
        // jump to the end, and forward playback needs none.
        if (start >= 0) ORVsetLibParam(handle, ORV_LibParamStreamPos, static_cast<float>(start));
        else if (speed < 0) {
            // A jump past the end fails quietly and leaves the stream after its last frame.
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, 0);
            ORVsetLibParam(handle, ORV_LibParamStreamPos, 2e9f);
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, verbosity);
        }
        const bool terminal = !json && ::isatty(STDOUT_FILENO) == 1;
        auto lastLine = Clock::now();
        const auto begin = Clock::now();
        ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, static_cast<float>(speed));
        // The library plays on its own while this loop looks in every 200 ms. `playing` starts at
        // 0 on each pass, so a failed read ends the loop instead of keeping it waiting.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            float playing = 0;
            ORVgetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, &playing);
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            const bool last = playing == 0 || gInterrupted;
            // A terminal sees one line rewritten in place; a file or pipe a line a second.
            if (!json && (terminal || last || Clock::now() - lastLine >= std::chrono::seconds(1))) {
                std::lock_guard lock(gSeen.mutex);
                std::printf("%s%8.1f s  %8llu frames  last frame counter %u%s", terminal ? "\r" : "", elapsed,
                            static_cast<unsigned long long>(gSeen.frames), gSeen.lastCounter, terminal ? "" : "\n");
                lastLine = Clock::now();
            }
            // A line rewritten with "\r" has no newline, so it would stay in the stdout buffer
            // without this.
            std::fflush(stdout);
            if (last) break;
        }
        if (terminal) std::printf("\n");
        {
            std::lock_guard lock(gSeen.mutex);
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            if (json)
                JsonLine()
                    .text("type", "played")
                    .text("file", file)
                    .integer("frames", static_cast<int64_t>(gSeen.frames))
                    .integer("first_counter", gSeen.firstCounter)
                    .integer("last_counter", gSeen.lastCounter)
                    .number("seconds", elapsed)
                    .text("interrupted", gInterrupted ? "yes" : "no")
                    .print();
            else if (gSeen.frames)
                std::printf("played %llu frames of %s (frame counters %u to %u) in %.1f s%s\n",
                            static_cast<unsigned long long>(gSeen.frames), file.c_str(), gSeen.firstCounter,
                            gSeen.lastCounter, elapsed, gInterrupted ? ", interrupted" : "");
            else
                std::printf("played no frames of %s\n", file.c_str());
            // No frames at all is a failure, unless the user stopped playback before one arrived.
            if (!gSeen.frames && !gInterrupted) result = 1;
        }
        // The flag covers error events since the recording was opened, so the exit code is 1 even
        // when frames were played.
        if (gFailed) {
            std::fprintf(stderr, "velmarix play: playback stopped on an error\n");
            result = 1;
        }
    }
    // Closed before the last clone is freed, because onFrame could otherwise replace `latest` at
    // the same time.
    ORVclose(&handle);
    if (gSeen.latest) ORVfreeFrame(&gSeen.latest);
    return result;
}

} // namespace

// A const object at namespace scope has internal linkage by default; `extern` makes it visible to
// other source files.
extern const Command playCommand{"play", "play a moxstream recording at a speed, or export its frames as PNG", &setup, &run};
} // namespace velmarix_cli
