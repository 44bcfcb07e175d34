// K40 frames through the interface: polling and the capture thread, frame
// modes and the registers they write, channels, test pattern, phase output,
// pause, and a close while frame reads stall.
#include "k40_handle_fixture.h"

#include "k40/device_table.h"
#include "k40/k40_interface.h"
#include "recording/recording.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using k40test::K40Handle;

namespace {

std::vector<ORV_ChannelId> channelIds(const ORV_Frame *f) {
    std::vector<ORV_ChannelId> ids;
    for (unsigned i = 0; i < f->channelsLen; ++i) ids.push_back(f->channels[i]->id);
    return ids;
}

const ORV_Channel *channel(const ORV_Frame *f, ORV_ChannelId id) {
    for (unsigned i = 0; i < f->channelsLen; ++i)
        if (f->channels[i]->id == id) return f->channels[i];
    return nullptr;
}

// Frames counted by the frame callback.
std::atomic<int> callbackFrames{0};
std::mutex callbackMutex;
std::condition_variable callbackCv;
void onFrame(ORV_Frame *) {
    ++callbackFrames;
    callbackCv.notify_all();
}
bool waitFrames(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(callbackMutex);
    return callbackCv.wait_for(lock, limit, [&] { return callbackFrames.load() >= n; });
}

} // namespace

TEST_F(K40Handle, PolledFrameCarriesTheChannelsOfTheCurrentConfiguration) {
    addCamera(1, 1000);
    ASSERT_EQ(open(config()), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(channelIds(frame),
              (std::vector<ORV_ChannelId>{ORV_ChannelIdDistance, ORV_ChannelIdAmplitude, ORV_ChannelIdFlags}));
    const ORV_Channel *d = channel(frame, ORV_ChannelIdDistance);
    EXPECT_EQ(d->xRes, 160);
    EXPECT_EQ(d->yRes, 120);
    EXPECT_EQ(d->dataFormat, ORV_DataFormatFloat32);
    EXPECT_EQ(d->unit, ORV_UnitMeter);
    EXPECT_EQ(d->dataLen, 76800u);
    EXPECT_EQ(d->modulationFrequency, 20000000u);
    EXPECT_EQ(channel(frame, ORV_ChannelIdFlags)->dataFormat, ORV_DataFormatUInt32);
    EXPECT_EQ(frame->firmwareVersionMajor, 2);
    EXPECT_EQ(frame->firmwareVersionMinor, 1);
    EXPECT_EQ(frame->firmwareVersionPatch, 3);
    EXPECT_FLOAT_EQ(frame->temperature1, 42.5f);
    EXPECT_FLOAT_EQ(frame->temperature2, 38.0f);
    EXPECT_FLOAT_EQ(frame->temperature3, -3.5f); // 13-bit two's complement
    ORV_Frame *second = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &second, 1000), ORV_StatusOk);
    EXPECT_NE(second->frameCounter, frame->frameCounter);
    ORVfreeFrame(&frame);
    ORVfreeFrame(&second);

    // A capture thread does not run: the queue operations are refused.
    EXPECT_EQ(ORVflushFrameQueue(handle_), ORV_StatusIllegalOperation);
}

TEST_F(K40Handle, OlderFirmwareFramesReportVersionOne) {
    addCamera(1, 1000, k40test::kOlderFirmware);
    ASSERT_EQ(open(config()), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
    EXPECT_EQ(frame->firmwareVersionMajor, 1);
    EXPECT_EQ(frame->firmwareVersionMinor, 0);
    EXPECT_EQ(frame->firmwareVersionPatch, 0);
    EXPECT_EQ(frame->timeStamp % 1000, 0u);
    ORVfreeFrame(&frame);
}

TEST_F(K40Handle, PollingGivesUpAfterOneAttemptWithTimeoutZero) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    k40sim_set_frame_status(cam, 1);
    const long before = k40sim_out_transfers(cam);
    ORV_Frame *frame = nullptr;
    EXPECT_EQ(ORVgetFrame(handle_, &frame, 0), ORV_StatusTimeOut);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(k40sim_out_transfers(cam) - before, 1);
    EXPECT_TRUE(sawEvent("ORVgetFrameInstant: Error getting frame"));
}

struct ModeCase {
    ORV_FrameMode mode;
    uint32_t r132, r133;
    std::vector<ORV_ChannelId> channels;
};

