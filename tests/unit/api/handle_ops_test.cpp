// Operations on an opened handle: checks, call and response logs, the library
// parameters answered by the handle itself, and the recording start.
#include "core/events.h"
#include "api_fakes.h"
#include "lens/undistort_inst.h"
#include "support/platform.h"
#include "support/queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using apitest::Events;
using apitest::fake;
using apitest::FakeTable;

namespace {

// Gives each test a handle opened on fake interface 0 with verbosity 0 and an empty event list,
// and closes it afterwards. Tests may change the handle's members directly; TearDown undoes the
// two that could point into a finished test body.
class OpenedHandle : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_Config config = apitest::configWith(1, 0);
        ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
        Events::clear();
    }
    void TearDown() override {
        if (handle) {
            // A test may have pointed these at its own local variables, which are gone by now.
            // They are reset before ORVclose so that it does not work on dead memory.
            handle->jpgInst = nullptr;
            handle->undistortInst = nullptr;
            EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        }
    }
    // Writes the field directly instead of going through ORVsetLibParam, so changing the level
    // adds no event of its own.
    void setVerbosity(uint8_t verbosity) { handle->infoEventInst->verbosity = verbosity; }
    float libParam(ORV_LibParam param) {
        // Starts at -1, so a query that reports success without writing a value does not pass for
        // 0.
        float value = -1.0f;
        EXPECT_EQ(ORVgetLibParam(handle, param, &value), ORV_StatusOk);
        return value;
    }

    // A member of the fixture, so the table is in place before SetUp opens the handle and is
    // removed only after TearDown has closed it.
    FakeTable table{{0}};
    ORV_WrapperInst *handle = nullptr;
};

TEST(HandleChecks, NullHandle) {
    uint32_t word = 0;
    float value = 0;
    ORV_Frame *frame = nullptr;
    ORV_DeviceInfo *info = nullptr;
    EXPECT_FALSE(ORVisRunning(nullptr));
    EXPECT_FALSE(ORVisConnected(nullptr));
    // The calls run in the order written, and the index printed on a failure names the culprit: 0
    // is ORVgetDeviceInfo, 1 is ORVsetFrameMode, and so on.
    const ORV_Status statuses[] = {
        ORVgetDeviceInfo(nullptr, &info),
        ORVsetFrameMode(nullptr, 1),
        ORVgetFrame(nullptr, &frame, 1),
        ORVflushFrameQueue(nullptr),
        ORVsetIntegrationTime(nullptr, 1),
        ORVgetIntegrationTime(nullptr, &word),
        ORVsetFrameRate(nullptr, 1),
        ORVgetFrameRate(nullptr, &value),
        ORVsetModulationFrequency(nullptr, 1),
        ORVgetModulationFrequency(nullptr, &word),
        ORVsetGlobalOffset(nullptr, 1),
        ORVgetGlobalOffset(nullptr, &value),
        ORVreadRegister(nullptr, 0, &word, nullptr),
        ORVwriteRegister(nullptr, 0, &word, nullptr),
        ORVsetLibParam(nullptr, ORV_LibParamTestPattern, 1),
        ORVgetLibParam(nullptr, ORV_LibParamTestPattern, &value),
        ORVsendReset(nullptr),
        ORVwriteCurrentConfigToNvm(nullptr),
        ORVrestoreDefaultConfig(nullptr),
        ORVstartGrabbing(nullptr, nullptr),
        ORVfreeDeviceInfo(nullptr),
    };
    for (size_t i = 0; i < std::size(statuses); ++i) EXPECT_EQ(statuses[i], ORV_StatusInvalidParameter) << i;
}

