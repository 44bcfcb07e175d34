// The frame source of `velmarix export --mcap` and `velmarix publish`: a
// recording, a camera (UDP/TCP control with --data, or serial) or the
// simulated camera (--sim), chosen with CLI11 options, opened with a frame
// queue that drops the oldest frame when the reader falls behind.
#pragma once

#if defined(VELMARIX_HAVE_CLI11) && defined(VELMARIX_HAVE_ROS2)

#include "options.h"

#include <velmarix/velmarix.h>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#endif

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmarix_cli {

class Ros2Source {
public:
    ~Ros2Source();
    // Adds --recording, --control-udp, --control-tcp, --data, --serial, --baud, --sim, --frame-mode.
    void addOptions(CLI::App &app);
    // Opens the source with a frame queue of `queueLength` frames that drops
    // the oldest when full; on failure prints "velmarix COMMAND: ..." and
    // returns false.
    bool open(const char *command, uint8_t verbosity, uint16_t queueLength);
    // Usage problems (no source, two sources); empty when fine.
    std::string check() const;

    ORV_WrapperInst *handle() const { return handle_; }
    bool isRecording() const { return !recording_.empty(); }
    const std::string &recording() const { return recording_; }
    // Frames of a recording (0 for a live source).
    long totalFrames() const;
    // The lens parameter sets of a live camera (none for a recording or a camera without them).
    const std::vector<ORV_IntrinsicData> &lens() const { return lens_; }
    // The next frame: for a recording the one at `index` (null past the end),
    // for a camera (and a recording playing, index -1) the next to arrive
    // within the timeout (null when none).
    ORV_Frame *next(long index, uint32_t timeoutMs);
    // What the full queue dropped so far.
    uint64_t framesDropped() const;
    // The last error event the library reported, for messages.
    static std::string lastEvent();

private:
    std::string recording_, controlUdp_, controlTcp_, data_, serial_;
    long baud_ = 0;
    int frameMode_ = -1;
    bool sim_ = false;
    CameraAddresses addresses_;
    std::string serialPath_;
    ORV_Config config_{};
    ORV_WrapperInst *handle_ = nullptr;
    std::vector<ORV_IntrinsicData> lens_;
#ifdef VELMARIX_HAVE_SIM
    std::unique_ptr<velmarix::sim::EthCamera> simCamera_;
#endif
};

} // namespace velmarix_cli

#endif
