// Stream playback through the public API: opening, jumps, timed playback in
// both directions, damaged files, and recording what a stream plays.
// Thread-heavy: the stream and buffer threads deliver while the test steers.
#include "recording_fixture.h"

#include <velmarix/velmarix.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

using namespace orv_test;
using namespace std::chrono_literals;

namespace {

// What the frame callback saw; one per process, reset by each test.
struct Delivered {
    // Guards all the other members. The callback writes them on a library thread while the test
    // reads them, and each change a waiter depends on is followed by a notify on the condition
    // variable.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> counters;
    std::vector<std::chrono::steady_clock::time_point> times;
    // When set, the callback waits until released (to hold the stream thread).
    bool hold = false;
    // Set by the callback while it is parked, so a test can tell that the stream thread really is
    // inside the callback and not just about to enter it.
    bool holding = false;

    // Also called in the middle of a test to drop the frames seen so far, so that later counts
    // start from zero. It wakes nobody; a parked callback needs release().
    void reset() {
        std::lock_guard lock(mutex);
        counters.clear();
        times.clear();
        hold = holding = false;
    }
    std::vector<uint32_t> snapshot() {
        std::lock_guard lock(mutex);
        return counters;
    }
    // Waits for at least n frames since the last reset and returns false on timeout. More than n
    // may have arrived by the time it returns, so callers take a snapshot instead of assuming an
    // exact count.
    bool waitCount(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return counters.size() >= n; });
    }
    void release() {
        {
            // The inner scope ends the lock before the notify, so the woken callback can take the
            // mutex at once.
            std::lock_guard lock(mutex);
            hold = false;
        }
        changed.notify_all();
    }
};
Delivered delivered;

// Records the frame before it looks at the hold flag, so a held frame already shows up in
// snapshots while the library still waits for the callback to return.
void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::unique_lock lock(delivered.mutex);
    delivered.counters.push_back(frame->frameCounter);
    delivered.times.push_back(std::chrono::steady_clock::now());
    delivered.changed.notify_all();
    if (delivered.hold) {
        delivered.holding = true;
        delivered.changed.notify_all();
        // Waiting gives up the mutex, so the test can still take snapshots and call release()
        // while the stream thread is parked here.
        delivered.changed.wait(lock, [] { return !delivered.hold; });
        delivered.holding = false;
    }
}

// Events of the current handle.
EventLog *currentEvents = nullptr;
void onEvent(void *, ORV_Status status, const char *text) { EventLog::callback(currentEvents, status, text); }

// Each test opens a recording through the helpers, steers it with jump, step and speed, and
// compares what the callback collected. The event log belongs to the fixture and is not cleared
// between opens, so event counts add up over a whole test.
class StreamPlayback : public ::testing::Test {
  protected:
    void SetUp() override {
        delivered.reset();
        currentEvents = &events;
    }
    void TearDown() override {
        if (handle) {
            // The handle is closed while currentEvents still points to the log, because onEvent
            // passes that pointer on for any event raised during closing.
            EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        }
        delivered.release();
        currentEvents = nullptr;
    }

