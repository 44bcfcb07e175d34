/*
 * Turns command-line options into one opened frame source and hands out its frames one at a time.
 * The options are registered first and parsed by CLI11; check() then reports usage errors, and
 * open() fills a single ORV_Config and opens the handle that the frame and counter methods read
 * from. Error events arrive through a callback into a file-wide string, so that a failed open can
 * add the library's own reason to its message.
 */
#include "ros2_source.h"

#if defined(VELMARIX_HAVE_CLI11) && defined(VELMARIX_HAVE_ROS2)

#include "embedded_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace velmarix_cli {

namespace {
// Held both by the callback that writes gLastEvent and by lastEvent() that reads it, so a reader
// cannot copy a half-written string.
std::mutex gEventMutex;
std::string gLastEvent;
uint8_t gVerbosity = 2;

// Negative statuses are errors; zero and positive ones are dropped here, so a later notice cannot
// replace the error that lastEvent() returns.
void onEvent(void *, ORV_Status status, const char *text) {
    if (status >= 0) return;
    std::lock_guard lock(gEventMutex);
    gLastEvent = eventLine(status, text);
}
} // namespace

std::string Ros2Source::lastEvent() {
    std::lock_guard lock(gEventMutex);
    return gLastEvent;
}

// The body runs before the members are destroyed, so the handle closes while the configuration,
// the address storage and any simulated camera still exist.
Ros2Source::~Ros2Source() {
    if (handle_) ORVclose(&handle_);
}

void Ros2Source::addOptions(CLI::App &app) {
    app.add_option("--recording", recording_, "a moxstream recording")->option_text("FILE");
    app.add_option("--control-udp", controlUdp_, "a camera's UDP control address")->option_text("A.B.C.D:PORT");
    app.add_option("--control-tcp", controlTcp_, "a camera's TCP control address")->option_text("A.B.C.D:PORT");
    app.add_option("--data", data_, "where the camera streams its frames (this host)")->option_text("A.B.C.D:PORT");
    app.add_option("--serial", serial_, "a serial camera on this port")->option_text("PATH");
    app.add_option("--baud", baud_, "the serial line's baud rate (default 115200)")->check(CLI::Range(1, 4000000));
    app.add_flag("--sim", sim_, "a simulated camera started inside this program");
    app.add_option("--frame-mode", frameMode_, "the frame mode set while opening (6: distance, amplitude, color)")
        ->check(CLI::Range(0, 25));
}

std::string Ros2Source::check() const {
    // The two control options count as one source, so giving both passes the next two tests and
    // gets the more exact message after them. --sim with --serial counts 2; --data alone counts 0.
    const int sources = (recording_.empty() ? 0 : 1) + (sim_ ? 1 : 0) + (serial_.empty() ? 0 : 1) +
                        (controlUdp_.empty() && controlTcp_.empty() ? 0 : 1);
    if (sources == 0) return "give a source: --recording FILE, --sim, a camera (--control-udp/--control-tcp with --data) or --serial PATH";
    if (sources > 1) return "give exactly one source";
    if (!controlUdp_.empty() && !controlTcp_.empty()) return "give --control-udp or --control-tcp, not both";
    if ((!controlUdp_.empty() || !controlTcp_.empty()) && data_.empty())
        return "a camera needs --data, the address it streams its frames to";
    return {};
}

