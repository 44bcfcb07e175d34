#include "frame_feed.h"

#ifdef VELMARIX_HAVE_ROS2

#include <cstdio>
#include <mutex>

namespace velmarix_cli {

namespace {
// The library's events up to the chosen level go to stderr.
std::mutex gEventMutex;

void onEvent(void *, ORV_Status status, const char *text) {
    const std::string line = eventLine(status, text);
    std::lock_guard lock(gEventMutex);
    std::fprintf(stderr, "  %s\n", line.c_str());
}

} // namespace

FrameFeed::~FrameFeed() {
    if (handle_) ORVclose(&handle_);
}

int FrameFeed::open(const char *command, CameraSource &source, uint8_t verbosity, int frameMode,
                    uint16_t queueLength) {
    ORVinitConfig(&config_);
    config_.deviceType = ORV_DeviceTypeGenericEth;
    config_.infoEventEx = onEvent;
    config_.verbosity = verbosity;
    config_.frameQueueLength = queueLength;
    config_.frameQueueMode = ORV_QueueModeDropOldest;
    if (frameMode >= 0) config_.frameMode = static_cast<ORV_FrameMode>(frameMode);
    if (const int rc = prepareSource(command, source, config_)) return rc;
    if (source.chosen == kRecordingSource) recording_ = source.recordingPath;
    if (ORV_Status s = openSource(source, config_, &handle_); s != ORV_StatusOk) {
        handle_ = nullptr;
        reportOpenFailure(command, source, s);
        return 1;
    }
    // JPEG colour images stay as they came: they are passed through, and
    // decoded only where a raw colour image is wanted.
    ORVsetLibParam(handle_, ORV_LibParamJpgDecodeEnabled, 0.0f);
    // The lens data: a camera's flash, or what a recording carries (its
    // playback answers the same reads; older recordings have none).
    ORV_IntrinsicData sets[2] = {};
    uint32_t n = 2;
    ORVsetLibParam(handle_, ORV_LibParamInfoEventVerbosity, 0);
    if (ORVgetLensParameters(handle_, sets, &n, nullptr, nullptr) == ORV_StatusOk)
        for (uint32_t i = 0; i < n && i < 2; ++i)
            if (sets[i].xRes && sets[i].fx != 0) lens_.push_back(sets[i]);
    ORV_IntrinsicData color{};
    if (ORVreadMetrilusFromFlash(handle_, &color) == ORV_StatusOk && color.xRes && color.fx != 0)
        lens_.push_back(color);
    ColorCamera camera;
    if (colorCameraOf(handle_, isRecording() ? recording_.c_str() : nullptr, &camera)) colorCamera_ = camera;
    ORVsetLibParam(handle_, ORV_LibParamInfoEventVerbosity, float(verbosity));
    return 0;
}

long FrameFeed::totalFrames() const {
    float total = 0;
    if (handle_ && isRecording()) ORVgetLibParam(handle_, ORV_LibParamStreamTotalFrameCount, &total);
    return long(total);
}

uint64_t FrameFeed::framesDropped() const {
    float dropped = 0;
    if (handle_) ORVgetLibParam(handle_, ORV_LibParamFramesDroppedByQueue, &dropped);
    return uint64_t(dropped);
}

ORV_Frame *FrameFeed::next(long index, uint32_t timeoutMs) {
    if (!handle_) return nullptr;
    if (isRecording() && index >= 0) {
        if (index >= totalFrames()) return nullptr;
        // A jump delivers the frame at that index into the queue.
        ORVflushFrameQueue(handle_);
        if (ORVsetLibParam(handle_, ORV_LibParamStreamPos, float(index)) != ORV_StatusOk) return nullptr;
    }
    ORV_Frame *frame = nullptr;
    if (ORVgetFrame(handle_, &frame, timeoutMs) != ORV_StatusOk) return nullptr;
    return frame;
}

} // namespace velmarix_cli

#endif
