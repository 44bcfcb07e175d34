/*
 * Joins one camera or recording to the connected pages. Library callbacks count each frame and
 * leave a copy in a slot; the pump thread takes it from there, encodes it, broadcasts the bytes
 * and adds the periodic counters. Page commands come in on server threads and use the same handle
 * under commandMutex_. slotMutex_ guards the slot and the last message, statsMutex_ the callback's
 * counts and stateMutex_ just the recording's name, so the pump never has to wait for a command.
 * open() starts the pump as its last step, and close() joins it before the handle is closed.
 */
#include "camera_hub.h"

#include "json_writer.h"
#include "options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace velmarix_viewer {
namespace {

using velmarix_cli::JsonLine;
using velmarix_cli::statusName;

// frameArrived() is static and is given only the handle and the frame, so it finds its hub here.
// With one pointer, one hub per process can receive frames: a second open() would take over the
// frames of the first.
std::atomic<CameraHub *> gHub{nullptr};

// The system clock, because this time leaves the process with the frame, where a steady clock's
// count would mean nothing.
double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Cut to 32 bits like the device's stamp, so it wraps after about 71.6 minutes. Unsigned
// subtraction of the two stays right when either one wraps.
uint32_t steadyMicros() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Library events on stderr, each at most 512 bytes of text.
void onEvent(void *, ORV_Status status, const char *text) {
    std::fprintf(stderr, "  [%s] %.512s\n", statusName(status).c_str(), text ? text : "");
}

// A negative id is left out. execute() passes -1 since pageText() appends the id to each reply it
// gets back; giving it here too would write it twice.
std::string errorJson(std::string_view message, int64_t id) {
    JsonLine line;
    line.text("type", "error").text("message", message);
    if (id >= 0) line.integer("id", id);
    return line.str();
}

// A failed read gives 0, so it adds nothing to the loss sums; `ok` tells such a 0 from a real one.
// Reading a loss counter also resets it, so each read must be used or meant as a reset.
float param(ORV_WrapperInst *handle, ORV_LibParam p, bool *ok = nullptr) {
    float value = 0;
    const bool good = ORVgetLibParam(handle, p, &value) == ORV_StatusOk;
    if (ok) *ok = good;
    return good ? value : 0.0f;
}

} // namespace

CameraHub::CameraHub(WebServer &server) : server_(server) {}
CameraHub::~CameraHub() { close(); }

