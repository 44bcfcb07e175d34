// Timed playback of a recording with a complete but undecodable record: it
// ends (speed back to 0) with an error event instead of waiting for ever.
#include "recording_fixture.h"

#include <velmarix/velmarix.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

using namespace orv_test;
using namespace std::chrono_literals;

namespace {

// The test runs the same cycle for each damaged copy of one good recording: write it, open it,
// start timed playback and wait for the error event. The library calls back without any test
// context, so the frame count and the event sink live in globals. The count is atomic because the
// callback may run on a library thread while the test reads it.
std::atomic<int> framesSeen{0};
void countFrame(ORV_WrapperInst *, ORV_Frame *) { ++framesSeen; }
// Points to an EventLog local to one loop pass, so it is set before ORVopen and cleared only after
// ORVclose.
EventLog *sinkLog = nullptr;
void onEvent(void *, ORV_Status status, const char *text) { EventLog::callback(sinkLog, status, text); }

} // namespace

TEST(StreamPlaybackDamage, UndecodableRecordEndsPlaybackWithAnError) {
    const std::string header = moxHeader();
    const std::vector<uint8_t> good = moxFile(6);
    // This relies on all six records having the same length; the damage offsets below are
    // multiples of it, counting records from 0.
    const size_t recordLen = (good.size() - header.size()) / 6;
    struct Case {
        const char *what;
        int frames; // delivered before the damaged record
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    const Case cases[] = {
        {"first record's block flipped", 0,
         [&](std::vector<uint8_t> &b) {
             // Bytes 0 to 3 hold the record's length and stay intact, so the record can still be
             // read in full but not decoded.
             for (size_t i = 4; i < 12; ++i) b[header.size() + i] ^= 0xff;
         }},
        {"trailing length differs in record 3", 3,
         [&](std::vector<uint8_t> &b) { b[header.size() + 4 * recordLen - 4] ^= 0x01; }},
        {"zero-length records from record 2 on", 2,
         [&](std::vector<uint8_t> &b) {
             // Records 0 and 1 stay whole, hence two frames; from there on each length field reads
             // 0.
             std::fill(b.begin() + static_cast<long>(header.size() + 2 * recordLen), b.end(), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("damaged.moxstream");
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        writeFile(path, bytes);

        EventLog events;
        sinkLog = &events;
        framesSeen = 0;
        ORV_Config config;
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = const_cast<char *>(path.c_str());
        config.frameArrivedEx = countFrame;
        config.infoEventEx = onEvent;
        config.verbosity = 2;
        ORV_WrapperInst *handle = nullptr;
        ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
        ASSERT_EQ(ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, 50), ORV_StatusOk);
        EXPECT_TRUE(events.waitFor("Stream: Playback stopped at a damaged record", 10s));
        float speed = -1;
        EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, &speed), ORV_StatusOk);
        // The variable starts at -1, so 0 can only come from the library.
        EXPECT_EQ(speed, 0.0f);
        EXPECT_EQ(framesSeen.load(), c.frames);
        // Damage must not be reported as an ordinary end of stream.
        EXPECT_EQ(events.count("Stream: End of stream reached"), 0u);
        for (const Event &e : events.events())
            if (e.text.rfind("Stream: Playback stopped", 0) == 0) {
                EXPECT_EQ(e.status, ORV_StatusRuntimeError);
            }
        ASSERT_EQ(ORVclose(&handle), ORV_StatusOk);
        sinkLog = nullptr;
    }
}