    ORV_Status open(const std::vector<uint8_t> &bytes, bool callback = true, uint16_t queueLength = 0) {
        writeFile(path, bytes);
        return openPath(path, callback, queueLength);
    }
    // With callback false and queueLength 0 neither way of delivery is switched on, a combination
    // the library refuses. A queue length of 0 leaves the queue settings from ORVinitConfig as
    // they are.
    ORV_Status openPath(const std::string &file, bool callback = true, uint16_t queueLength = 0) {
        ORV_Config config;
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = const_cast<char *>(file.c_str());
        config.infoEventEx = onEvent;
        config.verbosity = 10;
        if (callback) config.frameArrivedEx = onFrame;
        if (queueLength) {
            config.frameQueueLength = queueLength;
            config.frameQueueMode = ORV_QueueModeDropOldest;
        }
        return ORVopen(&config, &handle);
    }
    float get(ORV_LibParam param) {
        // A start value that no test expects; -1 would not do, because it is the position before
        // the first frame.
        float value = -99;
        EXPECT_EQ(ORVgetLibParam(handle, param, &value), ORV_StatusOk);
        return value;
    }
    // Moves to an absolute frame number. Tests read last() straight after it, so they depend on
    // the call returning only once the frame's callback has finished. That is also why a held
    // callback blocks the caller.
    ORV_Status jump(float position) { return ORVsetLibParam(handle, ORV_LibParamStreamPos, position); }
    ORV_Status step(float increment) { return ORVsetLibParam(handle, ORV_LibParamStreamPosIncrement, increment); }
    // Negative values play backward and 0 pauses. Playback runs on after the call returns, so
    // tests wait with waitCount() or waitEnd().
    ORV_Status speed(float value) { return ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, value); }
    uint32_t last() {
        auto c = delivered.snapshot();
        // The value for "nothing delivered" lies far above any frame counter in these recordings,
        // so it cannot pass for a real frame.
        return c.empty() ? 0xFFFFFFFFu : c.back();
    }
    // Waits until playback has stopped by itself at the end of the stream.
    bool waitEnd(size_t reports) {
        // The number of reports is a total since the test began: a second run to the end in the
        // same test has to wait for 2, or the first report would satisfy it at once.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (events.count("Stream: End of stream reached") >= reports) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Must stay ahead of path, whose initialiser calls dir.file(); members are initialised in the
    // order of their declaration.
    TempDir dir;
    std::string path = dir.file("play.moxstream");
    EventLog events;
    ORV_WrapperInst *handle = nullptr;
};

} // namespace