bool CameraHub::open(ORV_Config &config, const Options &options, std::string &error) {
    options_ = options;
    frameMode_ = config.frameMode;
    // The callbacks and gHub are set before ORVopen, since frames may arrive before that call
    // returns.
    config.frameArrivedEx = &CameraHub::frameArrived;
    config.infoEventEx = onEvent;
    config.verbosity = options.verbosity;
    gHub = this;
    const ORV_Status status = ORVopen(&config, &handle_);
    if (status != ORV_StatusOk) {
        error = "cannot open " + options.description + ": " + statusName(status);
        // With the handle null, close() skips stopRecording() and ORVclose. It still withdraws
        // this hub from gHub and frees a frame the callback may have left in the slot.
        handle_ = nullptr;
        close();
        return false;
    }
    {
        // The colour sensor's lens and place, for the colour of each point: from
        // the camera's flash, or from the lens data a recording carries.
        ORV_IntrinsicData sets[2];
        // Of the two lens sets, 0 belongs to the distance image and 1 to the color image; moves[0]
        // leads from the depth sensor to the color sensor. A focal length fx of 0 marks a set that
        // holds no lens.
        ORV_ExtrinsicData moves[2];
        uint32_t setLen = 2, moveLen = 2;
        if (ORVgetLensParameters(handle_, sets, &setLen, moves, &moveLen) == ORV_StatusOk && sets[1].fx != 0) {
            float undistort = 0;
            std::lock_guard lock(slotMutex_);
            haveColorCamera_ = true;
            colorLens_ = sets[1];
            depthToColor_ = moves[0];
            // A rotation whose diagonal is all zeros is taken as not filled in and replaced by no
            // rotation and no shift. A real rotation with a zero diagonal sum turns by 120
            // degrees, so sensors facing about the same way don't run into this test.
            if (moves[0].rotation[0] == 0 && moves[0].rotation[4] == 0 && moves[0].rotation[8] == 0)
                depthToColor_ = ORV_ExtrinsicData{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}};
            ORV_MoxstreamLens fileLens;
            colorUndistorted_ = options.recordingSource
                                    ? config.moxstreamFilename &&
                                          ORVreadMoxstreamLens(config.moxstreamFilename, &fileLens) == ORV_StatusOk &&
                                          fileLens.colorUndistorted == 1
                                    : ORVgetLibParam(handle_, ORV_LibParamUndistortEnabled, &undistort) == ORV_StatusOk &&
                                          undistort != 0;
            // Playback hands out lens data only from the file: keep the
            // distance-to-points lens too.
            if (options.recordingSource && sets[0].fx != 0) lenses_.push_back(sets[0]);
        }
    }
    if (!options.recordingSource) {
        // Lens parameters for the point cloud; a camera without them gets an assumed lens.
        ORV_IntrinsicData **sets = nullptr;
        uint16_t count = 0;
        if (ORVreadGeomModelFromFlash(handle_, &sets, &count, nullptr, nullptr) == ORV_StatusOk && sets) {
            std::lock_guard lock(slotMutex_);
            // Every lens with usable focal lengths is copied, because the array is freed right
            // after. pointsFromDistances() later picks the one that matches the image size.
            for (uint16_t i = 0; i < count; ++i)
                if (sets[i] && sets[i]->fx != 0 && sets[i]->fy != 0) lenses_.push_back(*sets[i]);
        }
        ORVfreeIntrinsicData(&sets, count);
        // Color images stay JPEG as the camera sent them: the browser decodes them.
        ORVsetLibParam(handle_, ORV_LibParamJpgDecodeEnabled, 0.0f);
    } else {
        // A recording opens paused: play it at its recorded speed.
        ORVsetLibParam(handle_, ORV_LibParamStreamAutoPlaybackSpeed, 1.0f);
    }
    // Loss counters are read and reset: start them from here.
    for (ORV_LibParam p : {ORV_LibParamFramesIncomplete, ORV_LibParamFramesDecodeFailed,
                           ORV_LibParamDatagramsDroppedShort, ORV_LibParamDatagramsDroppedCrc,
                           ORV_LibParamDatagramsDroppedCapacity, ORV_LibParamDatagramsDroppedLate})
        param(handle_, p);
    // Last, because the pump reads handle_ and options_ without a lock: both must be final before
    // the thread exists.
    pumpThread_ = std::thread(&CameraHub::pump, this);
    return true;
}

// Runs from the destructor and after a failed open() too, so the handle, the thread and the slot
// are each checked before use. The order of the steps matters: recording, pump, handle, slot.
void CameraHub::close() {
    {
        // The recording is ended while the handle is still open, and the lock first lets a running
        // page command finish.
        std::lock_guard lock(commandMutex_);
        if (handle_ && !recordingFile().empty()) stopRecording();
    }
    {
        std::lock_guard lock(slotMutex_);
        // Set under the mutex the pump waits with. Otherwise the pump could test the flag, miss
        // the notification sent just then and sleep on until its next statistics are due.
        stopping_ = true;
    }
    slotChanged_.notify_all();
    // The pump reads parameters through the handle, so it has to be gone before ORVclose.
    if (pumpThread_.joinable()) pumpThread_.join();
    if (handle_) ORVclose(&handle_);
    handle_ = nullptr;
    CameraHub *self = this;
    // Clears gHub only if it still points to this hub, so closing one hub doesn't cut off another
    // that opened later.
    gHub.compare_exchange_strong(self, nullptr);
    // The callback can fill the slot after the pump has ended, up to the closing of the handle, so
    // the slot is emptied last.
    std::lock_guard lock(slotMutex_);
    if (slot_) ORVfreeFrame(&slot_);
}

