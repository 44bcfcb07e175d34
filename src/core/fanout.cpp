// The frame fan-out: every frame of every source passes here, on the thread
// that produced it. Order: bookkeeping for the measured frame rate, the
// recorder, the client's callbacks, then the frame queue (or release).
#include "core/fanout.h"

#include "core/handle.h"
#include "support/platform.h"

#include <atomic>
#include <cstdint>

namespace {

// Time stamp of the last frame delivered by any handle: the frame-rate
// measurement uses differences across the whole process.
std::atomic<uint32_t> lastTimeStamp{0};

// Set by the recorder before its first grab instance exists.
std::atomic<orv::RecorderHook> recorderHook{nullptr};

} // namespace

void orv::setRecorderHook(RecorderHook hook) { recorderHook.store(hook, std::memory_order_release); }

ORV_Status ORVgrab(ORV_WrapperInst *handle, ORV_GrabInst *grabInst, ORV_Frame *frame) {
    if (!handle || !frame) return ORV_StatusInvalidParameter;
    handle->framesReceived.fetch_add(1, std::memory_order_relaxed);
    // Swapping in this frame's stamp and reading the previous one in one step
    // keeps each difference consistent when several handles deliver at once.
    // Differences are modulo 2^32 microseconds; a zero difference is refused by
    // the queue and so not recorded.
    const uint32_t previous = lastTimeStamp.exchange(frame->timeStamp, std::memory_order_relaxed);
    const uint32_t delta = frame->timeStamp - previous;
    if (handle->frameTimeDeltas)
        OVQenqueue(handle->frameTimeDeltas, reinterpret_cast<void *>(static_cast<uintptr_t>(delta)), nullptr);
    handle->lastFrameTickCount.store(ORVgetTickCount(), std::memory_order_relaxed);
    // The recorder copies what it needs; its failures are its own events.
    if (grabInst) {
        if (const orv::RecorderHook record = recorderHook.load(std::memory_order_acquire)) record(grabInst, frame);
    }
    return ORV_StatusOk;
}

ORV_Status orv::grabCallbackEnqueueCountDrop(ORV_WrapperInst *handle, ORV_GrabInst *grabInst, OFQ frameQueue,
                                             ORV_Frame *frame, bool *droppedByQueue) {
    if (droppedByQueue) *droppedByQueue = false;
    if (!frame) return ORV_StatusInvalidParameter;
    if (!handle) {
        ORVfreeFrame(&frame); // ownership was handed over either way
        return ORV_StatusInvalidParameter;
    }
    ORVgrab(handle, grabInst, frame);
    if (const ORV_FrameArrivedInst *callbacks = handle->frameArrivedInst) {
        // The frame is the library's; a client that keeps it clones it.
        if (callbacks->frameArrived) callbacks->frameArrived(frame);
        if (callbacks->frameArrivedEx) callbacks->frameArrivedEx(handle, frame);
    }
    if (frameQueue) {
        const ORV_Status status = orv::enqueueFrameCountDrop(frameQueue, frame, droppedByQueue);
        // A queue that refuses the frame leaves it with us; nobody else will free it.
        if (status != ORV_StatusOk) ORVfreeFrame(&frame);
        return status;
    }
    ORVfreeFrame(&frame);
    return ORV_StatusOk;
}

ORV_Status ORVgrabCallbackEnqueue(ORV_WrapperInst *handle, ORV_GrabInst *grabInst, OFQ frameQueue, ORV_Frame *frame) {
    return orv::grabCallbackEnqueueCountDrop(handle, grabInst, frameQueue, frame, nullptr);
}
