// `velmarix stream`: receives frames from a camera for a while and shows frame
// rate, latency and losses; writes the last frame's depth (colorized) and
// color images as PNG files.
#include "command.h"
#include "camera_source.h"
#include "options.h"
#include "png_writer.h"
#include "json_writer.h"
#include "stream_session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmarix_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handler and polled by the receive loop, which then leaves through its normal
// end so that the summary and images still come out.
std::atomic<bool> gInterrupted{false};
extern "C" void onInterrupt(int) { gInterrupted = true; }

// What the frame callback saw; it runs on the library's frame thread.
struct Observed {
    // Guards the fields below while the camera is open, since onFrame writes them on the library's
    // thread and the receive loop reads them. Once ORVclose has returned, the session reads them
    // without it.
    std::mutex mutex;
    uint64_t frames = 0;
    // Counts only gaps in the device's numbering; frames that the library itself reports as
    // incomplete are counted separately in Losses.
    uint64_t counterGaps = 0; // frames missing between consecutive counters
    bool haveCounter = false;
    uint16_t lastCounter = 0;
    // The device's clock over the frames seen: the sum of the steps between
    // consecutive time stamps (microseconds). The rate comes from it, so that
    // frames the camera held back (while it changed its frame mode) and then
    // sent at once do not count as a burst.
    bool haveStamp = false;
    uint32_t lastStamp = 0;
    uint64_t stampSpan = 0;
    // Host clock minus device time stamp, per frame (microseconds, modulo 2^32).
    std::vector<uint32_t> offsets;
    // Owned here: onFrame frees the old copy when it stores a new one, and the session takes over
    // the last one and frees it after writing the images.
    ORV_Frame *latest = nullptr; // a copy of the newest frame, for the snapshots
};
// The way for the callback to find the running session's record. It points to a local variable of
// runStreamSession, so it must be null again before that function returns.
Observed *gObserved = nullptr;

uint32_t hostMicros() {
    // Cut to 32 bits to match the device's time stamps. The value wraps after about 71.6 minutes,
    // which does no harm because it is only used in differences modulo 2^32.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    // Read before taking the lock, so that waiting for the receive loop does not count as latency.
    const uint32_t now = hostMicros();
    Observed *o = gObserved;
    if (!o) return;
    std::lock_guard lock(o->mutex);
    ++o->frames;
    const uint16_t counter = static_cast<uint16_t>(frame->frameCounter);
    if (o->haveCounter) {
        // The 16-bit difference survives the counter's wrap: 65534 followed by 1 gives a step of
        // 3, so 2 frames are missing. A repeat gives 0 and adds nothing. A step back, such as 12
        // followed by 10, gives 65534 and is ignored by the upper limit.
        const uint16_t step = static_cast<uint16_t>(counter - o->lastCounter);
        if (step > 1 && step < 32768) o->counterGaps += step - 1u;
    }
    o->haveCounter = true;
    o->lastCounter = counter;
    // The unknown distance between the two clocks is part of every offset; relativeLatency removes
    // it by measuring against the smallest one.
    o->offsets.push_back(now - frame->timeStamp);
    if (o->haveStamp) {
        const uint32_t step = frame->timeStamp - o->lastStamp; // wraps with the 32-bit clock
        // Half the range or more means that the stamp went back: 1000 followed by 900 gives
        // 4294967196, which is not added. The last stamp still moves to 900, so the next step
        // counts from there.
        if (step < 0x80000000u) o->stampSpan += step;
    }
    o->haveStamp = true;
    o->lastStamp = frame->timeStamp;
    // The frame stays the library's; keep a copy of the newest one.
    ORV_Frame *copy = nullptr;
    // The old copy is freed only after the new one exists, so a failed clone leaves the previous
    // frame available for the images.
    if (ORVcloneFrame(frame, &copy) == ORV_StatusOk) {
        if (o->latest) ORVfreeFrame(&o->latest);
        o->latest = copy;
    }
}