void CameraHub::frameArrived(ORV_WrapperInst *, ORV_Frame *frame) {
    // Loaded once, so that the null test and the call see the same pointer.
    if (CameraHub *hub = gHub.load(); hub && frame) hub->takeFrame(frame);
}

void CameraHub::takeFrame(ORV_Frame *frame) {
    // Both times are taken before any lock or copy, so that waiting here doesn't count as camera
    // latency.
    const uint32_t micros = steadyMicros();
    const double received = wallMs();
    {
        std::lock_guard lock(statsMutex_);
        ++frames_;
        const uint16_t counter = static_cast<uint16_t>(frame->frameCounter);
        if (haveCounter_ && !options_.recordingSource) {
            // Only the low 16 bits are compared, and the subtraction wraps with them: 65535
            // followed by 1 gives a step of 2, which is one missing frame.
            const uint16_t step = static_cast<uint16_t>(counter - lastCounter_);
            // A step of 32768 or more is a counter that went backward: 10 followed by 8 gives
            // 65534 and counts as no loss. A repeated counter gives 0 and is ignored as well.
            if (step > 1 && step < 32768) counterGaps_ += step - 1u;
        }
        haveCounter_ = true;
        lastCounter_ = counter;
        if (haveStamp_) {
            const uint32_t step = frame->timeStamp - lastStamp_; // wraps with the 32-bit clock
            // A jump (a seek, a recording played backward) is no frame interval.
            if (step > 0 && step < 1000000u) {
                stampSpan_ += step;
                ++stampSteps_;
            }
        }
        haveStamp_ = true;
        lastStamp_ = frame->timeStamp;
        // The two clocks start at unrelated times, so one offset says nothing by itself; only the
        // difference between two offsets does.
        const uint32_t offset = micros - frame->timeStamp;
        if (!haveBase_) {
            haveBase_ = true;
            offsetBase_ = offset;
        }
        // The signed difference to the first offset stays right across the 32-bit wrap: base
        // 4294967290 and offset 4 give +10. The first frame gives 0, so quickest_ is at most 0
        // from then on. It is kept for the whole run and not cleared with the statistics.
        quickest_ = std::min<int64_t>(quickest_, static_cast<int32_t>(offset - offsetBase_));
        // statsJson() empties the list each second; the cap bounds the memory if the pump falls
        // behind.
        if (offsets_.size() < 10000) offsets_.push_back(offset);
    }
    // The frame is the library's: keep a copy for the pump thread.
    ORV_Frame *copy = nullptr;
    // Copied outside the lock, since a whole frame takes time. A frame that can't be copied is
    // still in the counts but is not shown.
    if (ORVcloneFrame(frame, &copy) != ORV_StatusOk) return;
    ORV_Frame *old = nullptr;
    {
        std::lock_guard lock(slotMutex_);
        // Only pointers change hands under the lock; the replaced frame is freed after it is
        // released.
        old = slot_;
        slot_ = copy;
        slotReceivedMs_ = received;
    }
    slotChanged_.notify_one();
    if (old) ORVfreeFrame(&old);
}

