// The frames `velmarix export --mcap` and `velmarix publish` convert: the
// source the shared camera options chose, opened with a frame queue that
// drops the oldest frame when the reader falls behind, with the lens
// parameter sets and colour camera of the camera (or of the camera that made
// a recording) and random access into a recording.
#pragma once

#ifdef VELMARIX_HAVE_ROS2

#include "camera_source.h"
#include "ply_writer.h"

#include <velmarix/velmarix.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmarix_cli {

class FrameFeed {
public:
    FrameFeed() = default;
    FrameFeed(const FrameFeed &) = delete;
    FrameFeed &operator=(const FrameFeed &) = delete;
    ~FrameFeed();

    // Checks and opens `source` (prepareSource, openSource) with a queue of
    // `queueLength` frames; `frameMode` >= 0 is set while opening. Returns 0,
    // or the exit code after a message "velmarix COMMAND: ..." on stderr.
    int open(const char *command, CameraSource &source, uint8_t verbosity, int frameMode, uint16_t queueLength);

    ORV_WrapperInst *handle() const { return handle_; }
    bool isRecording() const { return !recording_.empty(); }
    const std::string &recording() const { return recording_; }
    // Frames of a recording (0 for a live source).
    long totalFrames() const;
    // The lens parameter sets of the camera, or of the camera that made a
    // recording (none for a camera or an older recording without them).
    const std::vector<ORV_IntrinsicData> &lens() const { return lens_; }
    // Its colour camera, where the lens data has one.
    const std::optional<ColorCamera> &colorCamera() const { return colorCamera_; }
    // The next frame: for a recording the one at `index` (null past the end),
    // for a camera (and a recording playing, index -1) the next to arrive
    // within the timeout (null when none).
    ORV_Frame *next(long index, uint32_t timeoutMs);
    // What the full queue dropped so far.
    uint64_t framesDropped() const;

private:
    ORV_Config config_{};
    ORV_WrapperInst *handle_ = nullptr;
    std::string recording_;
    std::vector<ORV_IntrinsicData> lens_;
    std::optional<ColorCamera> colorCamera_;
};

} // namespace velmarix_cli

#endif
