// The frame fan-out: bookkeeping, callback order, queue or release.
#include "core/fanout.h"

#include "core/handle.h"
#include "support/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds a zeroed frame on the heap with one 1x1 distance channel whose two data bytes are
// allocated separately. Those bytes are never set, so tests should compare only the counter and
// the time stamp. Whoever ends up owning the frame releases it with ORVfreeFrame.
ORV_Frame *newFrame(uint32_t counter, uint32_t timeStamp) {
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    frame->frameCounter = counter;
    frame->timeStamp = timeStamp;
    ORVinsertChannelDataIntoFrame(frame, ORV_ChannelIdDistance, 1, 1, ORV_DataFormatUInt16, ORV_UnitMillimeter, 0, 0,
                                  static_cast<uint8_t *>(std::malloc(2)), 2);
    return frame;
}

// What the callbacks saw, in order, with the queue length at that moment.
std::vector<std::string> calls;
// The callbacks are not told which queue the frame is bound for, so a test puts it here before the
// call. While this is null, queueLength reports 0.
OFQ observedQueue = nullptr;

// Reads the count while the callback is still running, so the text after "q" shows whether the
// frame was already in the queue at that moment.
std::string queueLength() {
    uint32_t count = 0;
    if (observedQueue) OFQgetCount(observedQueue, &count);
    return std::to_string(count);
}

void onFrame(ORV_Frame *frame) { calls.push_back("arrived " + std::to_string(frame->frameCounter) + " q" + queueLength()); }
void onFrameEx(ORV_WrapperInst *, ORV_Frame *frame) {
    calls.push_back("arrivedEx " + std::to_string(frame->frameCounter) + " q" + queueLength());
}

// gtest builds a new fixture for each test, so the handle's counters start from zero every time.
// The globals calls and observedQueue outlive a test and are reset in SetUp and TearDown.
class FanOut : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        callbacks.handle = &handle;
        callbacks.frameArrived = onFrame;
        callbacks.frameArrivedEx = onFrameEx;
        handle.frameArrivedInst = &callbacks;
        // Fifty places are far more than these tests fill, so the drop policy never removes a
        // difference that a test expects to find.
        ASSERT_EQ(OVQinit(50, ORV_QueueModeDropOldest, &handle.frameTimeDeltas), ORV_StatusOk);
    }
    void TearDown() override {
        // The elements are plain numbers stored as pointers, so there is nothing to release and no
        // release function is passed.
        OVQclose(&handle.frameTimeDeltas, nullptr);
        observedQueue = nullptr;
    }
    // Returns the recorded differences, oldest first, without removing them. The array from
    // OVQgetList belongs to the caller and is freed here.
    std::vector<uintptr_t> deltas() {
        void **list = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(OVQgetList(handle.frameTimeDeltas, &list, &count), ORV_StatusOk);
        std::vector<uintptr_t> out(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = reinterpret_cast<uintptr_t>(list[i]);
        std::free(list);
        return out;
    }

    ORV_WrapperInst handle{};
    ORV_FrameArrivedInst callbacks{};
};

TEST_F(FanOut, CallbacksRunInOrderBeforeTheFrameIsQueued) {
    OFQ queue = nullptr;
    ASSERT_EQ(OFQinit(2, ORV_QueueModeDropOldest, &queue), ORV_StatusOk);
    observedQueue = queue;
    ASSERT_EQ(ORVgrabCallbackEnqueue(&handle, nullptr, queue, newFrame(7, 100)), ORV_StatusOk);
    // Both callbacks see q0 although the queue has room for two frames: the frame goes in only
    // after the second callback has returned.
    EXPECT_EQ(calls, (std::vector<std::string>{"arrived 7 q0", "arrivedEx 7 q0"}));
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(OFQdequeue(queue, &frame, 1), ORV_StatusOk);
    EXPECT_EQ(frame->frameCounter, 7u);
    ORVfreeFrame(&frame);
    OFQclose(&queue);
}