bool Ros2Source::open(const char *command, uint8_t verbosity, uint16_t queueLength) {
    gVerbosity = verbosity;
    // The defaults go in first; run later, this would overwrite the settings below.
    ORVinitConfig(&config_);
    config_.deviceType = ORV_DeviceTypeGenericEth;
    config_.infoEventEx = onEvent;
    config_.verbosity = verbosity;
    config_.frameQueueLength = queueLength;
    config_.frameQueueMode = ORV_QueueModeDropOldest;
    // -1 means the option was not given, which leaves the library's default mode.
    if (frameMode_ >= 0) config_.frameMode = static_cast<ORV_FrameMode>(frameMode_);
    auto bad = [&](const char *option, const std::string &value) {
        std::fprintf(stderr, "velmarix %s: bad value for %s: %s\n", command, option, value.c_str());
        return false;
    };
    if (!controlUdp_.empty() && !setControlUdp(controlUdp_.c_str(), addresses_, config_)) return bad("--control-udp", controlUdp_);
    if (!controlTcp_.empty() && !setControlTcp(controlTcp_.c_str(), addresses_, config_)) return bad("--control-tcp", controlTcp_);
    if (!data_.empty() && !setDataAddress(data_.c_str(), addresses_, config_)) return bad("--data", data_);
    if (!serial_.empty()) {
        if (!setSerialPort(serial_.c_str(), serialPath_, config_)) return bad("--serial", serial_);
        // 0 stands for no --baud, because the option's range starts at 1.
        if (baud_ && !setSerialBaud(std::to_string(baud_).c_str(), config_)) return bad("--baud", std::to_string(baud_));
    }
    if (sim_) {
#ifdef VELMARIX_HAVE_SIM
        velmarix::sim::EthCameraOptions options;
        if (!startEmbeddedSim(command, options, config_, addresses_, simCamera_)) return false;
#else
        std::fprintf(stderr, "velmarix %s: this program was built without the simulated camera\n", command);
        return false;
#endif
    }
    if (!recording_.empty()) {
        // Opened only to learn whether the file can be read, so that the message can carry the
        // system's reason.
        FILE *probe = std::fopen(recording_.c_str(), "rb");
        if (!probe) {
            std::fprintf(stderr, "velmarix %s: cannot open %s: %s\n", command, recording_.c_str(), std::strerror(errno));
            return false;
        }
        std::fclose(probe);
        config_.deviceType = ORV_DeviceTypeGenericStream;
        // The configuration points into recording_, so that string must stay unchanged while the
        // configuration is in use.
        config_.moxstreamFilename = const_cast<char *>(recording_.c_str());
    }
    if (ORV_Status s = ORVopen(&config_, &handle_); s != ORV_StatusOk) {
        const std::string what = recording_.empty() ? describeCamera(config_, false) : recording_;
        const std::string why = lastEvent();
        std::fprintf(stderr, "velmarix %s: cannot open %s: %s%s%s\n", command, what.c_str(), statusName(s).c_str(),
                     why.empty() ? "" : " - ", why.c_str());
        // With a null handle the destructor closes nothing and next() returns null.
        handle_ = nullptr;
        return false;
    }
    // JPEG colour images stay as they came: they are passed through, and
    // decoded only where a raw colour image is wanted.
    ORVsetLibParam(handle_, ORV_LibParamJpgDecodeEnabled, 0.0f);
    if (recording_.empty()) {
        ORV_IntrinsicData sets[2] = {};
        uint32_t n = 2;
        // Lens data is optional, so events are silenced while it is tried and the caller's
        // verbosity is restored afterwards.
        ORVsetLibParam(handle_, ORV_LibParamInfoEventVerbosity, 0);
        // Sets without a width or a focal length hold no usable calibration and are skipped.
        if (ORVgetLensParameters(handle_, sets, &n, nullptr, nullptr) == ORV_StatusOk)
            for (uint32_t i = 0; i < n; ++i)
                if (sets[i].xRes && sets[i].fx != 0) lens_.push_back(sets[i]);
        ORV_IntrinsicData color{};
        if (ORVreadMetrilusFromFlash(handle_, &color) == ORV_StatusOk && color.xRes && color.fx != 0) lens_.push_back(color);
        ORVsetLibParam(handle_, ORV_LibParamInfoEventVerbosity, float(verbosity));
    }
    return true;
}

long Ros2Source::totalFrames() const {
    float total = 0;
    if (handle_ && isRecording()) ORVgetLibParam(handle_, ORV_LibParamStreamTotalFrameCount, &total);
    return long(total);
}

uint64_t Ros2Source::framesDropped() const {
    float dropped = 0;
    if (handle_) ORVgetLibParam(handle_, ORV_LibParamFramesDroppedByQueue, &dropped);
    return uint64_t(dropped);
}

ORV_Frame *Ros2Source::next(long index, uint32_t timeoutMs) {
    if (!handle_) return nullptr;
    if (isRecording() && index >= 0) {
        // With 100 frames, index 99 is the last one delivered and 100 returns null.
        if (index >= totalFrames()) return nullptr;
        // A jump delivers the frame at that index into the queue.
        ORVflushFrameQueue(handle_);
        // The flush has to come before the jump, or ORVgetFrame could return a frame queued from
        // the old position.
        if (ORVsetLibParam(handle_, ORV_LibParamStreamPos, float(index)) != ORV_StatusOk) return nullptr;
    }
    ORV_Frame *frame = nullptr;
    if (ORVgetFrame(handle_, &frame, timeoutMs) != ORV_StatusOk) return nullptr;
    return frame;
}

} // namespace velmarix_cli

#endif
