// Bounded ring queues: OVQ holds pointer-sized elements, OFQ holds frames.
// Consumers blocked in peek/dequeue wake as soon as an element arrives.
#pragma once

#include <velmarix/config.h>
#include <velmarix/frame.h>

#include <cstdint>

namespace orv {
struct OVQObj;
struct OFQObj;
} // namespace orv
using OVQ = orv::OVQObj *;
using OFQ = orv::OFQObj *;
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

ORV_Status OFQinit(uint32_t capacity, ORV_QueueMode mode, OFQ *queue);
ORV_Status OFQenqueue(OFQ queue, ORV_Frame *frame);
// OFQenqueue that also tells whether the overflow policy released a frame
// (the oldest in drop-oldest mode, this one in drop-current mode). `dropped`
// may be null.
ORV_Status OFQenqueueCountDrop(OFQ queue, ORV_Frame *frame, bool *dropped);
ORV_Status OFQdequeue(OFQ queue, ORV_Frame **frame, uint32_t timeout);
ORV_Status OFQgetCount(OFQ queue, uint32_t *count);
ORV_Status OFQclear(OFQ queue);
ORV_Status OFQclose(OFQ *queue);