TEST_F(StreamPlayback, OpenFailuresGiveStatusAndEvent) {
    struct Case {
        const char *what;
        std::string content;
        ORV_Status status;
        const char *text;
    } cases[] = {
        {"version 3 header", moxHeader("3"), ORV_StatusInvalidVersion, "ORVopen stream: File format version unknown"},
        {"no version line", std::string(orvGrabSeparator) + "\n", ORV_StatusInvalidVersion,
         "ORVopen stream: File format version unknown"},
        {"no separator", "File format: v2\nTotal frame count: 000000000001\n", ORV_StatusInvalidParameter,
         "ORVopen stream: Error in ORVfLargeReadLine"},
        {"empty file", "", ORV_StatusInvalidParameter, "ORVopen stream: Error in ORVfLargeReadLine"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(open(std::vector<uint8_t>(c.content.begin(), c.content.end())), c.status) << c.what;
        EXPECT_EQ(handle, nullptr) << c.what;
        // At least one, not exactly one, because two pairs of cases share the same text and the
        // log keeps the earlier events.
        EXPECT_GE(events.count(c.text), 1u) << c.what;
    }
    EXPECT_NE(openPath(dir.file("missing.moxstream")), ORV_StatusOk);
    EXPECT_EQ(events.count("ORVopen stream: Not able to open file 1"), 1u);
    // The recording itself is valid here; only the missing way of delivery makes the open fail.
    EXPECT_EQ(open(moxFile(2), false), ORV_StatusInvalidParameter);
    EXPECT_EQ(events.count("ORVopen stream: Queueing and frameArrived callback are disabled"), 1u);
}

TEST_F(StreamPlayback, JumpsStepsAndDeviceInformation) {
    ASSERT_EQ(open(moxFile(100)), ORV_StatusOk);
    EXPECT_TRUE(ORVisRunning(handle));
    EXPECT_EQ(get(ORV_LibParamStreamTotalFrameCount), 100.0f);
    EXPECT_EQ(get(ORV_LibParamStreamPos), -1.0f);
    EXPECT_EQ(get(ORV_LibParamStreamAutoPlaybackSpeed), 0.0f);
    // Gives the stream thread time to deliver a frame it should not, since nothing may arrive
    // before the first move.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(delivered.snapshot().empty()); // paused at no frame

    // A step of 1 right after opening delivers frame 0.
    ASSERT_EQ(step(1), ORV_StatusOk);
    EXPECT_EQ(last(), 0u);
    // Each move starts from the position the one before it left. A step from 2 by -5 would reach
    // -3 and is clamped to 0, a step from 80 by 3 gives 83, and the fraction in 57.9 is cut off,
    // not rounded.
    struct Move {
        bool relative;
        float value;
        uint32_t expected;
    } moves[] = {
        {false, 2, 2},  {true, -5, 0},  {false, 90, 90}, {false, 10, 10}, // 90 -> 10 starts over
        {false, 90, 90}, {false, 80, 80}, {true, 3, 83},  {false, 99, 99}, // 90 -> 80 steps back
        {false, 0, 0},  {false, 57.9f, 57},
    };
    for (const Move &m : moves) {
        ASSERT_EQ(m.relative ? step(m.value) : jump(m.value), ORV_StatusOk);
        EXPECT_EQ(last(), m.expected) << m.value;
        EXPECT_EQ(get(ORV_LibParamStreamPos), static_cast<float>(m.expected));
    }
    // Beyond the end: reported, and later jumps still land right.
    const size_t before = delivered.snapshot().size();
    // The call itself succeeds although the recording ends at frame 99; the failure shows only as
    // an event and as the absence of a new frame.
    EXPECT_EQ(jump(150), ORV_StatusOk);
    EXPECT_EQ(delivered.snapshot().size(), before);
    EXPECT_EQ(events.count("Stream: getFrameFromFile failed"), 1u);
    ASSERT_EQ(jump(98), ORV_StatusOk);
    EXPECT_EQ(last(), 98u);
    ASSERT_EQ(jump(3), ORV_StatusOk);
    EXPECT_EQ(last(), 3u);
    // Minus one only stops playback.
    EXPECT_EQ(jump(-1), ORV_StatusOk);
    EXPECT_EQ(last(), 3u);

    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(ORVgetDeviceInfo(handle, &info), ORV_StatusOk);
    EXPECT_EQ(info->deviceType, 0x2e);
    EXPECT_STREQ(info->productOrderNumber, "700-123-45");
    EXPECT_EQ(info->serialNumber, 4242u);
    EXPECT_EQ(info->firmwareVersionMajor, 1u);
    // The recording's header holds the version as the text v1.22.333, which has to come back split
    // into three numbers.
    EXPECT_EQ(info->firmwareVersionMinor, 22u);
    EXPECT_EQ(info->firmwareVersionPatch, 333u);
    ORVfreeDeviceInfo(info);

    // Read-only and unsupported parameters, device operations.
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamStreamTotalFrameCount, 5), ORV_StatusIllegalOperation);
    EXPECT_EQ(events.count("ORVsetLibParam: read only"), 1u);
    float value = 0;
    // The increment can be set but not read, the reverse of the total frame count above.
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamStreamPosIncrement, &value), ORV_StatusNotSupported);
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 1), ORV_StatusNotSupported);
    EXPECT_EQ(events.count("ORVsetLibParam: LibParam not supported"), 1u);
    uint32_t word = 0;
    EXPECT_EQ(ORVsetIntegrationTime(handle, 100), ORV_StatusNotSupported);
    EXPECT_EQ(ORVreadRegister(handle, 1, &word, nullptr), ORV_StatusNotSupported);
    EXPECT_EQ(ORVsendReset(handle), ORV_StatusNotSupported);
    EXPECT_EQ(ORVsetFrameMode(handle, ORV_FrameModeDistAmp), ORV_StatusNotSupported);
    ORV_Frame *frame = nullptr;
    // This handle was opened with a callback and no queue, so fetching a frame is refused at once
    // instead of timing out.
    EXPECT_EQ(ORVgetFrame(handle, &frame, 1), ORV_StatusIllegalOperation);
    EXPECT_EQ(events.count("ORVgetFrame: Frame queueing must be enabled in ORVopen"), 1u);
}