// Events on stderr; one repeated word for word (a camera that keeps refusing)
// is printed once, with the count of repeats when the next one differs.
std::mutex gEventMutex;
// This text and the repeat count below are guarded by gEventMutex, because events and the
// session's own flushes both touch them.
std::string gLastEvent;
uint64_t gRepeats = 0;
// The caller must hold gEventMutex. It does not lock by itself because onEvent calls it with the
// lock already taken, and a std::mutex cannot be locked twice by one thread.
void flushRepeatsLocked() {
    if (gRepeats) std::fprintf(stderr, "  (the last message repeated %llu more times)\n",
                               static_cast<unsigned long long>(gRepeats));
    gRepeats = 0;
}
// For the session's own use when no further event may come to trigger the count: after a failed
// open and before the summary.
void flushRepeats() {
    std::lock_guard lock(gEventMutex);
    flushRepeatsLocked();
}
void onEvent(void *, ORV_Status status, const char *text) {
    const std::string line = eventLine(status, text);
    std::lock_guard lock(gEventMutex);
    // Four equal lines in a row print one line and leave a count of 3, which is shown when a
    // different line arrives or the session flushes.
    if (line == gLastEvent) {
        ++gRepeats;
        return;
    }
    // The count goes out before the new line, so that it stands under the message it refers to.
    flushRepeatsLocked();
    gLastEvent = line;
    std::fprintf(stderr, "  %s\n", line.c_str());
}

// Frames per second over `frames` frames whose time stamps span `micros`
// (the first frame of an interval closes the previous one's span).
double rateOf(uint64_t frames, uint64_t micros) {
    // 30 steps over 1,000,000 microseconds give 30.0. A span of zero, as with a single frame,
    // gives 0 instead of a division by zero.
    return micros > 0 ? static_cast<double>(frames) * 1e6 / static_cast<double>(micros) : 0.0;
}

// A parameter that cannot be read counts as 0, so in the output it looks the same as a counter
// with nothing to report.
float takeParam(ORV_WrapperInst *handle, ORV_LibParam param) {
    float value = 0;
    return ORVgetLibParam(handle, param, &value) == ORV_StatusOk ? value : 0.0f;
}

// Latency of each frame above the quickest one seen: the device clock and the
// host clock have an unknown offset, so the frame that arrived fastest
// defines zero. Returns the p50 and the maximum in milliseconds.
void relativeLatency(const std::vector<uint32_t> &offsets, size_t from, double *p50, double *p99, double *max) {
    *p50 = *p99 = *max = 0;
    // No new frame since `from` leaves all three results at 0; past this point the list of values
    // below has at least one entry.
    if (from >= offsets.size()) return;
    // Offsets wrap with the 32-bit clocks: measure against the first one.
    const uint32_t base = offsets.front();
    int64_t minimum = INT64_MAX;
    // The minimum runs over all offsets, not just those from `from`, so each row of the table is
    // measured against the quickest frame of the session so far. A quicker frame later on lowers
    // the zero point for the rows after it, not for those already printed.
    for (uint32_t o : offsets) minimum = std::min<int64_t>(minimum, static_cast<int32_t>(o - base));
    std::vector<double> ms;
    for (size_t i = from; i < offsets.size(); ++i)
        ms.push_back(static_cast<double>(static_cast<int32_t>(offsets[i] - base) - minimum) / 1000.0);
    // The percentiles are picked by index from the sorted values. For 200 frames p50 is entry 100
    // and p99 entry 198; for 100 frames or fewer p99 falls on the last entry and equals the
    // maximum.
    std::sort(ms.begin(), ms.end());
    *p50 = ms[ms.size() / 2];
    *p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    *max = ms.back();
}

struct Losses {
    // Bytes are no loss, but they are read and reset together with the counters and need the same
    // summing. One object holds either a single interval or the running total.
    double incomplete = 0, badDatagrams = 0, late = 0, decodeFailed = 0, bytes = 0;
    void add(const Losses &o) {
        incomplete += o.incomplete;
        badDatagrams += o.badDatagrams;
        late += o.late;
        decodeFailed += o.decodeFailed;
        bytes += o.bytes;
    }
};

// The loss counters are read and reset: each read covers the time since the
// previous one.
Losses takeLosses(ORV_WrapperInst *handle) {
    Losses l;
    l.incomplete = takeParam(handle, ORV_LibParamFramesIncomplete);
    // Three reasons for discarding a datagram go into one figure; late ones stay apart because
    // only the summary shows them.
    l.badDatagrams = takeParam(handle, ORV_LibParamDatagramsDroppedShort) +
                     takeParam(handle, ORV_LibParamDatagramsDroppedCrc) +
                     takeParam(handle, ORV_LibParamDatagramsDroppedCapacity);
    l.late = takeParam(handle, ORV_LibParamDatagramsDroppedLate);
    l.decodeFailed = takeParam(handle, ORV_LibParamFramesDecodeFailed);
    l.bytes = takeParam(handle, ORV_LibParamDataStreamBytesReceived);
    return l;
}