TEST(HandleChecks, EmptySlotsAreRefusedNotCalled) {
    // Value initialisation leaves each slot and the event instance null, as if the handle had not
    // been opened. Such a handle gets ORV_StatusIllegalOperation, whereas one that has a close
    // slot gets ORV_StatusNotSupported in the next test.
    ORV_WrapperInst bare{};
    uint32_t word = 0;
    float value = 0;
    ORV_Frame *frame = nullptr;
    EXPECT_FALSE(ORVisRunning(&bare));
    EXPECT_FALSE(ORVisConnected(&bare));
    EXPECT_EQ(ORVsetFrameMode(&bare, 1), ORV_StatusIllegalOperation);
    EXPECT_EQ(ORVgetFrame(&bare, &frame, 1), ORV_StatusIllegalOperation);
    EXPECT_EQ(ORVreadRegister(&bare, 0, &word, nullptr), ORV_StatusIllegalOperation);
    // This parameter belongs to the interface and so needs its slot, unlike the test pattern
    // further down.
    EXPECT_EQ(ORVsetLibParam(&bare, ORV_LibParamKeepAliveMsgInterval, 1), ORV_StatusIllegalOperation);
    EXPECT_EQ(ORVgetLibParam(&bare, ORV_LibParamCrcControlEnabled, &value), ORV_StatusIllegalOperation);
    EXPECT_EQ(ORVstartGrabbing(&bare, nullptr), ORV_StatusIllegalOperation);
    EXPECT_EQ(ORVrestoreDefaultConfig(&bare), ORV_StatusIllegalOperation);
    // The handle's own parameters need no interface.
    EXPECT_EQ(ORVsetLibParam(&bare, ORV_LibParamTestPattern, 4), ORV_StatusOk);
    EXPECT_EQ(ORVgetLibParam(&bare, ORV_LibParamTestPattern, &value), ORV_StatusOk);
    EXPECT_EQ(value, 4.0f);
}

// An interface that offers only `close`: every other front-end answers
// NotSupported with the one event for empty slots, and calls nothing.
TEST(HandleChecks, SlotsAnInterfaceLeavesEmptyAnswerNotSupported) {
    Events::clear();
    ORV_WrapperInst handle{};
    // The handle is assembled by hand without ORVopen, so it needs its own event instance to make
    // the refusals visible. It is released at the end of the test, since ORVclose is not used
    // here.
    handle.infoEventInst = orvCreateInfoEventInst(&handle, nullptr, apitest::onEventEx, nullptr, 10);
    ASSERT_NE(handle.infoEventInst, nullptr);
    // The filled close slot is what sets this handle apart from the bare one above. A lambda
    // without captures converts to the plain function pointer the slot takes.
    handle.ops.close = [](ORV_WrapperInst *) -> ORV_Status { return ORV_StatusOk; };
    uint32_t word = 0, count = 1;
    float value = 0;
    ORV_Frame *frame = nullptr;
    ORV_DeviceInfo *info = nullptr;
    ORV_FlashUpdateConfig flash{};
    const ORV_Status statuses[] = {
        ORVgetDeviceInfo(&handle, &info),
        ORVsetFrameMode(&handle, 1),
        ORVgetFrame(&handle, &frame, 1),
        ORVflushFrameQueue(&handle),
        ORVsetIntegrationTime(&handle, 100),
        ORVgetIntegrationTime(&handle, &word),
        ORVsetFrameRate(&handle, 5),
        ORVgetFrameRate(&handle, &value),
        ORVsetModulationFrequency(&handle, 10000000),
        ORVgetModulationFrequency(&handle, &word),
        ORVsetGlobalOffset(&handle, 1),
        ORVgetGlobalOffset(&handle, &value),
        ORVreadRegister(&handle, 0, &word, &count),
        ORVwriteRegister(&handle, 0, &word, &count),
        ORVsetLibParam(&handle, ORV_LibParamKeepAliveMsgInterval, 1),
        ORVgetLibParam(&handle, ORV_LibParamCrcControlEnabled, &value),
        ORVsendReset(&handle),
        ORVstartGrabbing(&handle, nullptr),
        ORVflashUpdate(&handle, &flash, nullptr),
        ORVflashRead(&handle, &flash, nullptr),
        ORVwriteCurrentConfigToNvm(&handle),
        ORVrestoreDefaultConfig(&handle),
    };
    for (size_t i = 0; i < std::size(statuses); ++i) EXPECT_EQ(statuses[i], ORV_StatusNotSupported) << i;
    size_t notOffered = 0;
    // Counts matching texts instead of comparing the whole list, so other events do not disturb
    // the result. One refusal event is expected per call, 22 in all.
    for (const std::string &text : Events::texts()) notOffered += text == "Operation not supported by this interface";
    EXPECT_EQ(notOffered, std::size(statuses));
    EXPECT_FALSE(ORVisRunning(&handle));
    EXPECT_FALSE(ORVisConnected(&handle));
    orvFreeInfoEventInst(handle.infoEventInst);
}