TEST_F(StreamPlayback, FramesReachTheFrameQueue) {
    ASSERT_EQ(open(moxFile(5), false, 4), ORV_StatusOk);
    // Only the target of a jump is delivered. Frames 0 to 3 never enter the queue, which is why
    // the second ORVgetFrame below times out.
    ASSERT_EQ(jump(4), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle, &frame, 1000), ORV_StatusOk);
    EXPECT_EQ(frame->frameCounter, 4u);
    EXPECT_EQ(frame->timeStamp, stampOf(4));
    ORVfreeFrame(&frame);
    EXPECT_EQ(ORVgetFrame(handle, &frame, 10), ORV_StatusTimeOut);
}

TEST_F(StreamPlayback, JumpWhileAnotherIsPendingIsRefused) {
    ASSERT_EQ(open(moxFile(10)), ORV_StatusOk);
    {
        // The hold has to be in place before the jump starts, or frame 3 could pass through the
        // callback unheld.
        std::lock_guard lock(delivered.mutex);
        delivered.hold = true;
    }
    // Needs its own thread, because the jump does not return while the callback is held.
    std::thread first([&] { EXPECT_EQ(jump(3), ORV_StatusOk); });
    {
        std::unique_lock lock(delivered.mutex);
        ASSERT_TRUE(delivered.changed.wait_for(lock, 10s, [] { return delivered.holding; }));
    }
    // The stream thread is delivering frame 3: its jump is still pending.
    EXPECT_EQ(get(ORV_LibParamStreamPos), -1.0f);
    EXPECT_EQ(jump(5), ORV_StatusIllegalOperation);
    EXPECT_EQ(events.count("ORVsetLibParam: Seek still in progress"), 1u);
    // Must come before the join, as the first jump can finish only once its callback is let go.
    delivered.release();
    first.join();
    EXPECT_EQ(get(ORV_LibParamStreamPos), 3.0f);
    // The refused jump to 5 was dropped, not put off until the first one had finished.
    EXPECT_EQ(delivered.snapshot(), std::vector<uint32_t>({3}));
}

TEST_F(StreamPlayback, PlaysForwardToTheEndThenBackwardToTheStart) {
    ASSERT_EQ(open(moxFile(30)), ORV_StatusOk);
    ASSERT_EQ(speed(20), ORV_StatusOk);
    ASSERT_TRUE(waitEnd(1));
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 30; ++i) expected.push_back(i);
    EXPECT_EQ(delivered.snapshot(), expected);
    EXPECT_EQ(get(ORV_LibParamStreamAutoPlaybackSpeed), 0.0f);
    EXPECT_EQ(get(ORV_LibParamStreamPos), 29.0f);
    // Leaves time for a wrong second report to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.count("Stream: End of stream reached"), 1u); // reported once

    delivered.reset();
    ASSERT_EQ(speed(-20), ORV_StatusOk);
    ASSERT_TRUE(waitEnd(2));
    // Backward starts again with the current frame.
    std::vector<uint32_t> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(delivered.snapshot(), reversed);
    EXPECT_EQ(get(ORV_LibParamStreamPos), 0.0f);
}

