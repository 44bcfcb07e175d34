// Bounded ring queues: OVQ holds pointer-sized elements. The frame queue
// (OFQ) is built on it in frame/frame_queue.h, where frames can be released.
// Consumers blocked in peek/dequeue wake as soon as an element arrives.
#pragma once

#include <velmarix/config.h>
#include <velmarix/frame.h>

#include <cstdint>

namespace orv {
struct OVQObj;
} // namespace orv
using OVQ = orv::OVQObj *;
// Called with the address of the slot (or of the new element) being dropped.
using OVQ_ReleaseFunction = void (*)(void **element);

ORV_Status OVQinit(uint32_t capacity, ORV_QueueMode mode, OVQ *queue);
ORV_Status OVQenqueue(OVQ queue, void *element, OVQ_ReleaseFunction release);
ORV_Status OVQpeek(OVQ queue, void **element, uint32_t timeout);
ORV_Status OVQdequeue(OVQ queue, void **element, uint32_t timeout);
uint32_t OVQgetCount(OVQ queue);
// *list is malloc'ed, owned by the caller.
ORV_Status OVQgetList(OVQ queue, void ***list, uint32_t *count);
ORV_Status OVQclear(OVQ queue, OVQ_ReleaseFunction release);
ORV_Status OVQclose(OVQ *queue, OVQ_ReleaseFunction release);

namespace orv {
// OVQenqueue that also tells whether the overflow policy released an element
// (the oldest in drop-oldest mode, this one in drop-current mode). `dropped`
// may be null.
ORV_Status enqueueCountDrop(OVQ queue, void *element, OVQ_ReleaseFunction release, bool *dropped);
} // namespace orv