// One row of the log test. The call runs twice, first at the threshold, where it must stay silent,
// and then one level above it, where exactly the listed texts must appear.
struct LogCase {
    const char *name;
    uint8_t threshold;
    std::function<void(ORV_WrapperInst *)> call;
    std::vector<std::string> logs; // above the threshold
    // One interface call per run is the normal case. A query the handle answers itself needs 0,
    // and starting a recording needs 8.
    size_t slotCalls = 2;           // interface calls of the two runs
};

TEST_F(OpenedHandle, CallAndResponseLogsAboveTheirThreshold) {
    // Lives as long as the table below, because the start entry captures it by reference.
    ORV_GrabbingConfig grab{const_cast<char *>("rec.moxstream")};
    fake(0).frameCounter = 77;
    // Setters and commands log above 6 and queries above 10, so polling a value does not flood a
    // log at level 7. Most queries add a response line with the value.
    const LogCase cases[] = {
        {"setFrameMode", 6, [](ORV_WrapperInst *h) { ORVsetFrameMode(h, 3); }, {"ORVsetFrameMode call:  frameMode 3"}},
        {"getFrame", 10,
         [](ORV_WrapperInst *h) {
             ORV_Frame *frame = nullptr;
             ASSERT_EQ(ORVgetFrame(h, &frame, 100), ORV_StatusOk);
             // Each run receives its own frame and has to release it.
             ORVfreeFrame(&frame);
         },
         {"ORVgetFrame call:  timeout 100", "ORVgetFrame response:  frameCounter 77"}},
        {"flushFrameQueue", 6, [](ORV_WrapperInst *h) { ORVflushFrameQueue(h); }, {"ORVflushFrameQueue call"}},
        {"setIntegrationTime", 6, [](ORV_WrapperInst *h) { ORVsetIntegrationTime(h, 1000); },
         {"ORVsetIntegrationTime call:  integrationTime 1000"}},
        {"getIntegrationTime", 10,
         [](ORV_WrapperInst *h) {
             uint32_t t;
             // The expected 1500 comes from the fake interface; it does not echo the 1000 sent by
             // the setter above.
             ORVgetIntegrationTime(h, &t);
         },
         {"ORVgetIntegrationTime call", "ORVgetIntegrationTime response:  integrationTime 1500"}},
        {"setFrameRate", 6, [](ORV_WrapperInst *h) { ORVsetFrameRate(h, 12.5f); },
         {"ORVsetFrameRate call:  frameRate 12.500000"}},
        {"getFrameRate", 10,
         [](ORV_WrapperInst *h) {
             float r;
             ORVgetFrameRate(h, &r);
         },
         {"ORVgetFrameRate call", "ORVgetFrameRate response:  frameRate 12.500000"}},
        {"setModulationFrequency", 6, [](ORV_WrapperInst *h) { ORVsetModulationFrequency(h, 20000000); },
         {"ORVsetModulationFrequency call:  modulationFrequency 20000000"}},
        {"getModulationFrequency", 10,
         [](ORV_WrapperInst *h) {
             uint32_t f;
             ORVgetModulationFrequency(h, &f);
         },
         {"ORVgetModulationFrequency call", "ORVgetModulationFrequency response:  modulationFrequency 20000000"}},
        {"setGlobalOffset", 6, [](ORV_WrapperInst *h) { ORVsetGlobalOffset(h, -0.25f); },
         {"ORVsetGlobalOffset call:  globalOffset -0.250000"}},
        {"getGlobalOffset", 10,
         [](ORV_WrapperInst *h) {
             float o;
             ORVgetGlobalOffset(h, &o);
         },
         {"ORVgetGlobalOffset call", "ORVgetGlobalOffset response:  globalOffset -0.250000"}},
        {"getDeviceInfo", 10,
         [](ORV_WrapperInst *h) {
             // This query logs its call but has no response line, as the expected list shows.
             ORV_DeviceInfo *info = nullptr;
             ASSERT_EQ(ORVgetDeviceInfo(h, &info), ORV_StatusOk);
             ORVfreeDeviceInfo(info);
         },
         {"ORVgetDeviceInfo call"}},
        {"setLibParam", 6, [](ORV_WrapperInst *h) { ORVsetLibParam(h, ORV_LibParamKeepAliveMsgInterval, 2.5f); },
         {"ORVsetLibParam call:  libParam 0  value 2.500000"}},
        {"getLibParam", 10,
         [](ORV_WrapperInst *h) {
             float v;
             // The handle answers this parameter itself. It is logged like the other queries, but
             // the interface is not called, hence the 0 in this row.
             ORVgetLibParam(h, ORV_LibParamTestPattern, &v);
         },
         {"ORVgetLibParam call:  libParam 6", "ORVgetLibParam response:  libParam 6  value 0.000000"},
         0},
        {"sendReset", 6, [](ORV_WrapperInst *h) { ORVsendReset(h); }, {"ORVsendReset call"}},
        {"writeCurrentConfigToNvm", 6, [](ORV_WrapperInst *h) { ORVwriteCurrentConfigToNvm(h); },
         {"ORVwriteCurrentConfigToNvm call"}},
        {"restoreDefaultConfig", 6, [](ORV_WrapperInst *h) { ORVrestoreDefaultConfig(h); },
         {"ORVrestoreDefaultConfig call"}},
        {"startGrabbing", 6, [&grab](ORV_WrapperInst *h) { ORVstartGrabbing(h, &grab); },
         {"ORVstartGrabbing call  filename rec.moxstream"},
         8}, // device information, the two lens records from flash, the start: twice
        {"stopGrabbing", 6, [](ORV_WrapperInst *h) { ORVstartGrabbing(h, nullptr); }, {"ORVstartGrabbing call"}, 2},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared once for both runs, so the count checked at the end covers the silent and the
        // logging one together.
        fake(0).calls.clear();
        Events::clear();
        setVerbosity(c.threshold);
        c.call(handle);
        EXPECT_TRUE(Events::all().empty()) << "no log at the threshold itself";
        // For a setter this means 6 and then 7, for a query 10 and then 11.
        setVerbosity(static_cast<uint8_t>(c.threshold + 1));
        c.call(handle);
        EXPECT_EQ(Events::texts(), c.logs);
        for (const apitest::Event &event : Events::all()) EXPECT_EQ(event.status, ORV_StatusInformation);
        // Guards against a slot call that slips inside the logging condition: it would then run
        // once instead of twice.
        EXPECT_EQ(fake(0).calls.size(), c.slotCalls) << "the slot runs whatever the verbosity";
    }
}