// The depth and color images of a frame as PNG files; prints their paths.
// False when one could not be written.
bool writeSnapshots(ORV_Frame *frame, const SessionOptions &options) {
    const std::filesystem::path dir(options.outDir);
    // Only a failed write clears this. A missing channel or an unsupported color format leaves it
    // true, so the session can still end with exit code 0.
    bool ok = true;
    // Collects the paths of the files that were really written; it is printed even when there are
    // none, so a reader of the JSON output gets an "images" line for each frame passed in.
    JsonLine json;
    json.text("type", "images");
    std::string error;

    // The data pointer leads into the frame's own channels, which the color search below relies
    // on, so nothing is freed here. x and y are only there to be filled; the depth image needs
    // just Z.
    uint8_t *data = nullptr, *x = nullptr, *y = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t width = 0, height = 0;
    bool haveDepth = ORVgetDistances(frame, &data, &format, &unit, &width, &height) == ORV_StatusOk;
    const char *what = "distance";
    // Z is the fallback for frames without a distance channel; the printed text names which of the
    // two was used.
    if (!haveDepth && ORVgetXYZcoordinates(frame, &x, &y, &data, &format, &unit, &width, &height) == ORV_StatusOk) {
        haveDepth = true;
        what = "z";
    }
    RgbImage image;
    double nearest = 0, farthest = 0;
    if (haveDepth && colorizeDepth(data, format, width, height, &image, &nearest, &farthest)) {
        const std::string path = (dir / (options.prefix + "-depth.png")).string();
        if (writePng(path, image, &error)) {
            if (!options.json)
                std::printf("depth image  %s  (%ux%u %s, red %.0f .. blue %.0f)\n", path.c_str(), width, height, what,
                            nearest, farthest);
            json.text("depth", path);
        } else {
            std::fprintf(stderr, "velmarix: depth image %s not written: %s\n", path.c_str(), error.c_str());
            ok = false;
        }
    } else if (!options.json) {
        std::printf("depth image  none (the last frame has no distance or Z channel)\n");
    }

    uint32_t length = 0;
    if (ORVgetColors(frame, &data, &format, &unit, &width, &height) == ORV_StatusOk) {
        // ORVgetColors returns no byte length, so the channel with the same data pointer supplies
        // it. The length stays 0 if no channel matches.
        for (uint8_t c = 0; c < frame->channelsLen; ++c)
            if (frame->channels[c]->data == data) length = frame->channels[c]->dataLen;
        if (colorToRgb(data, length, format, width, height, &image)) {
            const std::string path = (dir / (options.prefix + "-color.png")).string();
            if (writePng(path, image, &error)) {
                if (!options.json) std::printf("color image  %s  (%ux%u)\n", path.c_str(), width, height);
                json.text("color", path);
            } else {
                std::fprintf(stderr, "velmarix: color image %s not written: %s\n", path.c_str(), error.c_str());
                ok = false;
            }
        } else if (!options.json) {
            std::printf("color image  not written: format 0x%02X not supported\n", static_cast<unsigned>(format));
        }
    } else if (!options.json) {
        std::printf("color image  none (the last frame has no color channel)\n");
    }
    if (options.json) json.print();
    return ok;
}

} // namespace