TEST_F(K40Handle, FrameModesWriteTheirRegistersAndBuildTheirChannels) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    const ModeCase cases[] = {
        {ORV_FrameModeXYZAmp, 0x123, 4, {ORV_ChannelIdX, ORV_ChannelIdY, ORV_ChannelIdZ, ORV_ChannelIdAmplitude}},
        {ORV_FrameModeIntensities, 0x10123, 1, {ORV_ChannelIdIntensities}},
        {ORV_FrameModeRawPhases,
         0x123,
         4,
         {ORV_ChannelIdPhase0, ORV_ChannelIdPhase90, ORV_ChannelIdPhase180, ORV_ChannelIdPhase270}},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.mode);
        const uint32_t before = reg(cam, 15);
        k40sim_set_register(cam, 132, 0);
        ASSERT_EQ(ORVsetFrameMode(handle_, c.mode), ORV_StatusOk);
        EXPECT_EQ(reg(cam, 132), c.r132);
        EXPECT_EQ(reg(cam, 133), c.r133);
        EXPECT_EQ(reg(cam, 15) & 0x1E00, 0x1E00u);
        if (c.mode == ORV_FrameModeIntensities) {
            EXPECT_EQ(reg(cam, 15), (before & 0xFF9FFE3F) | 0x20 | 0x1E00);
        }
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
        EXPECT_EQ(channelIds(frame), c.channels);
        ORVfreeFrame(&frame);
    }
    // An unknown mode is refused and writes nothing; CurrentConfig writes
    // nothing either but reads the frame size again.
    events().clear();
    k40sim_set_register(cam, 132, 77);
    EXPECT_EQ(ORVsetFrameMode(handle_, ORV_FrameModeXAmp), ORV_StatusNotSupported);
    EXPECT_TRUE(sawEvent("ORVsetFrameMode: frameMode not supported  (2)"));
    EXPECT_EQ(ORVsetFrameMode(handle_, ORV_FrameModeCurrentConfig), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 132), 77u);
}

TEST_F(K40Handle, AmplitudeOnlyFrameInDistAmpModeCarriesTheAmplitude) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    const uint32_t amp = 2;
    k40sim_set_subimages(cam, &amp, 1);
    ASSERT_EQ(ORVsetFrameMode(handle_, ORV_FrameModeCurrentConfig), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
    EXPECT_EQ(channelIds(frame), std::vector<ORV_ChannelId>{ORV_ChannelIdAmplitude});
    ORVfreeFrame(&frame);
}

TEST_F(K40Handle, TestPatternAndPhaseOutput) {
    addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(handle_, ORV_LibParamTestPattern, 1), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
    const auto *d = reinterpret_cast<const float *>(channel(frame, ORV_ChannelIdDistance)->data);
    const auto *a = reinterpret_cast<const float *>(channel(frame, ORV_ChannelIdAmplitude)->data);
    for (int k : {0, 1, 159, 160, 9999, 19199}) {
        EXPECT_NEAR(d[k], k * 0.001, 1e-5) << k;
        EXPECT_FLOAT_EQ(a[k], float(k)) << k;
    }
    EXPECT_EQ(channel(frame, ORV_ChannelIdDistance)->modulationFrequency, 2287269u);
    ORVfreeFrame(&frame);

    ASSERT_EQ(ORVsetLibParam(handle_, ORV_LibParamOutputPhase, 1), ORV_StatusOk);
    float v = 0;
    ASSERT_EQ(ORVgetLibParam(handle_, ORV_LibParamOutputPhase, &v), ORV_StatusOk);
    EXPECT_EQ(v, 1.0f);
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
    const ORV_Channel *p = channel(frame, ORV_ChannelIdPhase);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(channel(frame, ORV_ChannelIdDistance), nullptr);
    EXPECT_EQ(p->unit, ORV_UnitUnitLess);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float *>(p->data)[1234], 1234.0f);
    ORVfreeFrame(&frame);
}

TEST_F(K40Handle, CaptureThreadFeedsTheQueueAndPauses) {
    addCamera();
    ORV_Config cfg = config();
    cfg.frameQueueLength = 4;
    cfg.frameQueueMode = ORV_QueueModeDropOldest;
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    EXPECT_TRUE(sawEvent("ORVopen K40: Starting capture thread. Polling ORVgetFrame()"));
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 2000), ORV_StatusOk);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->channelsLen, 3);
    ORVfreeFrame(&frame);

    ASSERT_EQ(ORVsetLibParam(handle_, ORV_LibParamPauseCaptureThread, 1), ORV_StatusOk);
    // The queue and a frame in progress drain; then nothing more comes.
    ASSERT_EQ(ORVflushFrameQueue(handle_), ORV_StatusOk);
    int drained = 0;
    for (ORV_Frame *late = nullptr; drained < 8 && ORVgetFrame(handle_, &late, 300) == ORV_StatusOk; ++drained)
        ORVfreeFrame(&late);
    EXPECT_LE(drained, 1);
    EXPECT_EQ(ORVgetFrame(handle_, &frame, 600), ORV_StatusTimeOut);
    ASSERT_EQ(ORVsetLibParam(handle_, ORV_LibParamPauseCaptureThread, 0), ORV_StatusOk);
    EXPECT_EQ(ORVgetFrame(handle_, &frame, 2000), ORV_StatusOk);
    if (frame) ORVfreeFrame(&frame);
}