TEST_F(OpenedHandle, FailedQueryPassesItsStatusWithoutResponseLog) {
    // Level 11 turns on both the call and the response line of the queries, so a missing response
    // line is due to the failure and not to the level.
    setVerbosity(11);
    fake(0).slotStatus = ORV_StatusTimeOut;
    float rate = 0;
    EXPECT_EQ(ORVgetFrameRate(handle, &rate), ORV_StatusTimeOut);
    ORV_Frame *frame = nullptr;
    EXPECT_EQ(ORVgetFrame(handle, &frame, 5), ORV_StatusTimeOut);
    // A failed fetch leaves the frame pointer null, so there is nothing to free.
    EXPECT_EQ(frame, nullptr);
    float value = 0;
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamCrcControlEnabled, &value), ORV_StatusTimeOut);
    // Three call lines and no response: a value is logged only after the query succeeded.
    EXPECT_EQ(Events::texts(), (std::vector<std::string>{"ORVgetFrameRate call", "ORVgetFrame call:  timeout 5",
                                                         "ORVgetLibParam call:  libParam 1"}));
}

TEST_F(OpenedHandle, WriteRegisterLogShowsElevenWords) {
    setVerbosity(7);
    uint32_t words[15];
    // Each word equals its index, so the log shows directly which words were printed.
    for (uint32_t i = 0; i < 15; ++i) words[i] = i;
    struct Case {
        uint32_t count; // 0: no count given (one word)
        const char *log;
    };
    // Eleven words are the limit: with 15 the list ends at 0xa followed by dots, while
    // registerCount still says 15. With exactly 11 there are no dots.
    const Case cases[] = {
        {15, "ORVwriteRegister call:  address 0x0010  data 0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xa ..."
             "  registerCount 15"},
        {11, "ORVwriteRegister call:  address 0x0010  data 0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xa"
             "  registerCount 11"},
        {0, "ORVwriteRegister call:  address 0x0010  data 0x0"},
    };
    for (const Case &c : cases) {
        Events::clear();
        uint32_t count = c.count;
        // Without a count pointer one word is written, and the log leaves out the registerCount
        // entry.
        EXPECT_EQ(ORVwriteRegister(handle, 0x10, words, c.count ? &count : nullptr), ORV_StatusOk);
        EXPECT_EQ(Events::texts(), std::vector<std::string>{c.log});
    }
}