// Runs one session from opening to the final images and returns the exit code. The record and the
// callbacks are in place before the camera opens, because frames and events can arrive from then
// on.
int runStreamSession(ORV_Config &config, const SessionOptions &options) {
    Observed observed;
    gObserved = &observed;
    config.frameArrivedEx = onFrame;
    config.infoEventEx = onEvent;
    config.verbosity = options.verbosity;
    // The images' folder is checked before the camera is opened: a stream
    // whose result cannot be written fails at once.
    {
        // The error_code form reports a failure instead of throwing; a folder that already exists
        // is not an error.
        std::error_code error;
        std::filesystem::create_directories(options.outDir, error);
        if (error || !std::filesystem::is_directory(options.outDir)) {
            std::fprintf(stderr, "velmarix: cannot create the folder %s: %s\n", options.outDir.c_str(),
                         error ? error.message().c_str() : "not a folder");
            return 1;
        }
        // A folder can exist and still refuse new files, which create_directories does not notice.
        if (::access(options.outDir.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "velmarix: cannot write into %s: %s\n", options.outDir.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (options.frameMode) config.frameMode = *options.frameMode;

    struct sigaction interrupt{};
    // Without a handler, Ctrl-C would end the process at once, with no summary, no images and the
    // camera left unclosed.
    interrupt.sa_handler = onInterrupt;
    sigaction(SIGINT, &interrupt, nullptr);

    ORV_WrapperInst *handle = nullptr;
    const auto openStart = Clock::now();
    // A given source takes precedence, so the USB and plain calls are reached only by a caller
    // that sets none.
    ORV_Status status = options.source              ? openSource(*options.source, config, &handle)
                        : options.usbBulk ? ORVUSBopenHandle(&config, &handle)
                                          : ORVopen(&config, &handle);
    // The USB bulk interface sets no frame mode while it opens.
    if (status == ORV_StatusOk && options.usbBulk && options.frameMode && *options.frameMode != 0) {
        // Mode 0 means keep the camera's own, so it is not sent. A refused mode is only reported;
        // the session goes on with whatever mode is active.
        const ORV_Status modeStatus = ORVsetFrameMode(handle, *options.frameMode);
        if (modeStatus != ORV_StatusOk)
            std::fprintf(stderr, "velmarix: frame mode %d not set: %s\n", *options.frameMode,
                         statusName(modeStatus).c_str());
    }
    if (status != ORV_StatusOk) {
        // Brings out a pending repeat count before the failure message, since no later event will
        // do it.
        flushRepeats();
        if (options.source)
            reportOpenFailure("stream", *options.source, status);
        else
            std::fprintf(stderr, "velmarix: cannot open %s: %s\n", options.description.c_str(),
                         statusName(status).c_str());
        // The record is about to go out of scope, so the callback must not find it any more.
        gObserved = nullptr;
        return 1;
    }
    const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
    ORV_DeviceInfo *info = nullptr;
    if (ORVgetDeviceInfo(handle, &info) == ORV_StatusOk && info) {
        // A camera that sends its frames elsewhere delivers nothing here.
        if (config.deviceType == ORV_DeviceTypeGenericEth && config.udpDataIpAddr && config.udpDataIpAddrLen == 4 &&
            info->udpDataIpAddr && info->udpDataIpAddrLen == 4) {
            const uint8_t *listen = config.udpDataIpAddr;
            const bool anyAddress = !listen[0] && !listen[1] && !listen[2] && !listen[3];
            const bool sameAddress = anyAddress || std::memcmp(listen, info->udpDataIpAddr, 4) == 0;
            if (!sameAddress || info->udpDataPort != config.udpDataPort) {
                const uint8_t *to = info->udpDataIpAddr;
                std::fprintf(stderr,
                             "velmarix: warning: the camera sends its frames to %u.%u.%u.%u:%u, but this program "
                             "listens on %u.%u.%u.%u:%u ('velmarix camera set data-destination' changes it)\n",
                             to[0], to[1], to[2], to[3], info->udpDataPort, listen[0], listen[1], listen[2], listen[3],
                             config.udpDataPort);
            }
        }
        if (options.json)
            JsonLine()
                .text("type", "opened")
                .number("open_ms", openMs)
                .integer("device_type", info->deviceType)
                .integer("serial", info->serialNumber)
                .text("firmware", std::to_string(info->firmwareVersionMajor) + "." +
                                      std::to_string(info->firmwareVersionMinor) + "." +
                                      std::to_string(info->firmwareVersionPatch))
                .text("order_number", info->productOrderNumber ? info->productOrderNumber : "")
                .print();
        else
        std::printf("opened in %.0f ms: device type 0x%04X, serial %u, firmware %u.%u.%u, order number %s\n", openMs,
                    static_cast<unsigned>(info->deviceType), info->serialNumber, info->firmwareVersionMajor,
                    info->firmwareVersionMinor, info->firmwareVersionPatch,
                    info->productOrderNumber ? info->productOrderNumber : "-");
        ORVfreeDeviceInfo(info);
    } else if (options.json) {
        JsonLine().text("type", "opened").number("open_ms", openMs).print();
    } else {
        std::printf("opened in %.0f ms\n", openMs);
    }
    takeLosses(handle); // start the counters from here

    if (!options.json) std::printf("%6s %7s %7s %9s %9s %9s %6s %6s %6s\n", "time", "frames", "fps", "MB/s", "lat p50", "lat max",
                "lost", "incompl", "bad dg");
    const auto start = Clock::now();
    // Each read resets the library's counters, so the figures for the whole session exist only as
    // this sum.
    Losses total;
    // Totals as they stood at the previous row; subtracting them from the running totals gives the
    // current row's share.
    uint64_t shownFrames = 0, shownGaps = 0, shownSpan = 0;
    size_t shownOffsets = 0;
    int second = 0;
    while (!gInterrupted) {
        // Each due time is counted from the start and not from the previous row, so small delays
        // do not add up. With 2.5 seconds asked for, rows fall due at 1.0, 2.0 and 2.5.
        const auto due = start + std::chrono::milliseconds(static_cast<int64_t>(1000.0 * std::min(options.seconds, second + 1.0)));
        while (!gInterrupted && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The length of this row, taking it to have begun at a whole second. In a 2.5 second run
        // the last row covers about 0.5 seconds, and its MB/s is divided by that.
        const double span = elapsed - second;
        const Losses l = takeLosses(handle);
        total.add(l);
        uint64_t frames, gaps, span_us;
        double p50, p99, max;
        {
            // Reading the totals and moving the marks happen under one lock, so a frame arriving
            // meanwhile lands in the next row and is neither missed nor counted twice.
            std::lock_guard lock(observed.mutex);
            frames = observed.frames - shownFrames;
            gaps = observed.counterGaps - shownGaps;
            span_us = observed.stampSpan - shownSpan;
            shownSpan = observed.stampSpan;
            shownFrames = observed.frames;
            shownGaps = observed.counterGaps;
            // Must run before the mark below moves, as it needs the old position to find this
            // row's frames.
            relativeLatency(observed.offsets, shownOffsets, &p50, &p99, &max);
            shownOffsets = observed.offsets.size();
        }
        // The first frame ever opens the span and adds no step to it.
        const uint64_t stepped = shownFrames == frames ? (frames ? frames - 1 : 0) : frames;
        // The mark already includes this row, so it equals `frames` only when nothing was shown
        // before. A first row with 31 frames over one second has 30 steps and gives 30 fps; a
        // later row with 30 frames also has 30 steps, the first reaching back to the previous row.
        const double fps = rateOf(stepped, span_us);
        if (options.json)
            JsonLine()
                .text("type", "second")
                .number("time_s", elapsed)
                .integer("frames", static_cast<int64_t>(frames))
                .number("fps", fps)
                .number("mb_per_s", span > 0 ? l.bytes / span / 1e6 : 0.0)
                .number("latency_p50_ms", p50)
                .number("latency_max_ms", max)
                .integer("lost", static_cast<int64_t>(gaps))
                .number("incomplete", l.incomplete)
                .number("bad_datagrams", l.badDatagrams)
                .print();
        else
        std::printf("%5.1fs %7llu %7.1f %9.2f %7.1fms %7.1fms %6llu %6.0f %6.0f\n", elapsed,
                    static_cast<unsigned long long>(frames), fps,
                    span > 0 ? l.bytes / span / 1e6 : 0.0, p50, max, static_cast<unsigned long long>(gaps),
                    l.incomplete, l.badDatagrams);
        // Brings each row out at once, even when the output goes to a pipe or a file and would be
        // buffered.
        std::fflush(stdout);
        ++second;
        // Ends a run that reached its time. An interrupted run also gets here, prints its
        // shortened row and then stops at the loop condition.
        if (elapsed >= options.seconds) break;
    }
    // Taken before closing, so that the time the camera needs to close does not lower the data
    // rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Picks up what was counted since the last row; it has to come before the close, which takes
    // the handle away.
    total.add(takeLosses(handle));
    ORVclose(&handle); // no callback runs after this
    gObserved = nullptr;
    // Ownership of the newest copy moves to this function, which frees it after the images are
    // written.
    ORV_Frame *last = std::exchange(observed.latest, nullptr);

    double p50, p99, max;
    // Starting at 0 covers the whole session, so these percentiles come from all frames and are
    // not an average of the rows.
    relativeLatency(observed.offsets, 0, &p50, &p99, &max);
    // Only the steps between frames are timed, so 151 frames over 5,000,000 microseconds make 150
    // steps and 30.0 frames per second.
    const double rate = rateOf(observed.frames > 1 ? observed.frames - 1 : 0, observed.stampSpan);
    flushRepeats();
    if (options.json)
        JsonLine()
            .text("type", "summary")
            .integer("frames", static_cast<int64_t>(observed.frames))
            .number("seconds", elapsed)
            .number("fps", rate)
            .number("mb_per_s", elapsed > 0 ? total.bytes / elapsed / 1e6 : 0.0)
            .number("latency_p50_ms", p50)
            .number("latency_p99_ms", p99)
            .number("latency_max_ms", max)
            .integer("lost", static_cast<int64_t>(observed.counterGaps))
            .number("incomplete", total.incomplete)
            .number("undecodable", total.decodeFailed)
            .number("bad_datagrams", total.badDatagrams)
            .number("late_datagrams", total.late)
            .print();
    else {
    std::printf("\n%llu frames in %.1f s: %.1f frames/s (camera clock), %.2f MB/s\n",
                static_cast<unsigned long long>(observed.frames), elapsed, rate,
                elapsed > 0 ? total.bytes / elapsed / 1e6 : 0.0);
    std::printf("latency above the quickest frame (device time stamp to callback): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                p50, p99, max);
    std::printf("lost: %llu frames missing from the counter sequence, %.0f incomplete, %.0f undecodable; "
                "%.0f bad and %.0f late or repeated datagrams\n",
                static_cast<unsigned long long>(observed.counterGaps), total.incomplete, total.decodeFailed,
                total.badDatagrams, total.late);
    }
    bool written = true;
    if (last) {
        written = writeSnapshots(last, options);
        ORVfreeFrame(&last);
    } else {
        std::fprintf(stderr, "velmarix: no frame arrived from %s; no images written\n", options.description.c_str());
    }
    // The frame count is tested on its own because `written` stays true when there was no image to
    // write.
    return observed.frames > 0 && written ? 0 : 1;
}

namespace {

// Shared by setup and run: the options are bound to these fields, parsing fills them and run reads
// them. They must outlive setup, hence the file-wide object.
struct {
    CameraSource source;
    SessionOptions session;
    // -1 means not given. It cannot be 0, which is a valid choice that keeps the camera's mode.
    int frameMode = -1;
} gArgs;

void setup(CLI::App &app) {
    app.description("Receives frames from a camera (or a recording), shows frame rate, latency and losses once\n"
                    "a second, and writes the last frame's depth (colorized) and color images as PNG files.");
    addCameraSource(app, gArgs.source, kAnySource);
    app.add_option("--frame-mode", gArgs.frameMode,
                   "frame mode to set (0 keeps the camera's, 1 distance+amplitude, 6 distance+amplitude+color ...)")
        ->check(CLI::Range(0, 12))->type_name("N");
    // The upper limit of 86400 seconds is one day.
    app.add_option("--seconds", gArgs.session.seconds, "how long to receive (default 5)")
        ->check(kPositiveFinite & CLI::Range(0.0, 86400.0))->type_name("S");
    app.add_option("--out", gArgs.session.outDir, "where the PNG files go (default: the current directory)")
        ->type_name("DIR");
    addVerboseOption(app, gArgs.session.verbosity, 1);
    addJsonOption(app, gArgs.session.json,
                  "one JSON object per line instead of the table: \"opened\", one \"second\" a second, "
                  "\"summary\", \"images\" (key \"type\")");
    app.footer("The frame rate is measured on the camera's clock (its frame time stamps).\n"
               "Exit codes: 0 frames received and images written, 1 failure, 2 usage error.");
}

int run() {
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    // A nonzero result is already the exit code, so the session is not started.
    if (const int rc = prepareSource("stream", gArgs.source, config)) return rc;
    SessionOptions &options = gArgs.session;
    if (gArgs.frameMode >= 0) options.frameMode = gArgs.frameMode;
    options.usbBulk = gArgs.source.chosen == kUsbBulkSource;
    options.description = gArgs.source.description;
    // With the source set, the session opens it through openSource; the USB flag then only decides
    // whether the frame mode is sent after opening.
    options.source = &gArgs.source;
    return runStreamSession(config, options);
}

} // namespace

// A const object at namespace scope is private to its file by default; extern makes it visible to
// the code that lists the commands.
extern const Command streamCommand{"stream", "receive frames from a camera; show rate, latency, losses; save PNGs", &setup, &run};

} // namespace velmarix_cli
