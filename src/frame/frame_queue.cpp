// The frame queue: an OVQ whose release function frees frames.
#include "frame/frame_queue.h"

#include <new>

// Wraps the OVQ handle in a type of its own, which every OFQ function unwraps before calling the
// matching OVQ function.
struct orv::OFQObj {
    OVQ queue = nullptr;
};

namespace {

// The release callback given to OVQ. The null check comes first because ORVfreeFrame reports an
// error for a null frame.
void releaseFrame(void **slot) {
    auto *frame = static_cast<ORV_Frame *>(*slot);
    if (frame) ORVfreeFrame(&frame);
    *slot = nullptr;
}

} // namespace

ORV_Status OFQinit(uint32_t capacity, ORV_QueueMode mode, OFQ *queue) {
    if (!queue) return ORV_StatusInvalidParameter;
    *queue = nullptr;
    if (capacity == 0 || mode == ORV_QueueModeDoNotQueue) return ORV_StatusInvalidParameter;
    auto *q = new (std::nothrow) orv::OFQObj;
    if (!q) return ORV_StatusOutOfMemory;
    const ORV_Status status = OVQinit(capacity, mode, &q->queue);
    if (status != ORV_StatusOk) {
        // The wrapper is deleted here because the caller gets no handle: `*queue` is still null.
        delete q;
        return status;
    }
    *queue = q;
    return ORV_StatusOk;
}

ORV_Status orv::enqueueFrameCountDrop(OFQ queue, ORV_Frame *frame, bool *dropped) {
    // Cleared before the parameter check, so the caller reads false after a refused call too.
    if (dropped) *dropped = false;
    if (!queue || !frame) return ORV_StatusInvalidParameter;
    return enqueueCountDrop(queue->queue, frame, releaseFrame, dropped);
}

ORV_Status OFQenqueue(OFQ queue, ORV_Frame *frame) { return orv::enqueueFrameCountDrop(queue, frame, nullptr); }

ORV_Status OFQdequeue(OFQ queue, ORV_Frame **frame, uint32_t timeout) {
    if (!queue || !frame) return ORV_StatusInvalidParameter;
    // Starts as null, so `*frame` becomes null whenever OVQdequeue stores no element.
    void *element = nullptr;
    const ORV_Status status = OVQdequeue(queue->queue, &element, timeout);
    *frame = static_cast<ORV_Frame *>(element);
    return status;
}

ORV_Status OFQgetCount(OFQ queue, uint32_t *count) {
    if (!queue || !count) return ORV_StatusInvalidParameter;
    *count = OVQgetCount(queue->queue);
    return ORV_StatusOk;
}

ORV_Status OFQclear(OFQ queue) {
    if (!queue) return ORV_StatusInvalidParameter;
    return OVQclear(queue->queue, releaseFrame);
}

// Closing a null handle succeeds, so a repeated close is harmless. The wrapper is deleted and the
// handle cleared whatever OVQclose returns, so a failed close can't be retried.
ORV_Status OFQclose(OFQ *queue) {
    if (!queue) return ORV_StatusInvalidParameter;
    OFQ q = *queue;
    if (!q) return ORV_StatusOk;
    const ORV_Status status = OVQclose(&q->queue, releaseFrame);
    delete q;
    *queue = nullptr;
    return status;
}