TEST_F(OpenedHandle, ReadRegisterLogs) {
    setVerbosity(11);
    uint32_t words[4] = {};
    uint32_t count = 3;
    ASSERT_EQ(ORVreadRegister(handle, 0x20, words, &count), ORV_StatusOk);
    ASSERT_EQ(ORVreadRegister(handle, 0x1234, words, nullptr), ORV_StatusOk);
    // Set again before each use, because the call can change it: the count is also where the
    // interface reports how many words it read.
    count = 2;
    // No buffer for the data: the call is still passed on, and the response line leaves out the
    // data entry.
    ASSERT_EQ(ORVreadRegister(handle, 0x21, nullptr, &count), ORV_StatusOk);
    EXPECT_EQ(Events::texts(), (std::vector<std::string>{
                                   "ORVreadRegister call:      address 0x0020  registerCount 3",
                                   "ORVreadRegister response:  address 0x0020  data 0xa0, 0xa1, 0xa2  registerCount 3",
                                   "ORVreadRegister call:      address 0x1234",
                                   "ORVreadRegister response:  address 0x1234  data 0xa0",
                                   "ORVreadRegister call:      address 0x0021  registerCount 2",
                                   "ORVreadRegister response:  address 0x0021  registerCount 2",
                               }));

    // An interface that reports more words than were asked for: the log reads
    // no further than the caller's array.
    Events::clear();
    // The interface claims 20 words although two were asked for. The log prints the reported 20
    // but shows only two words; following the claim would read beyond the four elements of the
    // array.
    fake(0).registersRead = 20;
    count = 2;
    ASSERT_EQ(ORVreadRegister(handle, 0x22, words, &count), ORV_StatusOk);
    EXPECT_EQ(Events::texts().at(1), "ORVreadRegister response:  address 0x0022  data 0xa0, 0xa1  registerCount 20");
}

TEST_F(OpenedHandle, HandleOwnLibraryParameters) {
    // The float loses its fraction, so 3.7 becomes 3.
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, 3.7f), ORV_StatusOk);
    EXPECT_EQ(handle->infoEventInst->verbosity, 3);
    EXPECT_EQ(libParam(ORV_LibParamInfoEventVerbosity), 3.0f);
    // Negative values end at 0. Converting -2 straight to an unsigned byte could give a high level
    // instead, and with it a flood of events.
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamInfoEventVerbosity, -2.0f), ORV_StatusOk);
    EXPECT_EQ(handle->infoEventInst->verbosity, 0);

    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamTestPattern, 5.9f), ORV_StatusOk);
    EXPECT_EQ(handle->testPattern, 5);
    EXPECT_EQ(libParam(ORV_LibParamTestPattern), 5.0f);

    // Set by hand, since no frames arrive here.
    handle->framesReceived = 7;
    EXPECT_EQ(libParam(ORV_LibParamFramesReceived), 7.0f);
    // Reading the counter also resets it: the first query gives 7, the second 0. Two readers of
    // one handle would therefore take counts from each other.
    EXPECT_EQ(libParam(ORV_LibParamFramesReceived), 0.0f);

    EXPECT_TRUE(fake(0).calls.empty()) << "none of these reaches the interface";
}