TEST_F(StreamPlayback, DirectionChangesRepeatTheCurrentFrameOnlyBackward) {
    ASSERT_EQ(open(moxFile(60)), ORV_StatusOk);
    // Starting in the middle leaves room to play both ways without reaching an end of the
    // recording.
    ASSERT_EQ(jump(30), ORV_StatusOk);
    delivered.reset();
    ASSERT_EQ(speed(4), ORV_StatusOk); // 10 ms apart
    ASSERT_TRUE(delivered.waitCount(4));
    ASSERT_EQ(speed(-4), ORV_StatusOk); // waits until forward playback has ended
    const std::vector<uint32_t> forward = delivered.snapshot();
    // Read from the list because more than four frames may have arrived. If forward holds 31 to
    // 34, turn is 34 and the backward run adds 34, 33, 32, 31; turnBack is then 31 and the last
    // run goes on with 32, 33, 34.
    const uint32_t turn = forward.back();
    ASSERT_TRUE(delivered.waitCount(forward.size() + 4));
    ASSERT_EQ(speed(4), ORV_StatusOk);
    // Holds everything since the reset, the forward part included, so forward.size() is the index
    // of the first backward frame.
    const std::vector<uint32_t> backward = delivered.snapshot();
    const uint32_t turnBack = backward.back();
    ASSERT_TRUE(delivered.waitCount(backward.size() + 3));
    ASSERT_EQ(speed(0), ORV_StatusOk);
    const std::vector<uint32_t> all = delivered.snapshot();

    // 31, 32, ... turn, turn, turn-1, ... turnBack, turnBack+1, ...
    for (size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(forward[i], 31 + i);
    EXPECT_EQ(backward[forward.size()], turn);
    // Starts one entry later than the backward run, because its first entry repeats turn and is
    // not one below its predecessor.
    for (size_t i = forward.size() + 1; i < backward.size(); ++i) EXPECT_EQ(backward[i], backward[i - 1] - 1);
    EXPECT_EQ(turnBack, backward.back());
    for (size_t i = backward.size(); i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1) << i;
    EXPECT_EQ(all[backward.size()], turnBack + 1);
}

TEST_F(StreamPlayback, PauseKeepsReadAheadAndResumesWithTheNextFrame) {
    ASSERT_EQ(open(moxFile(40)), ORV_StatusOk);
    ASSERT_EQ(speed(8), ORV_StatusOk);
    ASSERT_TRUE(delivered.waitCount(5));
    ASSERT_EQ(speed(0), ORV_StatusOk);
    // Lets a frame that was already on its way arrive before the paused state is recorded.
    std::this_thread::sleep_for(40ms);
    const std::vector<uint32_t> paused = delivered.snapshot();
    ASSERT_EQ(speed(8), ORV_StatusOk);
    ASSERT_TRUE(waitEnd(1));
    std::vector<uint32_t> all = delivered.snapshot();
    ASSERT_EQ(all.size(), 40u);
    // An unbroken run from 0 to 39 shows that the pause neither lost the frames read ahead nor
    // delivered one twice.
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(all[i], i);
    EXPECT_GE(paused.size(), 5u);
}

TEST_F(StreamPlayback, CutRecordingPlaysEveryCompleteRecordAndStopsAtTheCut) {
    std::vector<uint8_t> bytes = moxFile(12, "000000000000");
    // Seven bytes take away the 4-byte trailing length of record 11 and the last three bytes
    // before it, leaving records 0 to 10 whole.
    bytes.erase(bytes.end() - 7, bytes.end()); // killed inside the last record
    ASSERT_EQ(open(bytes), ORV_StatusOk);
    // The header's count is reported as it stands. Playback does not depend on it, since the
    // eleven complete frames still arrive.
    EXPECT_EQ(get(ORV_LibParamStreamTotalFrameCount), 0.0f);
    ASSERT_EQ(speed(50), ORV_StatusOk);
    ASSERT_TRUE(waitEnd(1));
    EXPECT_EQ(delivered.snapshot().size(), 11u);
    EXPECT_EQ(last(), 10u);

    ASSERT_EQ(jump(11), ORV_StatusOk); // the cut record
    EXPECT_EQ(last(), 10u);
    EXPECT_EQ(events.count("Stream: getFrameFromFile failed"), 1u);
    ASSERT_EQ(jump(10), ORV_StatusOk);
    EXPECT_EQ(last(), 10u);
    ASSERT_EQ(speed(-50), ORV_StatusOk);
    // The second report comes from the start of the recording, reached by playing backward from
    // frame 10.
    ASSERT_TRUE(waitEnd(2));
    EXPECT_EQ(last(), 0u);
}

TEST_F(StreamPlayback, DamagedRecordsStopPlaybackWithAnEvent) {
    const std::string header = moxHeader();
    const std::vector<uint8_t> good = moxFile(6);
    // The records are equally long, so record 3 begins at three times this length after the
    // header, and records 0 to 2 stay intact in each case.
    const size_t recordLen = (good.size() - header.size()) / 6;
    struct Case {
        const char *what;
        // Offset 0 is the leading length, 4 the start of the block, and recordLen - 4 the trailing
        // length. A wrong leading length is reported as the end of the stream, the other two as a
        // failure to decode.
        size_t offset; // inside record 3
        uint32_t value;
        const char *text;
    } cases[] = {
        {"lying length", 0, 0xFFFFFFF0u, "Stream: End of stream reached"},
        {"length beyond the record", 0, 4000, "Stream: End of stream reached"},
        {"trailer differs", recordLen - 4, 12, "Stream: BufferRunFunction: Error deserializing frame"},
        {"bad preamble", 4, 0, "Stream: BufferRunFunction: Error deserializing frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        std::memcpy(&bytes[header.size() + 3 * recordLen + c.offset], &c.value, 4);
        delivered.reset();
        ASSERT_EQ(open(bytes), ORV_StatusOk);
        // The two length cases wait for the same text, so the second of them starts with one such
        // event already in the log.
        const size_t seen = events.count(c.text);
        ASSERT_EQ(speed(50), ORV_StatusOk);
        ASSERT_TRUE(delivered.waitCount(3));
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The third frame may reach the callback before the event is raised, so having seen three
        // frames is not enough to check the count.
        while (events.count(c.text) == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(events.count(c.text), seen + 1);
        // A frame from behind the damage would have time to arrive here and would break the
        // comparison below.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(delivered.snapshot(), std::vector<uint32_t>({0, 1, 2}));
        ASSERT_EQ(speed(0), ORV_StatusOk);
        ASSERT_EQ(ORVclose(&handle), ORV_StatusOk);
        // Keeps TearDown from closing the handle a second time after the last case.
        handle = nullptr;
    }
}

TEST_F(StreamPlayback, RecordingAPlayedStreamReproducesItsRecords) {
    const std::vector<uint8_t> source = moxFile(25);
    ASSERT_EQ(open(source), ORV_StatusOk);
    const std::string copy = dir.file("copy.moxstream");
    ORV_GrabbingConfig config{const_cast<char *>(copy.c_str())};
    // Recording starts while the stream is still paused, so that frame 0 is included in the copy.
    ASSERT_EQ(ORVstartGrabbing(handle, &config), ORV_StatusOk);
    EXPECT_EQ(ORVstartGrabbing(handle, &config), ORV_StatusIllegalOperation);
    EXPECT_EQ(events.count("Grabbing: Grabbing started"), 1u);
    ASSERT_EQ(speed(100), ORV_StatusOk);
    ASSERT_TRUE(waitEnd(1));
    // A null configuration stops the recording, and doing so again is harmless. It has to happen
    // before the copy is read, so that the file and the frame count in its header are complete.
    ASSERT_EQ(ORVstartGrabbing(handle, nullptr), ORV_StatusOk);
    EXPECT_EQ(ORVstartGrabbing(handle, nullptr), ORV_StatusOk);

    const std::vector<uint8_t> recorded = readFile(copy);
    // Built from iterators, so zero bytes in the records do not cut the text short.
    const std::string text(recorded.begin(), recorded.end());
    const std::string sourceHeader = moxHeader();
    ASSERT_GT(recorded.size(), sourceHeader.size());
    EXPECT_NE(text.find("PON: 700-123-45\nSerial number: 4242\nDevice type: 0x2e\nFirmware: v1.22.333\n"
                        "Total frame count: 000000000025\n"),
              std::string::npos);
    const size_t headerLen = text.find(std::string(orvGrabSeparator) + "\n") + 95;
    // Only the records are compared byte for byte; the header is checked by its text above. With
    // both end iterators given, a missing or surplus byte at the end fails as well.
    EXPECT_TRUE(std::equal(recorded.begin() + static_cast<long>(headerLen), recorded.end(),
                           source.begin() + static_cast<long>(sourceHeader.size()), source.end()));
}