// Each round wakes for a new frame, for the stop or when statistics are due, and may handle both a
// frame and the statistics. What encoding needs is copied into the context under the lock, so that
// the callback can fill the slot again while the slow encoding runs.
void CameraHub::pump() {
    using Clock = std::chrono::steady_clock;
    auto nextStats = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        ORV_Frame *frame = nullptr;
        FrameContext context;
        {
            std::unique_lock lock(slotMutex_);
            // On a timeout the slot is still empty, so `frame` stays null and only the statistics
            // part runs.
            slotChanged_.wait_until(lock, nextStats, [&] { return stopping_ || slot_; });
            // A frame still in the slot is left for close() to free.
            if (stopping_) return;
            // The pump now owns the frame. The null left behind tells the callback that there is
            // no old frame to free.
            frame = std::exchange(slot_, nullptr);
            context.receivedMs = slotReceivedMs_;
            context.lenses = lenses_;
            context.haveColorCamera = haveColorCamera_;
            context.colorLens = colorLens_;
            context.depthToColor = depthToColor_;
            context.colorUndistorted = colorUndistorted_;
        }
        if (frame) {
            // Counts encoded frames only. Frames replaced in the slot get no number, so "sent" in
            // the statistics can be lower than "frames".
            context.sequence = ++sequence_;
            // This is the mode last set, so a frame captured just before a change can carry the
            // new mode.
            context.frameMode = static_cast<uint32_t>(frameMode_.load());
            if (options_.recordingSource && handle_) {
                bool ok = false;
                // While a jump is delivering its frame the position reads -1: the
                // frame is then the jump's target.
                const float position = param(handle_, ORV_LibParamStreamPos, &ok);
                if (ok) context.position = position >= 0 ? static_cast<int32_t>(position) : seekTarget_.load();
                const float total = param(handle_, ORV_LibParamStreamTotalFrameCount, &ok);
                if (ok) context.total = static_cast<int32_t>(total);
            }
            // Constant and shared, because lastMessage_ and the server hold the same bytes.
            auto message = std::make_shared<const std::vector<uint8_t>>(encodeFrame(*frame, context));
            ORVfreeFrame(&frame);
            {
                // Stored before the broadcast, so a page that connects between the two gets this
                // frame and not an older one.
                std::lock_guard lock(slotMutex_);
                lastMessage_ = message;
            }
            server_.broadcastFrame(message);
        }
        if (Clock::now() >= nextStats) {
            // Adding to the due time instead of to the current time keeps the beat from drifting.
            // After a long delay it starts afresh: due at 10.0 and now 12.3, the next time would
            // be 11.0, already past, so it becomes 13.3 and no burst of late reports follows.
            nextStats += std::chrono::seconds(1);
            if (Clock::now() > nextStats) nextStats = Clock::now() + std::chrono::seconds(1);
            if (handle_) server_.broadcastText(statsJson());
        }
    }
}