TEST_F(OpenedHandle, SwitchesNeedTheStateOfTheirInterface) {
    // Without JPEG or undistortion state (as on a serial or K40 handle).
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamJpgDecodeEnabled, 1), ORV_StatusRuntimeError);
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamUndistortEnabled, 1), ORV_StatusRuntimeError);
    EXPECT_EQ(libParam(ORV_LibParamJpgDecodeEnabled), 0.0f);
    EXPECT_EQ(libParam(ORV_LibParamUndistortEnabled), 0.0f);

    uint8_t jpg = 0;
    ORV_UndistortInst undistort;
    // Both point at locals of this test; TearDown resets them before the handle is closed.
    handle->jpgInst = &jpg;
    handle->undistortInst = &undistort;
    // Any value other than 0 switches on. Cutting 0.5 to an integer first would give 0 and leave
    // the decoder off, and -3 further down counts as on as well.
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamJpgDecodeEnabled, 0.5f), ORV_StatusOk);
    EXPECT_EQ(jpg, 1);
    EXPECT_EQ(libParam(ORV_LibParamJpgDecodeEnabled), 1.0f);
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamUndistortEnabled, 0), ORV_StatusOk);
    EXPECT_EQ(undistort.enabled, 0);
    EXPECT_EQ(libParam(ORV_LibParamUndistortEnabled), 0.0f);
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamUndistortEnabled, -3), ORV_StatusOk);
    EXPECT_EQ(undistort.enabled, 1);
}

TEST_F(OpenedHandle, OtherLibraryParametersGoToTheInterface) {
    fake(0).libParamValue = 42.0f;
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 2), ORV_StatusOk);
    EXPECT_EQ(libParam(ORV_LibParamStreamPos), 42.0f);
    // Changed only now, so the first two calls succeed and the third shows that the interface's
    // refusal reaches the caller.
    fake(0).slotStatus = ORV_StatusNotSupported;
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamPauseCaptureThread, 1), ORV_StatusNotSupported);
    // The number is the parameter as the interface received it, so this also proves that it is
    // passed on unchanged.
    EXPECT_EQ(fake(0).calls, (std::vector<std::string>{"setLibParam 0", "getLibParam 4", "setLibParam 7"}));
    // The fake still answers ORV_StatusNotSupported at this point, so the other status shows that
    // the null pointer is refused before the interface is asked.
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamStreamPos, nullptr), ORV_StatusInvalidParameter);
}

// The measured rate depends on the time since the last frame; repeat the
// query (a bounded number of times) when the test thread was held up.
float measuredRate(ORV_WrapperInst *handle, uint32_t idleMs, uint32_t toleranceMs) {
    float value = -1.0f;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint32_t before = ORVgetTickCount();
        // Fakes the idle time by moving the last frame into the past, so no test has to sleep.
        handle->lastFrameTickCount = before - idleMs;
        EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamMeasuredFrameRate, &value), ORV_StatusOk);
        // The result is accepted only if the query finished within the tolerance. After 20 slow
        // attempts the last value is returned all the same, and the caller's comparison decides.
        if (ORVgetTickCount() - before <= toleranceMs) break;
    }
    return value;
}

void enqueueDeltas(ORV_WrapperInst *handle, std::initializer_list<uintptr_t> deltas) {
    // The differences are microseconds, stored as the pointer value itself. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    for (uintptr_t delta : deltas)
        ASSERT_EQ(OVQenqueue(handle->frameTimeDeltas, reinterpret_cast<void *>(delta), nullptr), ORV_StatusOk);
}

TEST_F(OpenedHandle, MeasuredFrameRate) {
    // The queue is still empty, so the rate is 0 even though the last frame was placed at the
    // present moment.
    EXPECT_EQ(measuredRate(handle, 0, 100), 0.0f) << "no frame yet";

    enqueueDeltas(handle, {40000, 40000, 40000, 40000, 40000, 40000, 40000});
    // The mean of 40000 microseconds gives 1000000 / 40000 = 25 frames per second.
    EXPECT_FLOAT_EQ(measuredRate(handle, 0, 100), 25.0f);
    // No frame for a second: the idle time sets the rate.
    EXPECT_FLOAT_EQ(measuredRate(handle, 990, 5), 1.0f);
}

