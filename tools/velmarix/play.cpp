// `velmarix play`: plays a moxstream recording at a speed (forward or
// backward) and reports what arrives, or exports its frames as PNG images.
#include "command.h"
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

const char kUsage[] =
    "usage: velmarix play FILE.moxstream [--speed S] [--start N] [--png DIR [--every K]] [--verbose N]\n"
    "  --speed S    playback speed: 1 as recorded, 2 twice as fast, negative plays backward (default 1)\n"
    "  --start N    begin at frame N (default: the first, or the last when playing backward)\n"
    "  --png DIR    instead of timed playback, write every K-th frame's depth (colorized) and\n"
    "               color images as PNG files into DIR (--every K, default 1)\n"
    "Ends with a summary line. Exit codes: 0 played, 1 failure (a record that cannot be read,\n"
    "a start past the end, a PNG that cannot be written), 2 usage error.\n";

std::atomic<bool> gInterrupted{false};
// An error event (a record that cannot be read or decoded) fails the command.
std::atomic<bool> gFailed{false};
extern "C" void onPlayInterrupt(int) { gInterrupted = true; }

struct Seen {
    std::mutex mutex;
    uint64_t frames = 0;
    uint32_t firstCounter = 0, lastCounter = 0;
    ORV_Frame *latest = nullptr;
};
Seen gSeen;
bool gKeepFrames = false;

void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::lock_guard lock(gSeen.mutex);
    if (gSeen.frames++ == 0) gSeen.firstCounter = frame->frameCounter;
    gSeen.lastCounter = frame->frameCounter;
    if (gKeepFrames) {
        if (gSeen.latest) ORVfreeFrame(&gSeen.latest);
        ORVcloneFrame(frame, &gSeen.latest);
    }
}

// Events on stderr; one repeated word for word is printed once.
std::mutex gEventMutex;
std::string gLastEvent;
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

int run(int argc, char **argv) {
    std::string file, pngDir;
    double speed = 1;
    long start = -1, every = 1;
    uint8_t verbosity = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--speed") {
            ok = parseDouble(value, &speed) && std::isfinite(speed) && speed != 0;
        } else if (arg == "--start") {
            ok = parseLong(value, 0, LONG_MAX, &start);
        } else if (arg == "--png") {
            ok = value != nullptr;
            if (ok) pngDir = value;
        } else if (arg == "--every") {
            ok = parseLong(value, 1, LONG_MAX, &every);
        } else if (arg == "--verbose") {
            ok = parseLong(value, 0, 10, &n);
            if (ok) verbosity = static_cast<uint8_t>(n);
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
            continue;
        } else {
            return unknownOption("play", arg, kUsage);
        }
        if (!ok) return badValue("play", arg, kUsage);
        ++i;
    }
    if (file.empty()) return usageError("play", "no recording given");
    // Errors are always shown: they decide the exit code.
    if (verbosity < 1) verbosity = 1;
    gKeepFrames = !pngDir.empty();
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericStream;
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
    if (ORV_Status status = ORVopen(&config, &handle); status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix play: cannot open %s: %s\n", file.c_str(), statusName(status).c_str());
        return 1;
    }
    signal(SIGINT, onPlayInterrupt);
    int result = 0;
    if (!pngDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(pngDir, error);
        if (error || !std::filesystem::is_directory(pngDir)) {
            std::fprintf(stderr, "velmarix play: cannot create the folder %s: %s\n", pngDir.c_str(),
                         error ? error.message().c_str() : "not a folder");
            ORVclose(&handle);
            return 1;
        }
        long written = 0;
        for (long index = start < 0 ? 0 : start; !gInterrupted; index += every) {
            const uint64_t before = gSeen.frames;
            // The jump past the last frame fails, which ends the export quietly.
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, 0);
            ORVsetLibParam(handle, ORV_LibParamStreamPos, static_cast<float>(index));
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, verbosity);
            std::lock_guard lock(gSeen.mutex);
            if (gSeen.frames == before || !gSeen.latest) {
                // Past the last frame, or a record that cannot be read before it.
                float total = 0;
                ORVgetLibParam(handle, ORV_LibParamStreamTotalFrameCount, &total);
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
        std::printf("%ld frames exported to %s\n", written, pngDir.c_str());
        result = written > 0 && !gFailed ? 0 : 1;
    } else {
        if (start >= 0) ORVsetLibParam(handle, ORV_LibParamStreamPos, static_cast<float>(start));
        else if (speed < 0) {
            // A jump past the end fails quietly and leaves the stream after its last frame.
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, 0);
            ORVsetLibParam(handle, ORV_LibParamStreamPos, 2e9f);
            ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, verbosity);
        }
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        auto lastLine = Clock::now();
        const auto begin = Clock::now();
        ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, static_cast<float>(speed));
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            float playing = 0;
            ORVgetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, &playing);
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            const bool last = playing == 0 || gInterrupted;
            // A terminal sees one line rewritten in place; a file or pipe a line a second.
            if (terminal || last || Clock::now() - lastLine >= std::chrono::seconds(1)) {
                std::lock_guard lock(gSeen.mutex);
                std::printf("%s%8.1f s  %8llu frames  last frame counter %u%s", terminal ? "\r" : "", elapsed,
                            static_cast<unsigned long long>(gSeen.frames), gSeen.lastCounter, terminal ? "" : "\n");
                lastLine = Clock::now();
            }
            std::fflush(stdout);
            if (last) break;
        }
        if (terminal) std::printf("\n");
        {
            std::lock_guard lock(gSeen.mutex);
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            if (gSeen.frames)
                std::printf("played %llu frames of %s (frame counters %u to %u) in %.1f s%s\n",
                            static_cast<unsigned long long>(gSeen.frames), file.c_str(), gSeen.firstCounter,
                            gSeen.lastCounter, elapsed, gInterrupted ? ", interrupted" : "");
            else
                std::printf("played no frames of %s\n", file.c_str());
        }
        if (gFailed) {
            std::fprintf(stderr, "velmarix play: playback stopped on an error\n");
            result = 1;
        }
    }
    ORVclose(&handle);
    if (gSeen.latest) ORVfreeFrame(&gSeen.latest);
    return result;
}

Command reg{"play", "play a moxstream recording at a speed, or export its frames as PNG", &run};

} // namespace
} // namespace velmarix_cli
