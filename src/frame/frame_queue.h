// The frame queue (OFQ): a bounded ring of frames on top of OVQ that releases
// the frames it drops, clears or still holds at close with ORVfreeFrame.
#pragma once

#include "support/queue.h"

#include <velmarix/config.h>
#include <velmarix/frame.h>

#include <cstdint>

namespace orv {
struct OFQObj;
} // namespace orv
using OFQ = orv::OFQObj *;

// A capacity of 0 or ORV_QueueModeDoNotQueue gives InvalidParameter.
ORV_Status OFQinit(uint32_t capacity, ORV_QueueMode mode, OFQ *queue);
ORV_Status OFQenqueue(OFQ queue, ORV_Frame *frame);
ORV_Status OFQdequeue(OFQ queue, ORV_Frame **frame, uint32_t timeout);
ORV_Status OFQgetCount(OFQ queue, uint32_t *count);
ORV_Status OFQclear(OFQ queue);
ORV_Status OFQclose(OFQ *queue);

namespace orv {
// OFQenqueue that also tells whether the overflow policy released a frame
// (the oldest in drop-oldest mode, this one in drop-current mode). `dropped`
// may be null.
ORV_Status enqueueFrameCountDrop(OFQ queue, ORV_Frame *frame, bool *dropped);
} // namespace orv
