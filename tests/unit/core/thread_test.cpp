// The thread wrapper: a body that throws ends its thread with one event on the
// owner's sink instead of terminating the process; a body that returns
// reports nothing.
#include "core/events.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::mutex gMutex;
std::vector<std::pair<ORV_Status, std::string>> gEvents;

void capture(void *, ORV_Status status, const char *text) {
    std::lock_guard lock(gMutex);
    gEvents.emplace_back(status, text ? text : "");
}

struct Sink {
    Sink() {
        std::lock_guard lock(gMutex);
        gEvents.clear();
        sink = orvCreateInfoEventInst(nullptr, nullptr, capture, nullptr, 10);
    }
    ~Sink() { orvFreeInfoEventInst(sink); }
    ORV_InfoEventInst *sink = nullptr;
};

TEST(ThreadWrapper, EscapedExceptionBecomesEventAndCleanEnd) {
    Sink s;
    ASSERT_NE(s.sink, nullptr);
    for (bool throwBadAlloc : {false, true}) {
        std::thread t = orv::startThread(s.sink, "testThread", [throwBadAlloc](int value) {
            if (throwBadAlloc) throw std::bad_alloc();
            throw std::runtime_error("body failed " + std::to_string(value));
        }, 7);
        t.join(); // the thread ended; the process still runs
    }
    std::lock_guard lock(gMutex);
    ASSERT_EQ(gEvents.size(), 2u);
    for (const auto &[status, text] : gEvents) {
        EXPECT_EQ(status, ORV_StatusRuntimeError);
        EXPECT_EQ(text, "testThread: Internal error, thread ended");
    }
}

TEST(ThreadWrapper, BodyGetsItsArgumentsAndReturnsQuietly) {
    Sink s;
    int seen = 0;
    std::thread t = orv::startThread(s.sink, "testThread", [&seen](int a, int b) { seen = a + b; }, 2, 3);
    t.join();
    EXPECT_EQ(seen, 5);
    std::lock_guard lock(gMutex);
    EXPECT_TRUE(gEvents.empty());
}

TEST(ThreadWrapper, NullSinkStillEndsCleanly) {
    std::thread t = orv::startThread(nullptr, "testThread", [] { throw 42; });
    t.join();
}

} // namespace