// For the pump thread only: losses_ and sequence_ have no lock, and each call uses up the stamp
// sums, the offsets and the library's loss counters.
std::string CameraHub::statsJson() {
    // Read-and-reset counters, added up since the start.
    const ORV_LibParam lossParams[5][2] = {
        {ORV_LibParamFramesIncomplete, ORV_LibParamFramesIncomplete},
        {ORV_LibParamFramesDecodeFailed, ORV_LibParamFramesDecodeFailed},
        {ORV_LibParamDatagramsDroppedShort, ORV_LibParamDatagramsDroppedCrc},
        {ORV_LibParamDatagramsDroppedCapacity, ORV_LibParamDatagramsDroppedCapacity},
        {ORV_LibParamDatagramsDroppedLate, ORV_LibParamDatagramsDroppedLate}};
    for (int i = 0; i < 5; ++i) {
        losses_[i] += param(handle_, lossParams[i][0]);
        // A row that names one counter twice is read once; the row with two different counters
        // adds both into one sum.
        if (lossParams[i][1] != lossParams[i][0]) losses_[i] += param(handle_, lossParams[i][1]);
    }
    uint64_t frames, gaps;
    double latency = -1, stampRate = -1;
    {
        std::lock_guard lock(statsMutex_);
        frames = frames_;
        // 30 steps that add up to 1000000 microseconds give 30 * 1e6 / 1000000 = 30 frames a
        // second. Without a usable step the rate stays -1 and is not reported.
        if (stampSteps_ > 0 && stampSpan_ > 0)
            stampRate = static_cast<double>(stampSteps_) * 1e6 / static_cast<double>(stampSpan_);
        stampSteps_ = 0;
        stampSpan_ = 0;
        gaps = counterGaps_;
        if (!offsets_.empty()) {
            // Above the quickest frame seen: the two clocks have an unknown offset.
            std::vector<double> ms;
            ms.reserve(offsets_.size());
            for (uint32_t o : offsets_)
                ms.push_back(static_cast<double>(static_cast<int32_t>(o - offsetBase_) - quickest_) / 1000.0);
            // The median, so a few delayed frames don't move the figure. Offsets of 2000, 5000 and
            // 3000 with a quickest of 2000 become 0, 3 and 1 ms, and the element at index 1 in
            // order is 1 ms. No value is negative, since each offset also went into quickest_.
            std::nth_element(ms.begin(), ms.begin() + static_cast<ptrdiff_t>(ms.size() / 2), ms.end());
            latency = ms[ms.size() / 2];
            offsets_.clear();
        }
    }
    bool ok = false;
    const float fps = param(handle_, ORV_LibParamMeasuredFrameRate, &ok);
    JsonLine line;
    line.text("type", "stats").integer("frames", static_cast<int64_t>(frames)).integer("sent", sequence_);
    // The library measures the rate of a live stream; a recording (and a
    // device without the measurement) gets it from the frames' time stamps.
    if (ok && fps > 0 && !options_.recordingSource) line.number("fps", fps);
    else if (stampRate > 0) line.number("fps", stampRate);
    else if (ok) line.number("fps", fps);
    // A recording's stamps date from when it was made, so comparing them with today's clock gives
    // no camera latency.
    if (latency >= 0 && !options_.recordingSource) line.number("cameraLatencyMs", latency);
    line.integer("lost", static_cast<int64_t>(gaps))
        .number("incomplete", losses_[0])
        .number("undecodable", losses_[1])
        .number("badDatagrams", losses_[2] + losses_[3])
        .number("lateDatagrams", losses_[4])
        .integer("replaced", static_cast<int64_t>(server_.replacedFrames()));
    if (options_.recordingSource) {
        line.number("position", param(handle_, ORV_LibParamStreamPos))
            .number("total", param(handle_, ORV_LibParamStreamTotalFrameCount))
            .number("speed", param(handle_, ORV_LibParamStreamAutoPlaybackSpeed));
    }
    if (const std::string file = recordingFile(); !file.empty()) line.text("recording", file);
    return line.str();
}

// Returns a copy, so the name can be used after the lock is gone. A caller must not hold
// stateMutex_, which can't be locked twice by one thread. An empty name means no recording is
// running.
std::string CameraHub::recordingFile() {
    std::lock_guard lock(stateMutex_);
    return recordingFile_;
}

// A value the camera doesn't answer is left out instead of being shown as 0. The frame mode comes
// from frameMode_, not from the camera. Both callers hold commandMutex_, so no setting changes
// between the reads.
std::string CameraHub::settingsJson() {
    JsonLine line;
    line.text("type", "settings").integer("frameMode", frameMode_.load());
    uint32_t integration = 0, modulation = 0;
    float rate = 0;
    if (ORVgetIntegrationTime(handle_, &integration) == ORV_StatusOk) line.integer("integrationTime", integration);
    if (ORVgetFrameRate(handle_, &rate) == ORV_StatusOk) line.number("frameRate", rate);
    if (ORVgetModulationFrequency(handle_, &modulation) == ORV_StatusOk)
        line.integer("modulationFrequency", modulation);
    return line.str();
}

std::string CameraHub::helloJson() {
    JsonLine line;
    line.text("type", "hello")
        .text("source", options_.recordingSource ? "recording" : "camera")
        .text("description", options_.description);
    if (options_.recordingSource) line.number("total", param(handle_, ORV_LibParamStreamTotalFrameCount));
    if (const std::string file = recordingFile(); !file.empty()) line.text("recording", file);
    return line.str();
}

