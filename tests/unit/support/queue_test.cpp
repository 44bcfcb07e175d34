// Ring queues: overflow policies, order across the wrap, waiting with
// timeouts, and the hand-off between threads (suite QueueThreads).
#include "frame/frame_queue.h"
#include "support/queue.h"
#include "support/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// The pointer queue stores bare pointers, so the tests use small numbers in their place and never
// dereference them. The number must not be 0, which would be a null element and is refused.
void *num(uintptr_t n) { return reinterpret_cast<void *>(n); }
uintptr_t val(void *p) { return reinterpret_cast<uintptr_t>(p); }

// The counter identifies the frame in the checks. Whoever takes the frame out of a queue, or gets
// it back after a refusal, frees it with ORVfreeFrame.
ORV_Frame *newFrame(uint32_t counter) {
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    frame->frameCounter = counter;
    // A channel with data, so that a frame the queue forgets shows as a leak.
    ORVinsertChannelDataIntoFrame(frame, ORV_ChannelIdDistance, 1, 1, ORV_DataFormatUInt16, ORV_UnitMillimeter, 0, 0,
                                  static_cast<uint8_t *>(std::malloc(2)), 2);
    return frame;
}

// Global because the release function gets no context argument. A test clears it before each step
// whose releases it wants to see on their own.
std::vector<uintptr_t> released;
// The queue passes the address of the element, not the element itself, hence the dereference.
void recordRelease(void **element) { released.push_back(val(*element)); }

// Takes a snapshot from the oldest to the newest element and leaves the queue as it was. Only the
// array is freed, since the elements still belong to the queue.
std::vector<uintptr_t> listOf(OVQ queue) {
    void **list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(OVQgetList(queue, &list, &count), ORV_StatusOk);
    std::vector<uintptr_t> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(val(list[i]));
    std::free(list);
    return out;
}

TEST(Queue, OverflowPoliciesOfAFullPointerQueue) {
    struct Case {
        ORV_QueueMode mode;
        ORV_Status thirdStatus;
        // What the queue holds after the third enqueue, oldest first. The field below lists what
        // the policy handed to the release function on the way.
        std::vector<uintptr_t> held;
        std::vector<uintptr_t> released;
    };
    // Each case puts 1, 2 and 3 into a queue for two. DropOldest gives up 1 to store 3,
    // DropCurrent gives up 3, and AvoidDrop refuses 3 without releasing it, so it stays with the
    // caller.
    const Case cases[] = {
        {ORV_QueueModeDropOldest, ORV_StatusOk, {2, 3}, {1}},
        {ORV_QueueModeDropCurrent, ORV_StatusOk, {1, 2}, {3}},
        {ORV_QueueModeAvoidDrop, ORV_StatusOutOfMemory, {1, 2}, {}},
        {7, ORV_StatusNotSupported, {}, {}}, // unknown mode: nothing is ever stored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        released.clear();
        OVQ queue = nullptr;
        // Creation accepts the unknown mode too. It shows only when an element is enqueued, which
        // is why the first two calls have their own expected status.
        ASSERT_EQ(OVQinit(2, c.mode, &queue), ORV_StatusOk);
        const ORV_Status first = c.mode == 7 ? ORV_StatusNotSupported : ORV_StatusOk;
        EXPECT_EQ(OVQenqueue(queue, num(1), recordRelease), first);
        EXPECT_EQ(OVQenqueue(queue, num(2), recordRelease), first);
        EXPECT_EQ(OVQenqueue(queue, num(3), recordRelease), c.thirdStatus);
        EXPECT_EQ(listOf(queue), c.held);
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(OVQgetCount(queue), c.held.size());
        // Forgets the releases made by the policy, so that the last check sees only those made by
        // the close.
        released.clear();
        ASSERT_EQ(OVQclose(&queue, recordRelease), ORV_StatusOk);
        EXPECT_EQ(queue, nullptr);
        EXPECT_EQ(released, c.held); // close releases the rest, oldest first
    }
}