TEST_F(K40Handle, FrameCallbackWithoutQueueRefusesPolling) {
    addCamera();
    callbackFrames = 0;
    ORV_Config cfg = config();
    cfg.frameArrived = onFrame;
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    EXPECT_TRUE(waitFrames(3, std::chrono::seconds(5)));
    ORV_Frame *frame = nullptr;
    EXPECT_EQ(ORVgetFrame(handle_, &frame, 0), ORV_StatusIllegalOperation);
}

// While every frame read stalls, the capture thread sits in a read that ends
// only after the driver's time-out; the close waits for it and no longer.
TEST_F(K40Handle, CloseDuringAStalledFrameReadIsBounded) {
    const int cam = addCamera();
    callbackFrames = 0;
    ORV_Config cfg = config();
    cfg.frameArrived = onFrame;
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    ASSERT_TRUE(waitFrames(1, std::chrono::seconds(5)));
    k40sim_set_zero_reads(cam, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let a read start
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(close(), ORV_StatusOk);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_EQ(usedSlots(), 0);
    EXPECT_EQ(k40sim_open_handles(cam), 0);
}

TEST_F(K40Handle, RecordingThroughTheGrabber) {
    addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    const std::string path = ::testing::TempDir() + "velmarix_k40_rec.moxstream";
    ORV_GrabbingConfig g{};
    g.filename = const_cast<char *>(path.c_str());
    ASSERT_EQ(ORVstartGrabbing(handle_, &g), ORV_StatusOk);
    ORV_GrabInst *grab = orv::k40::instOf(handle_)->grabInst.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!orv::recorderIsRunning(grab) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(orv::recorderIsRunning(grab));
    for (int i = 0; i < 3; ++i) {
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(handle_, &frame, 1000), ORV_StatusOk);
        ORVfreeFrame(&frame);
    }
    ASSERT_EQ(ORVstartGrabbing(handle_, nullptr), ORV_StatusOk);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_GT(std::ftell(f), 3 * 76800);
    std::fclose(f);
    std::remove(path.c_str());
}

// A frame mode change while the capture thread runs: no frame of the old
// size is read with the new mode, and frames of the new mode follow.
TEST_F(K40Handle, FrameModeChangeWhileCapturing) {
    addCamera();
    ORV_Config cfg = config();
    cfg.frameQueueLength = 2;
    cfg.frameQueueMode = ORV_QueueModeDropOldest;
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 2000), ORV_StatusOk);
    ORVfreeFrame(&frame);
    ASSERT_EQ(ORVsetFrameMode(handle_, ORV_FrameModeIntensities), ORV_StatusOk);
    float paused = 1;
    ASSERT_EQ(ORVgetLibParam(handle_, ORV_LibParamPauseCaptureThread, &paused), ORV_StatusOk);
    EXPECT_EQ(paused, 0.0f); // restored after the change
    ASSERT_EQ(ORVflushFrameQueue(handle_), ORV_StatusOk);
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 2000), ORV_StatusOk);
    EXPECT_EQ(channelIds(frame), std::vector<ORV_ChannelId>{ORV_ChannelIdIntensities});
    ORVfreeFrame(&frame);
    EXPECT_FALSE(sawEvent("ORVgetFrameInstant: Error getting frame"));
}