void CameraHub::pageConnected(ClientId client) {
    server_.sendText(client, helloJson());
    if (!options_.recordingSource) {
        std::lock_guard lock(commandMutex_);
        server_.sendText(client, settingsJson());
    }
    // A new page sees the current picture at once (a paused recording sends no other).
    SharedBytes last;
    {
        std::lock_guard lock(slotMutex_);
        // Holding the pointer keeps the bytes alive after the lock is released, even if the pump
        // stores a newer message meanwhile.
        last = lastMessage_;
    }
    if (last) server_.sendFrame(client, last);
}

void CameraHub::pageText(ClientId client, std::string_view text) {
    PageCommand command;
    std::string error;
    if (!parsePageCommand(text, command, error)) {
        // The id, when it was read before the fault, comes back with the error.
        server_.sendText(client, errorJson(error, command.id));
        return;
    }
    // Answered before commandMutex_ is taken. With one frame in flight per page, a report stuck
    // behind a slow camera command would stop that page's picture.
    if (command.kind == CommandKind::Drawn) {
        server_.frameDrawn(client);
        return;
    }
    bool broadcast = false;
    std::string reply;
    {
        std::lock_guard lock(commandMutex_);
        reply = execute(command, broadcast);
    }
    // The id goes in front of the closing brace: {"type":"settings"} with id 7 becomes
    // {"type":"settings","id":7}. The size test keeps an empty reply from being touched.
    if (command.id >= 0 && reply.size() > 1 && reply.back() == '}')
        reply.insert(reply.size() - 1, ",\"id\":" + std::to_string(command.id));
    if (broadcast)
        server_.broadcastText(reply);
    else
        server_.sendText(client, reply);
}

// Runs one command (under commandMutex_); returns the reply.
std::string CameraHub::execute(const PageCommand &command, bool &broadcast) {
    if (!handle_) return errorJson("the source is closed", -1);
    const bool recording = options_.recordingSource;
    switch (command.kind) {
    case CommandKind::Drawn:
        return {};
    case CommandKind::Get:
        return recording ? helloJson() : settingsJson();
    case CommandKind::Set: {
        if (recording) return errorJson("a recording has no camera settings", -1);
        ORV_Status status = ORV_StatusOk;
        switch (command.setting) {
        case Setting::FrameMode:
            status = ORVsetFrameMode(handle_, static_cast<ORV_FrameMode>(command.value));
            // Changed only once the camera has accepted the mode, so frames are not labelled with
            // a refused one.
            if (status == ORV_StatusOk) frameMode_ = static_cast<int32_t>(command.value);
            break;
        case Setting::IntegrationTime:
            status = ORVsetIntegrationTime(handle_, static_cast<uint32_t>(command.value));
            break;
        case Setting::FrameRate:
            status = ORVsetFrameRate(handle_, static_cast<float>(command.value));
            break;
        case Setting::ModulationFrequency:
            status = ORVsetModulationFrequency(handle_, static_cast<uint32_t>(command.value));
            break;
        }
        if (status != ORV_StatusOk) {
            char value[32];
            std::snprintf(value, sizeof value, "%g", command.value);
            return errorJson(std::string("the camera refused ") + settingName(command.setting) + " " + value + ": " +
                                 statusName(status),
                             -1);
        }
        broadcast = true; // every page shows the camera's settings
        // Apart from the frame mode, the values are read back from the camera, so the pages show
        // what it really uses and not what was asked for.
        return settingsJson();
    }
    case CommandKind::Record:
        broadcast = true;
        return command.on ? startRecording() : stopRecording();
    case CommandKind::Play:
    case CommandKind::Seek: {
        if (!recording) return errorJson("only a recording can be played or sought", -1);
        ORV_Status status;
        if (command.kind == CommandKind::Play) {
            status = ORVsetLibParam(handle_, ORV_LibParamStreamAutoPlaybackSpeed, static_cast<float>(command.speed));
        } else {
            const float total = param(handle_, ORV_LibParamStreamTotalFrameCount);
            // Frames count from 0: with 100 frames, 99 is the last and 100 is refused. A total
            // that can't be read counts as 0 and refuses every frame from 0 up.
            if (command.frame >= static_cast<int64_t>(total))
                return errorJson("frame " + std::to_string(command.frame) + " is past the recording's end", -1);
            // Stored before the jump starts, because the pump may read the position as -1 while
            // the call is still running and then takes the target from here.
            seekTarget_ = static_cast<int32_t>(command.frame);
            status = ORVsetLibParam(handle_, ORV_LibParamStreamPos, static_cast<float>(command.frame));
        }
        if (status != ORV_StatusOk) return errorJson("playback refused the command: " + statusName(status), -1);
        broadcast = true;
        return JsonLine()
            .text("type", "playback")
            .number("position", param(handle_, ORV_LibParamStreamPos))
            .number("total", param(handle_, ORV_LibParamStreamTotalFrameCount))
            .number("speed", param(handle_, ORV_LibParamStreamAutoPlaybackSpeed))
            .str();
    }
    }
    return errorJson("unknown command", -1);
}

