// Bounded ring queues. One mutex guards each queue for the whole of every
// operation; release functions run with it held. A consumer waiting for an
// element sleeps on a condition variable that every enqueue signals, so it
// takes the element as soon as it is stored, and still gives up at its
// deadline.
#include "support/queue.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

using namespace orv;

namespace {

struct Ring {
    uint32_t capacity = 0;
    ORV_QueueMode mode = ORV_QueueModeDoNotQueue;
    void **elements = nullptr; // capacity slots, allocated once
    uint32_t last = 0;         // index of the newest element
    uint32_t count = 0;
    std::mutex mutex;
    std::condition_variable arrived;

    // The oldest element sits count - 1 slots behind the newest (count > 0).
    uint32_t oldest() const {
        return static_cast<uint32_t>((uint64_t{last} + capacity - (count - 1)) % capacity);
    }
};

using Release = void (*)(void **element);

ORV_Status ringCreate(uint32_t capacity, ORV_QueueMode mode, Ring *ring) {
    ring->capacity = capacity;
    ring->mode = mode;
    ring->elements = static_cast<void **>(std::calloc(capacity, sizeof(void *)));
    return ring->elements ? ORV_StatusOk : ORV_StatusOutOfMemory;
}

ORV_Status ringEnqueue(Ring &ring, void *element, Release release, bool *dropped) {
    if (dropped) *dropped = false;
    {
        std::lock_guard lock(ring.mutex);
        if (ring.mode != ORV_QueueModeDropOldest && ring.mode != ORV_QueueModeDropCurrent &&
            ring.mode != ORV_QueueModeAvoidDrop)
            return ORV_StatusNotSupported;
        if (ring.count < ring.capacity) {
            ring.last = (ring.last + 1) % ring.capacity;
            ring.elements[ring.last] = element;
            ++ring.count;
        } else if (ring.mode == ORV_QueueModeDropOldest) {
            // Full: the oldest slot is the one after the newest.
            const uint32_t slot = (ring.last + 1) % ring.capacity;
            if (release) release(&ring.elements[slot]);
            ring.elements[slot] = element;
            ring.last = slot;
            if (dropped) *dropped = true;
        } else if (ring.mode == ORV_QueueModeDropCurrent) {
            if (release) release(&element);
            if (dropped) *dropped = true;
            return ORV_StatusOk; // nothing new to wake anyone for
        } else {
            return ORV_StatusOutOfMemory; // the caller keeps the element
        }
    }
    // Signalled after unlocking so that the woken consumer finds the mutex free.
    ring.arrived.notify_all();
    return ORV_StatusOk;
}

// Peek (remove = false) or dequeue. timeout 0 waits without limit.
ORV_Status ringTake(Ring &ring, void **element, uint32_t timeout, bool remove) {
    std::unique_lock lock(ring.mutex);
    const auto hasElement = [&] { return ring.count > 0; };
    if (timeout == 0) {
        ring.arrived.wait(lock, hasElement);
    } else if (!ring.arrived.wait_until(lock,
                                        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout),
                                        hasElement)) {
        if (element) *element = nullptr;
        return ORV_StatusTimeOut;
    }
    const uint32_t slot = ring.oldest();
    if (element) *element = ring.elements[slot];
    if (remove) {
        ring.elements[slot] = nullptr;
        --ring.count;
    }
    return ORV_StatusOk;
}

void ringClear(Ring &ring, Release release) {
    std::lock_guard lock(ring.mutex);
    while (ring.count > 0) {
        const uint32_t slot = ring.oldest();
        if (release) release(&ring.elements[slot]);
        ring.elements[slot] = nullptr;
        --ring.count;
    }
}

} // namespace

struct orv::OVQObj {
    Ring ring;
};


namespace {

template <typename Q>
ORV_Status queueInit(uint32_t capacity, ORV_QueueMode mode, Q **queue) {
    auto *q = new (std::nothrow) Q;
    if (!q) return ORV_StatusOutOfMemory;
    const ORV_Status status = ringCreate(capacity, mode, &q->ring);
    if (status != ORV_StatusOk) {
        delete q;
        return status;
    }
    *queue = q;
    return ORV_StatusOk;
}

template <typename Q>
ORV_Status queueClose(Q **queue, Release release) {
    if (!queue) return ORV_StatusInvalidParameter;
    Q *q = *queue;
    if (!q) return ORV_StatusOk;
    ringClear(q->ring, release);
    std::free(q->ring.elements);
    delete q;
    *queue = nullptr;
    return ORV_StatusOk;
}

} // namespace

// ---- OVQ ----

ORV_Status OVQinit(uint32_t capacity, ORV_QueueMode mode, OVQ *queue) {
    if (!queue) return ORV_StatusInvalidParameter;
    *queue = nullptr;
    if (capacity == 0 || mode == ORV_QueueModeDoNotQueue) return ORV_StatusOk; // no queue wanted
    return queueInit(capacity, mode, queue);
}

ORV_Status OVQenqueue(OVQ queue, void *element, OVQ_ReleaseFunction release) {
    // A null element is refused, so a zero number cannot be queued.
    if (!queue || !element) return ORV_StatusInvalidParameter;
    return ringEnqueue(queue->ring, element, release, nullptr);
}

ORV_Status orv::enqueueCountDrop(OVQ queue, void *element, OVQ_ReleaseFunction release, bool *dropped) {
    if (dropped) *dropped = false;
    if (!queue || !element) return ORV_StatusInvalidParameter;
    return ringEnqueue(queue->ring, element, release, dropped);
}

ORV_Status OVQpeek(OVQ queue, void **element, uint32_t timeout) {
    if (!queue || !element) return ORV_StatusInvalidParameter;
    return ringTake(queue->ring, element, timeout, false);
}

ORV_Status OVQdequeue(OVQ queue, void **element, uint32_t timeout) {
    if (!queue) return ORV_StatusInvalidParameter;
    return ringTake(queue->ring, element, timeout, true);
}

uint32_t OVQgetCount(OVQ queue) {
    if (!queue) return 0;
    std::lock_guard lock(queue->ring.mutex);
    return queue->ring.count;
}

ORV_Status OVQgetList(OVQ queue, void ***list, uint32_t *count) {
    if (!queue || !list || !count) return ORV_StatusInvalidParameter;
    *list = nullptr;
    *count = 0;
    Ring &ring = queue->ring;
    std::lock_guard lock(ring.mutex);
    if (ring.count == 0) return ORV_StatusOk;
    auto *copy = static_cast<void **>(std::malloc(ring.count * sizeof(void *)));
    if (!copy) return ORV_StatusOutOfMemory;
    const uint32_t first = ring.oldest();
    for (uint32_t i = 0; i < ring.count; ++i) copy[i] = ring.elements[(first + i) % ring.capacity];
    *list = copy;
    *count = ring.count;
    return ORV_StatusOk;
}

ORV_Status OVQclear(OVQ queue, OVQ_ReleaseFunction release) {
    if (!queue) return ORV_StatusInvalidParameter;
    ringClear(queue->ring, release);
    return ORV_StatusOk;
}

ORV_Status OVQclose(OVQ *queue, OVQ_ReleaseFunction release) { return queueClose(queue, release); }