TEST_F(OpenedHandle, MeasuredFrameRateAveragesFromTheOldest) {
    // The sum exceeds 1000 microseconds after the first difference, but at
    // least five are averaged; the newer, shorter ones are not.
    enqueueDeltas(handle, {40000, 40000, 40000, 40000, 40000, 10000, 10000, 10000, 10000, 10000});
    // The five oldest add up to 200000, a mean of 40000 and a rate of 25. Averaging all ten would
    // give 25000 and a rate of 40.
    EXPECT_FLOAT_EQ(measuredRate(handle, 0, 100), 25.0f);

    OVQclear(handle->frameTimeDeltas, nullptr);
    // Fewer than five: all of them.
    enqueueDeltas(handle, {30000, 50000});
    // The mean of 30000 and 50000 is 40000, hence 25 again.
    EXPECT_FLOAT_EQ(measuredRate(handle, 0, 100), 25.0f);
    // Truncated to one decimal: 10000000 / 30000 = 333.3.. -> 33.3
    OVQclear(handle->frameTimeDeltas, nullptr);
    enqueueDeltas(handle, {30000, 30000, 30000, 30000, 30000});
    EXPECT_FLOAT_EQ(measuredRate(handle, 0, 100), 33.3f);
}

TEST_F(OpenedHandle, StartGrabbingWithDeviceInformation) {
    ORV_GrabbingConfig grab{const_cast<char *>("rec.moxstream")};
    // Makes the start slot fail. The device information has its own status in the fake and is
    // still delivered, as the serial number below shows.
    fake(0).slotStatus = ORV_StatusNotConnected;
    EXPECT_EQ(ORVstartGrabbing(handle, &grab), ORV_StatusNotConnected) << "the slot's status comes back";
    // Has to stop the test on null, because the last check reads through this pointer.
    ASSERT_NE(fake(0).deviceInfoAtGrab, nullptr);
    EXPECT_EQ(fake(0).libNameVerAtGrab, "VelmarixLib v2.5.0");
    EXPECT_EQ(fake(0).deviceInfoAtGrab->serialNumber, 4711u);
}

TEST_F(OpenedHandle, StartGrabbingWhenDeviceInformationFails) {
    // A device that does not answer the information query must not prevent a recording. The start
    // still runs and receives a structure full of zeros, not a null pointer.
    fake(0).deviceInfoStatus = ORV_StatusTimeOut;
    ORV_GrabbingConfig grab{const_cast<char *>("rec.moxstream")};
    EXPECT_EQ(ORVstartGrabbing(handle, &grab), ORV_StatusOk);
    ASSERT_NE(fake(0).deviceInfoAtGrab, nullptr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(fake(0).deviceInfoAtGrab);
    for (size_t i = 0; i < sizeof(ORV_DeviceInfo); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    // After the failed query the start follows directly. The two lens records that a normal start
    // reads from flash are not requested.
    EXPECT_EQ(fake(0).calls, (std::vector<std::string>{"getDeviceInfo", "startGrabbing"}));
}

// Stopping a recording must not wait for a device that stopped answering:
// the device information is only read to start one.
TEST_F(OpenedHandle, StopGrabbingDoesNotAskTheDevice) {
    fake(0).calls.clear();
    EXPECT_EQ(ORVstartGrabbing(handle, nullptr), ORV_StatusOk);
    // Exactly one interface call, compared with four for a normal start.
    EXPECT_EQ(fake(0).calls, (std::vector<std::string>{"startGrabbing"}));
}

TEST(DeviceInfo, FreeReleasesEveryField) {
    // calloc leaves the fields not set below null. The structure and its fields come from the C
    // allocator because ORVfreeDeviceInfo releases them all; a string literal or memory from new
    // must not be put here.
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    info->productOrderNumber = strdup("731-4050");
    info->deviceMacAddr = static_cast<uint8_t *>(std::malloc(6));
    info->deviceIpAddr = static_cast<uint8_t *>(std::malloc(4));
    info->subnetMask = static_cast<uint8_t *>(std::malloc(4));
    info->gatewayIpAddr = static_cast<uint8_t *>(std::malloc(4));
    info->udpDataIpAddr = static_cast<uint8_t *>(std::malloc(4));
    // Releases the structure itself too, so info must not be used after this call.
    EXPECT_EQ(ORVfreeDeviceInfo(info), ORV_StatusOk); // leaks show under the address sanitizer
}

} // namespace