// A channel that cannot be computed is reported with a failure status (not
// Ok), and the frame still comes with the channels that could be built.
TEST_F(K40Handle, ChannelsThatCannotBeComputedAreReportedAsFailures) {
    struct Case {
        ORV_FrameMode mode;
        std::vector<uint32_t> types;
        bool noModulationFrequency; // distances then have no scale
        const char *event;
        std::vector<ORV_ChannelId> built;
    };
    const Case cases[] = {
        {ORV_FrameModeCurrentConfig, {1, 2}, true, "ORVgetFrameInstant: Error creating frame (dist)",
         {ORV_ChannelIdAmplitude}},
        {ORV_FrameModeXYZAmp, {1, 2}, true, "ORVgetFrameInstant: Error creating frame (XYZ)", {ORV_ChannelIdAmplitude}},
        // Phase i is read from sub-image i, which here is the distance.
        {ORV_FrameModeCurrentConfig, {1, 5}, false, "ORVgetFrameInstant: Error creating frame (raw)",
         {ORV_ChannelIdDistance, ORV_ChannelIdPhase90}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        const int cam = addCamera();
        k40sim_set_subimages(cam, c.types.data(), int(c.types.size()));
        ORV_Config cfg = config();
        cfg.frameMode = c.mode;
        ASSERT_EQ(open(cfg), ORV_StatusOk);
        if (c.noModulationFrequency) k40sim_set_register(cam, 130, 0);
        events().clear();
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(handle_, &frame, 2000), ORV_StatusOk);
        EXPECT_EQ(channelIds(frame), c.built);
        ORVfreeFrame(&frame);
        bool seen = false;
        for (const auto &e : events().all()) {
            if (e.text.rfind(c.event, 0) != 0) continue;
            seen = true;
            EXPECT_EQ(e.status, ORV_StatusRuntimeError) << e.text;
        }
        EXPECT_TRUE(seen) << events().dump();
        close();
        k40sim_remove_camera(cam);
    }
}

namespace {

// Events whose text starts with `prefix`, and how many events there were.
size_t eventsStartingWith(const std::string &prefix) { return testsupport::EventCapture::global().countPrefix(prefix); }

} // namespace

// A camera that vanishes while the capture thread reads from it: the thread
// backs off instead of retrying every millisecond, reports the loss once,
// isConnected says false meanwhile, and when the same camera (serial number)
// is plugged in again frames flow on the same handle and the return is
// reported once. Another camera plugged in meanwhile is not taken for it.
TEST_F(K40Handle, LostCameraIsReportedOnceAndComesBackOnTheSameHandle) {
    const int cam = addCamera(1, 4711);
    callbackFrames = 0;
    ORV_Config cfg = config();
    cfg.frameArrived = onFrame;
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    ASSERT_TRUE(waitFrames(2, std::chrono::seconds(5)));
    EXPECT_TRUE(ORVisConnected(handle_));

    k40sim_remove_camera(cam);
    ASSERT_TRUE(events().waitFor("captureThread: K40 lost", std::chrono::seconds(5))) << events().dump();
    EXPECT_FALSE(ORVisConnected(handle_));
    // While it is away, the thread does not flood: over the next second (or
    // until 40 events arrive, which would be a flood) only a few events come.
    const size_t before = events().all().size();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1) && events().all().size() < before + 40)
        events().waitFor("\x01never", std::chrono::milliseconds(100));
    EXPECT_LT(events().all().size() - before, 8u) << events().dump();

    const int stranger = addCamera(1, 99);
    const int framesBefore = callbackFrames.load();
    const int back = addCamera(1, 4711);
    ASSERT_TRUE(events().waitFor("captureThread: K40 back", std::chrono::seconds(10))) << events().dump();
    EXPECT_TRUE(waitFrames(framesBefore + 2, std::chrono::seconds(5)));
    EXPECT_TRUE(ORVisConnected(handle_));
    EXPECT_EQ(k40sim_is_claimed(back), 1);
    EXPECT_EQ(k40sim_is_claimed(stranger), 0);
    EXPECT_EQ(eventsStartingWith("captureThread: K40 lost"), 1u);
    EXPECT_EQ(eventsStartingWith("captureThread: K40 back"), 1u);
    EXPECT_EQ(close(), ORV_StatusOk);
    EXPECT_EQ(usedSlots(), 0);
}

// A camera that refuses every frame read is still there: reads are retried
// with a back-off, not every millisecond.
TEST_F(K40Handle, RefusedFrameReadsBackOff) {
    const int cam = addCamera();
    callbackFrames = 0;
    ORV_Config cfg = config();
    cfg.frameArrived = onFrame;
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    ASSERT_TRUE(waitFrames(1, std::chrono::seconds(5)));
    k40sim_set_frame_status(cam, 3);
    ASSERT_TRUE(events().waitFor("ORVgetFrameInstant: Error getting frame", std::chrono::seconds(5)));
    const size_t before = eventsStartingWith("ORVgetFrameInstant: Error getting frame");
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1) &&
           eventsStartingWith("ORVgetFrameInstant: Error getting frame") < before + 40)
        events().waitFor("\x01never", std::chrono::milliseconds(100));
    EXPECT_LT(eventsStartingWith("ORVgetFrameInstant: Error getting frame") - before, 8u);
    EXPECT_TRUE(ORVisConnected(handle_));
    EXPECT_FALSE(sawEvent("captureThread: K40 lost"));
    k40sim_set_frame_status(cam, 0);
    const int n = callbackFrames.load();
    EXPECT_TRUE(waitFrames(n + 1, std::chrono::seconds(5)));
}
