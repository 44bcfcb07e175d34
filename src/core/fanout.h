// The one frame fan-out: every frame of every source passes here on its
// producing thread (bookkeeping, recorder, callbacks, queue).
#pragma once

#include "frame/frame_queue.h"

struct ORV_GrabInst;

// Delivers a new frame; takes ownership (also on failure). Returns Ok or the
// queue's status; InvalidParameter for a null handle or frame.
ORV_Status ORVgrabCallbackEnqueue(ORV_WrapperInst *handle, ORV_GrabInst *grabInst, OFQ frameQueue, ORV_Frame *frame);
// The same, telling the producer whether the queue's overflow policy dropped a
// frame (`droppedByQueue` may be null).
namespace orv {
ORV_Status grabCallbackEnqueueCountDrop(ORV_WrapperInst *handle, ORV_GrabInst *grabInst, OFQ frameQueue,
                                        ORV_Frame *frame, bool *droppedByQueue);
} // namespace orv
// Bookkeeping and recording only; the caller keeps the frame.
ORV_Status ORVgrab(ORV_WrapperInst *handle, ORV_GrabInst *grabInst, ORV_Frame *frame);
namespace orv {
// The recorder's entry for one frame (OGRBgrab): it copies what it needs. The
// recorder sets it when it starts a recording (recording/ sits above the
// fan-out); until then no grab instance exists and nothing is recorded.
using RecorderHook = ORV_Status (*)(ORV_GrabInst *grabInst, ORV_Frame *frame);
void setRecorderHook(RecorderHook hook);
} // namespace orv