// A new file in the record folder, named after the time; an existing file is
// never touched (the name is reserved with O_EXCL before the recorder opens it).
std::string CameraHub::startRecording() {
    // Starting twice is no error: the answer names the file already being written.
    if (const std::string file = recordingFile(); !file.empty())
        return JsonLine().text("type", "recording").text("file", file).str();
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string path;
    int fd = -1, lastError = 0;
    // The first try has no number, later ones end in -2 up to -100, so recordings started within
    // the same second get different names. Only a name already taken leads to another try; any
    // other error would come back each time.
    for (int n = 1; n <= 100 && fd < 0; ++n) {
        std::string name = "velmarix-";
        name += stamp;
        if (n > 1) {
            name += '-';
            name += std::to_string(n);
        }
        name += ".moxstream";
        path = (std::filesystem::path(options_.recordDir) / name).string();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Saved at once, since later calls may overwrite errno before the message is built.
        lastError = errno;
        if (fd < 0 && lastError != EEXIST) break;
    }
    if (fd < 0) return errorJson("cannot create a recording in " + options_.recordDir + ": " + std::strerror(lastError), -1);
    ::close(fd);
    ORV_GrabbingConfig grabbing;
    ORVinitGrabbingConfig(&grabbing);
    grabbing.filename = path.data();
    // The recorder opens the reserved file by its name. If it doesn't start, the empty file is
    // removed again, so failed attempts leave nothing in the folder.
    if (const ORV_Status status = ORVstartGrabbing(handle_, &grabbing); status != ORV_StatusOk) {
        ::unlink(path.c_str());
        return errorJson("cannot start recording into " + path + ": " + statusName(status), -1);
    }
    {
        // Set only after the start succeeded, since a non-empty name is what tells the other
        // methods that a recording runs.
        std::lock_guard lock(stateMutex_);
        recordingFile_ = path;
    }
    std::fprintf(stderr, "viewer: recording into %s\n", path.c_str());
    return JsonLine().text("type", "recording").text("file", path).str();
}

std::string CameraHub::stopRecording() {
    if (recordingFile().empty()) return JsonLine().text("type", "recording").raw("file", "null").str();
    // Starting with no configuration is how the library is told to end the recording.
    const ORV_Status status = ORVstartGrabbing(handle_, nullptr);
    std::string file;
    {
        std::lock_guard lock(stateMutex_);
        // Cleared even when the end reports an error, so that a new recording can be started
        // afterwards.
        file = std::exchange(recordingFile_, std::string());
    }
    if (status != ORV_StatusOk) return errorJson("the recording " + file + " did not finish: " + statusName(status), -1);
    std::fprintf(stderr, "viewer: recording %s finished\n", file.c_str());
    return JsonLine().text("type", "recording").raw("file", "null").text("finished", file).str();
}

} // namespace velmarix_viewer