TEST(Queue, FrameQueueOverflowFreesTheDroppedFrames) {
    struct Case {
        ORV_QueueMode mode;
        std::vector<uint32_t> held;
        std::vector<bool> dropped;
    };
    // Five frames enter a queue for three. DropOldest loses 1 and 2 when 4 and 5 arrive, while
    // DropCurrent loses 4 and 5 themselves. The flags are the same in both cases because they say
    // that a frame was lost, not which one.
    const Case cases[] = {
        {ORV_QueueModeDropOldest, {3, 4, 5}, {false, false, false, true, true}},
        {ORV_QueueModeDropCurrent, {1, 2, 3}, {false, false, false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        OFQ queue = nullptr;
        ASSERT_EQ(OFQinit(3, c.mode, &queue), ORV_StatusOk);
        std::vector<bool> dropped;
        for (uint32_t n = 1; n <= 5; ++n) {
            bool d = false;
            // A drop is not an error: the status stays Ok on all five calls.
            EXPECT_EQ(orv::enqueueFrameCountDrop(queue, newFrame(n), &d), ORV_StatusOk);
            dropped.push_back(d);
        }
        EXPECT_EQ(dropped, c.dropped);
        uint32_t count = 0;
        ASSERT_EQ(OFQgetCount(queue, &count), ORV_StatusOk);
        EXPECT_EQ(count, 3u);
        for (uint32_t expected : c.held) {
            ORV_Frame *frame = nullptr;
            ASSERT_EQ(OFQdequeue(queue, &frame, 1), ORV_StatusOk);
            EXPECT_EQ(frame->frameCounter, expected);
            ORVfreeFrame(&frame);
        }
        ASSERT_EQ(OFQclose(&queue), ORV_StatusOk);
    }
}

TEST(Queue, AvoidDropFrameQueueLeavesTheFrameWithTheCaller) {
    OFQ queue = nullptr;
    ASSERT_EQ(OFQinit(1, ORV_QueueModeAvoidDrop, &queue), ORV_StatusOk);
    ASSERT_EQ(OFQenqueue(queue, newFrame(1)), ORV_StatusOk);
    ORV_Frame *second = newFrame(2);
    // Starts as true to show that a refusal writes false: the frame was not dropped, it was never
    // taken.
    bool dropped = true;
    // With AvoidDrop a full queue returns an error and ownership does not pass. A caller that
    // ignored the status would leak the frame.
    EXPECT_EQ(orv::enqueueFrameCountDrop(queue, second, &dropped), ORV_StatusOutOfMemory);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(second->frameCounter, 2u); // still ours and intact
    ORVfreeFrame(&second);
    // Close frees the queued frame (a leak here shows under the sanitizer).
    ASSERT_EQ(OFQclose(&queue), ORV_StatusOk);
    EXPECT_EQ(queue, nullptr);
}

TEST(Queue, ListPeekAndDequeueFollowTheRingAcrossTheWrap) {
    OVQ queue = nullptr;
    ASSERT_EQ(OVQinit(3, ORV_QueueModeAvoidDrop, &queue), ORV_StatusOk);
    for (uintptr_t n = 1; n <= 3; ++n) ASSERT_EQ(OVQenqueue(queue, num(n), nullptr), ORV_StatusOk);
    void *element = nullptr;
    ASSERT_EQ(OVQdequeue(queue, &element, 1), ORV_StatusOk);
    EXPECT_EQ(val(element), 1u);
    ASSERT_EQ(OVQdequeue(queue, nullptr, 1), ORV_StatusOk); // drops 2 unseen
    // Taking out 1 and 2 made room for two more elements. In this mode a full queue refuses, so
    // the Ok here and on the next line also shows that both places were really given back.
    ASSERT_EQ(OVQenqueue(queue, num(4), nullptr), ORV_StatusOk);
    ASSERT_EQ(OVQenqueue(queue, num(5), nullptr), ORV_StatusOk); // stored at the ring's start
    EXPECT_EQ(listOf(queue), (std::vector<uintptr_t>{3, 4, 5}));
    // Peek and dequeue agree on the oldest element: 3 comes first although 5 was stored at the
    // start of the ring.
    ASSERT_EQ(OVQpeek(queue, &element, 1), ORV_StatusOk);
    EXPECT_EQ(val(element), 3u);
    EXPECT_EQ(OVQgetCount(queue), 3u); // peek leaves it there
    released.clear();
    ASSERT_EQ(OVQclear(queue, recordRelease), ORV_StatusOk);
    EXPECT_EQ(released, (std::vector<uintptr_t>{3, 4, 5}));
    // Clearing releases the elements but keeps the queue itself, which can still be listed and has
    // to be closed.
    EXPECT_EQ(listOf(queue), std::vector<uintptr_t>{});
    ASSERT_EQ(OVQclose(&queue, nullptr), ORV_StatusOk);
}

TEST(Queue, CreationRulesAndNullArguments) {
    // A non-null start value shows that creation writes null even when it makes no queue.
    OVQ ovq = reinterpret_cast<OVQ>(num(1));
    EXPECT_EQ(OVQinit(0, ORV_QueueModeDropOldest, &ovq), ORV_StatusOk); // no queue wanted
    EXPECT_EQ(ovq, nullptr);
    EXPECT_EQ(OVQinit(4, ORV_QueueModeDoNotQueue, &ovq), ORV_StatusOk);
    EXPECT_EQ(ovq, nullptr);
    EXPECT_EQ(OVQinit(4, ORV_QueueModeDropOldest, nullptr), ORV_StatusInvalidParameter);

    OFQ ofq = reinterpret_cast<OFQ>(num(1));
    // The frame queue is stricter than the pointer queue: a length of 0 or the mode DoNotQueue is
    // an error here and Ok there. Both leave the handle null.
    EXPECT_EQ(OFQinit(0, ORV_QueueModeDropOldest, &ofq), ORV_StatusInvalidParameter);
    EXPECT_EQ(ofq, nullptr);
    EXPECT_EQ(OFQinit(4, ORV_QueueModeDoNotQueue, &ofq), ORV_StatusInvalidParameter);

    // A null queue: count 0, close Ok, everything else refused.
    EXPECT_EQ(OVQgetCount(nullptr), 0u);
    // The handle is null after the calls above, and closing it is fine. Passing no handle address
    // at all is refused further down.
    EXPECT_EQ(OVQclose(&ovq, nullptr), ORV_StatusOk);
    EXPECT_EQ(OFQclose(&ofq), ORV_StatusOk);
    void *element = nullptr;
    EXPECT_EQ(OVQenqueue(nullptr, num(1), nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(OVQdequeue(nullptr, &element, 1), ORV_StatusInvalidParameter);
    EXPECT_EQ(OVQclose(nullptr, nullptr), ORV_StatusInvalidParameter);
    uint32_t count = 0;
    EXPECT_EQ(OFQgetCount(nullptr, &count), ORV_StatusInvalidParameter);
    EXPECT_EQ(OFQclear(nullptr), ORV_StatusInvalidParameter);

    // From here on the queue exists, so each refusal is caused by the null argument alone.
    ASSERT_EQ(OVQinit(2, ORV_QueueModeDropOldest, &ovq), ORV_StatusOk);
    EXPECT_EQ(OVQenqueue(ovq, nullptr, nullptr), ORV_StatusInvalidParameter); // zero cannot be queued
    // Peek needs a place for the result, whereas dequeue accepts null and simply discards the
    // element.
    EXPECT_EQ(OVQpeek(ovq, nullptr, 1), ORV_StatusInvalidParameter);
    EXPECT_EQ(OVQgetList(ovq, nullptr, &count), ORV_StatusInvalidParameter);
    EXPECT_EQ(OVQclose(&ovq, nullptr), ORV_StatusOk);

    ASSERT_EQ(OFQinit(2, ORV_QueueModeDropOldest, &ofq), ORV_StatusOk);
    EXPECT_EQ(OFQenqueue(ofq, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(OFQdequeue(ofq, nullptr, 1), ORV_StatusInvalidParameter);
    EXPECT_EQ(OFQgetCount(ofq, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(OFQclose(&ofq), ORV_StatusOk);
}

TEST(Queue, EmptyQueueTimesOutWithNullElement) {
    OVQ ovq = nullptr;
    ASSERT_EQ(OVQinit(2, ORV_QueueModeDropOldest, &ovq), ORV_StatusOk);
    // The mark must be replaced by null on a timeout, so that a caller who overlooks the status
    // does not use an old element.
    void *element = num(9);
    EXPECT_EQ(OVQpeek(ovq, &element, 5), ORV_StatusTimeOut);
    EXPECT_EQ(element, nullptr);
    element = num(9);
    EXPECT_EQ(OVQdequeue(ovq, &element, 5), ORV_StatusTimeOut);
    EXPECT_EQ(element, nullptr);
    OVQclose(&ovq, nullptr);

    OFQ ofq = nullptr;
    ASSERT_EQ(OFQinit(2, ORV_QueueModeDropOldest, &ofq), ORV_StatusOk);
    ORV_Frame *frame = reinterpret_cast<ORV_Frame *>(num(9));
    EXPECT_EQ(OFQdequeue(ofq, &frame, 5), ORV_StatusTimeOut);
    EXPECT_EQ(frame, nullptr);
    OFQclose(&ofq);
}

// A consumer blocked without a time limit takes the frame another thread
// enqueues (were the wake-up lost, this test would hang until ctest's limit).
TEST(QueueThreads, BlockedDequeueIsWokenByEnqueue) {
    OFQ queue = nullptr;
    ASSERT_EQ(OFQinit(2, ORV_QueueModeDropOldest, &queue), ORV_StatusOk);
    // A time limit of 0 means waiting without end, and 60000 is far longer than the test should
    // take. In both cases the enqueue has to end the wait.
    for (uint32_t timeout : {0u, 60000u}) {
        SCOPED_TRACE(timeout);
        // Set just before the dequeue, so it only shows that the consumer is about to wait. The
        // test holds either way, because a frame enqueued earlier simply stays in the queue.
        std::atomic<bool> waiting{false};
        ORV_Frame *received = nullptr;
        ORV_Status status = ORV_StatusUnknown;
        std::thread consumer([&] {
            waiting = true;
            status = OFQdequeue(queue, &received, timeout);
        });
        while (!waiting) std::this_thread::yield();
        ORVmsleep(2); // usually the consumer is asleep in the queue by now
        ASSERT_EQ(OFQenqueue(queue, newFrame(42)), ORV_StatusOk);
        // The consumer writes status and received without a lock. They may be read only after the
        // join, which orders those writes before the checks.
        consumer.join();
        ASSERT_EQ(status, ORV_StatusOk);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->frameCounter, 42u);
        ORVfreeFrame(&received);
    }
    OFQclose(&queue);
}

// One producer, two consumers: every frame is taken exactly once
// and in order; frames the policy drops are freed (checked by the sanitizers).
TEST(QueueThreads, ProducerAndConsumersShareAQueue) {
    constexpr uint32_t kFrames = 2000;
    OFQ queue = nullptr;
    ASSERT_EQ(OFQinit(4, ORV_QueueModeDropOldest, &queue), ORV_StatusOk);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> dropped{0};
    // One list for each consumer, so neither needs a lock. The lists are read only after both
    // threads have been joined.
    std::vector<uint32_t> seen[2];
    auto consume = [&](std::vector<uint32_t> &out) {
        for (;;) {
            ORV_Frame *frame = nullptr;
            // The short time limit lets a consumer come back and look at done. With a limit of 0
            // it would sleep forever once the last frame was gone.
            if (OFQdequeue(queue, &frame, 2) == ORV_StatusOk) {
                out.push_back(frame->frameCounter);
                ORVfreeFrame(&frame);
            } else if (done) {
                return;
            }
        }
    };
    std::thread a(consume, std::ref(seen[0]));
    std::thread b(consume, std::ref(seen[1]));
    for (uint32_t n = 1; n <= kFrames; ++n) {
        bool d = false;
        ASSERT_EQ(orv::enqueueFrameCountDrop(queue, newFrame(n), &d), ORV_StatusOk);
        dropped += d ? 1 : 0;
    }
    // Let the consumers empty the queue before they stop.
    uint32_t left = 1;
    // An empty queue may still leave a consumer busy with its last frame. That is fine, since it
    // records the frame before it tries to dequeue again and sees done.
    while (left > 0) {
        OFQgetCount(queue, &left);
        std::this_thread::yield();
    }
    // Set only after the last enqueue and once the queue is empty, so a consumer that times out
    // and then sees it leaves no frame behind.
    done = true;
    a.join();
    b.join();
    // Order holds within each consumer's list only. How the frames are shared between the two
    // depends on scheduling, and gaps are normal.
    for (const auto &s : seen)
        for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]);
    // Each frame was either taken by a consumer or reported as dropped: if 1990 were seen, the
    // producer must have counted 10 drops.
    EXPECT_EQ(seen[0].size() + seen[1].size() + dropped, kFrames);
    OFQclose(&queue);
}

} // namespace