TEST_F(FanOut, BookkeepingRecordsTimeStampDifferencesButNoZeroDifference) {
    const uint32_t before = ORVgetTickCount();
    // The last time stamp is process-wide: start from a known one.
    ASSERT_EQ(ORVgrabCallbackEnqueue(&handle, nullptr, nullptr, newFrame(1, 5000)), ORV_StatusOk);
    // The first call may have recorded a difference to a stamp left by an earlier test. Clearing
    // the list keeps that unknown value out of the comparison below.
    OVQclear(handle.frameTimeDeltas, nullptr);
    // Starting from 5000, the two stamps of 5000 give 0 and are skipped, 5500 gives 500 and 6750
    // gives 1250.
    for (uint32_t stamp : {5000u, 5000u, 5500u, 6750u}) ORVgrabCallbackEnqueue(&handle, nullptr, nullptr, newFrame(2, stamp));
    EXPECT_EQ(deltas(), (std::vector<uintptr_t>{500, 1250}));
    // One frame to set the stamp plus four in the loop: frames whose difference is zero still
    // count as received.
    EXPECT_EQ(handle.framesReceived.load(), 5u);
    EXPECT_GE(static_cast<uint32_t>(handle.lastFrameTickCount.load() - before), 0u);
    // The unsigned subtraction yields the elapsed milliseconds even if the tick counter wraps
    // between the two readings.
    EXPECT_LE(static_cast<uint32_t>(handle.lastFrameTickCount.load() - before), 60000u);
}

TEST_F(FanOut, GrabOnlyDoesBookkeepingAndKeepsTheFrameWithTheCaller) {
    ORV_Frame *frame = newFrame(3, 9000);
    // Unlike ORVgrabCallbackEnqueue, this call does not take the frame over, which is why the test
    // can still read it and must free it.
    ASSERT_EQ(ORVgrab(&handle, nullptr, frame), ORV_StatusOk);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(handle.framesReceived.load(), 1u);
    EXPECT_EQ(frame->frameCounter, 3u);
    ORVfreeFrame(&frame);
}

TEST_F(FanOut, QueueStatusAndDropReachTheProducer) {
    handle.frameArrivedInst = nullptr; // no callbacks at all
    OFQ queue = nullptr;
    ASSERT_EQ(OFQinit(1, ORV_QueueModeDropCurrent, &queue), ORV_StatusOk);
    // Starts as true so that the first call has to write false itself.
    bool dropped = true;
    EXPECT_EQ(orv::grabCallbackEnqueueCountDrop(&handle, nullptr, queue, newFrame(1, 1), &dropped), ORV_StatusOk);
    EXPECT_FALSE(dropped);
    // The single place is taken by frame 1, so the new frame is the one dropped. The status stays
    // Ok, and only the flag tells the producer of the loss.
    EXPECT_EQ(orv::grabCallbackEnqueueCountDrop(&handle, nullptr, queue, newFrame(2, 2), &dropped), ORV_StatusOk);
    EXPECT_TRUE(dropped); // frame 2 freed by the queue
    OFQclose(&queue);

    // An internal queue that refuses frames: the fan-out frees the frame.
    ASSERT_EQ(OFQinit(1, ORV_QueueModeAvoidDrop, &queue), ORV_StatusOk);
    EXPECT_EQ(ORVgrabCallbackEnqueue(&handle, nullptr, queue, newFrame(3, 3)), ORV_StatusOk);
    // Frame 3 fills the queue and frame 4 is refused. The status reaches the caller, but the
    // caller must not free frame 4 again.
    EXPECT_EQ(ORVgrabCallbackEnqueue(&handle, nullptr, queue, newFrame(4, 4)), ORV_StatusOutOfMemory);
    OFQclose(&queue);

    // Ownership passes even when the handle is missing.
    EXPECT_EQ(ORVgrabCallbackEnqueue(nullptr, nullptr, nullptr, newFrame(5, 5)), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVgrabCallbackEnqueue(&handle, nullptr, nullptr, nullptr), ORV_StatusInvalidParameter);
}

} // namespace
