// The USB bulk interface against bulk cameras on the simulated USB bus
// (libvelmarix_sim_usb, linked ahead of the system libusb): opening, control
// exchanges over the bulk endpoints, keep-alive, frames, and threads that
// stay idle when there is nothing to do.
#include <velmarix/velmarix.h>

#include "event_capture.h"
#include "k40sim.h"
#include "lens/lens_records.h"
#include "registration_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDeviceType = 0x5A79;
constexpr uint32_t kSerial = 4242;

// Events of every handle; they arrive on the library's threads too.
testsupport::EventCapture &events = testsupport::EventCapture::global();

void onEvent(void *handle, ORV_Status status, const char *text) { events.record(handle, status, text); }

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

ORV_Config queueConfig() {
    ORV_Config c;
    ORVinitConfig(&c);
    c.infoEventEx = onEvent;
    c.verbosity = 10;
    c.frameQueueLength = 4;
    c.frameQueueMode = ORV_QueueModeDropOldest;
    return c;
}

class UsbBulk : public ::testing::Test {
protected:
    void SetUp() override {
        k40sim_remove_all();
        events.clear();
    }
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        }
        k40sim_remove_all();
    }

    // Adds a camera (frames paused unless fps is given) and opens it.
    void open(uint16_t fps = 0) {
        camera = bulksim_add_camera(kDeviceType, kSerial);
        ASSERT_GT(camera, 0);
        bulksim_set_register(camera, 10, fps);
        bulksim_require_guard(camera, 0x4A5C);
        ORV_Config c = queueConfig();
        ASSERT_EQ(ORVUSBopenHandle(&c, &handle), ORV_StatusOk);
        ASSERT_NE(handle, nullptr);
    }

    uint16_t simRegister(unsigned address) {
        uint16_t v = 0;
        EXPECT_EQ(bulksim_get_register(camera, address, &v), 0);
        return v;
    }

    int camera = -1;
    ORV_WrapperInst *handle = nullptr;
};

TEST_F(UsbBulk, OpenWithoutDeviceFindsNothingAndLeavesNothingOpen) {
    // A K40 shares the vendor id but is another product: it is not taken.
    const int k40 = k40sim_add_camera(1, 1000, 0x01032016);
    ORV_Config c = queueConfig();
    ORV_WrapperInst *h = reinterpret_cast<ORV_WrapperInst *>(&c);
    EXPECT_EQ(ORVUSBopenHandle(&c, &h), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(events.contains("ORVopen usb: No valid usb device found"));
    EXPECT_EQ(k40sim_open_handles(k40), 0);

    // Neither callbacks nor a queue: refused before any device is touched.
    ORV_Config bare;
    ORVinitConfig(&bare);
    bare.infoEventEx = onEvent;
    EXPECT_EQ(ORVUSBopenHandle(&bare, &h), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVUSBopenHandle(nullptr, &h), ORV_StatusInvalidParameter);
}

TEST_F(UsbBulk, OpenClaimsAndResetsTheDeviceAndCloseReleasesIt) {
    open();
    EXPECT_EQ(k40sim_is_claimed(camera), 1);
    EXPECT_EQ(k40sim_usb_resets(camera), 1);
    EXPECT_EQ(k40sim_open_handles(camera), 1);
    EXPECT_TRUE(ORVisRunning(handle));
    EXPECT_TRUE(ORVisConnected(handle));
    // A second client finds the only device claimed.
    ORV_Config c = queueConfig();
    ORV_WrapperInst *second = nullptr;
    EXPECT_EQ(ORVUSBopenHandle(&c, &second), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    handle = nullptr;
    EXPECT_EQ(k40sim_open_handles(camera), 0);
    EXPECT_EQ(k40sim_is_claimed(camera), 0);
}

TEST_F(UsbBulk, FailedResetFailsTheOpenAndClosesTheDevice) {
    camera = bulksim_add_camera(kDeviceType, kSerial);
    k40sim_set_reset_fails(camera, 1);
    ORV_Config c = queueConfig();
    EXPECT_EQ(ORVUSBopenHandle(&c, &handle), ORV_StatusRuntimeError);
    EXPECT_TRUE(events.contains("ORVopen usb: usb_reset failed"));
    EXPECT_EQ(k40sim_open_handles(camera), 0);
}

TEST_F(UsbBulk, RegisterWriteSendsHeaderAndValuesAsTwoTransfers) {
    open();
    const long before = bulksim_out_transfers(camera);
    uint32_t values[3] = {0x1111, 0x2222, 0x3333};
    uint32_t count = 3;
    ASSERT_EQ(ORVwriteRegister(handle, 0x100, values, &count), ORV_StatusOk);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(bulksim_out_transfers(camera), before + 2);
    EXPECT_EQ(bulksim_out_transfer_size(camera, before), 64);
    EXPECT_EQ(bulksim_out_transfer_size(camera, before + 1), 6);
    EXPECT_EQ(simRegister(0x101), 0x2222);

    // A read is one 64-byte request; the values come back big-endian.
    uint32_t read[3] = {};
    count = 3;
    ASSERT_EQ(ORVreadRegister(handle, 0x100, read, &count), ORV_StatusOk);
    EXPECT_EQ(bulksim_out_transfer_size(camera, before + 2), 64);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(read[0], 0x1111u);
    EXPECT_EQ(read[2], 0x3333u);
}

TEST_F(UsbBulk, RegisterRangesAndDeviceRefusals) {
    open();
    struct Case {
        bool write;
        uint32_t address;
        uint32_t count;
        ORV_Status status;
        const char *text;
    };
    const Case cases[] = {
        {false, 0xFFFF, 2, ORV_StatusInvalidParameter, "ORVreadRegister: Address overflow"},
        {false, 0x10000, 1, ORV_StatusInvalidParameter, "ORVreadRegister: Address overflow"},
        {false, 5, 0, ORV_StatusInvalidParameter, "ORVreadRegister: Length is 0"},
        {true, 0xFFFF, 2, ORV_StatusInvalidParameter, "ORVwriteRegister: Address overflow"},
        {true, 5, 0, ORV_StatusInvalidParameter, "ORVwriteRegister: Length is 0"},
        // The device refuses: a read-only register, a write-only one.
        {true, 6, 1, ORV_StatusIllegalOperation, "Device response: Illegal read/write"},
        {false, 34, 1, ORV_StatusIllegalOperation, "Device response: Illegal read/write"},
    };
    for (const Case &c : cases) {
        events.clear();
        uint32_t data[2] = {7, 7};
        uint32_t count = c.count;
        const ORV_Status s = c.write ? ORVwriteRegister(handle, c.address, data, &count)
                                     : ORVreadRegister(handle, c.address, data, &count);
        EXPECT_EQ(s, c.status) << c.text;
        EXPECT_TRUE(events.contains(c.text)) << c.text;
        EXPECT_EQ(count, 0u) << c.text;
    }
    uint32_t one = 0;
    EXPECT_EQ(ORVreadRegister(handle, 0xFFFF, &one, nullptr), ORV_StatusOk);
}

TEST_F(UsbBulk, AnswerWithBadHeaderLeavesNoStaleBytesForTheNextExchange) {
    open();
    bulksim_set_register(camera, 0x200, 0xBEEF);
    bulksim_corrupt_answers(camera, 1);
    uint32_t values[8] = {};
    uint32_t count = 8;
    EXPECT_EQ(ORVreadRegister(handle, 0x1F9, values, &count), ORV_StatusCrcError);
    EXPECT_TRUE(events.contains("Control header: The header CRC check failed"));
    // The rejected answer's payload is still on the endpoint; it must not be
    // taken for the next answer's header.
    count = 8;
    ASSERT_EQ(ORVreadRegister(handle, 0x1F9, values, &count), ORV_StatusOk);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(values[7], 0xBEEFu);
}

TEST_F(UsbBulk, SettingsDeviceInformationAndConfigurationStore) {
    open();
    ASSERT_EQ(ORVsetIntegrationTime(handle, 1234), ORV_StatusOk);
    EXPECT_EQ(simRegister(5), 1234);
    uint32_t it = 0;
    EXPECT_EQ(ORVgetIntegrationTime(handle, &it), ORV_StatusOk);
    EXPECT_EQ(it, 1234u);
    ASSERT_EQ(ORVsetFrameRate(handle, 12.9f), ORV_StatusOk);
    EXPECT_EQ(simRegister(10), 12);
    float fps = 0;
    EXPECT_EQ(ORVgetFrameRate(handle, &fps), ORV_StatusOk);
    EXPECT_EQ(fps, 12.0f);

    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(ORVgetDeviceInfo(handle, &info), ORV_StatusOk);
    EXPECT_EQ(info->deviceType, kDeviceType);
    EXPECT_EQ(info->serialNumber, kSerial);
    ASSERT_NE(info->productOrderNumber, nullptr);
    EXPECT_STREQ(info->productOrderNumber, "N.a.");
    ORVfreeDeviceInfo(info);
    // Product order number registers set; device type 0 reads as 2.
    bulksim_set_register(camera, 0x570, 731);
    bulksim_set_register(camera, 0x571, 4050);
    bulksim_set_register(camera, 0x572, 7);
    bulksim_set_register(camera, 6, 0);
    ASSERT_EQ(ORVgetDeviceInfo(handle, &info), ORV_StatusOk);
    EXPECT_EQ(info->deviceType, 2);
    EXPECT_STREQ(info->productOrderNumber, "731-4050-7");
    ORVfreeDeviceInfo(info);
    bulksim_set_register(camera, 6, kDeviceType);

    EXPECT_EQ(ORVsetFrameMode(handle, ORV_FrameModeXAmp), ORV_StatusNotSupported);
    EXPECT_TRUE(events.contains("ORVsetFrameMode: frameMode not supported"));
    bulksim_set_register(camera, 4, 0x0807);
    ASSERT_EQ(ORVsetFrameMode(handle, ORV_FrameModeXYZ), ORV_StatusOk);
    EXPECT_EQ(simRegister(4), 0x081F);

    EXPECT_EQ(ORVwriteCurrentConfigToNvm(handle), ORV_StatusOk);
    EXPECT_EQ(simRegister(52), 1);
    EXPECT_EQ(ORVsendReset(handle), ORV_StatusOk);
    EXPECT_EQ(bulksim_requests(camera, 7), 1);

    float value = 0;
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamStreamPos, 1.0f), ORV_StatusNotSupported);
    EXPECT_TRUE(events.contains("ORVsetLibParam: LibParam not supported"));
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, -1.0f), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamCrcControlEnabled, 1.0f), ORV_StatusOk);
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamCrcControlEnabled, &value), ORV_StatusOk);
    EXPECT_EQ(value, 1.0f);
    // With data CRCs on, a write still reaches the device.
    EXPECT_EQ(ORVsetIntegrationTime(handle, 999), ORV_StatusOk);
    EXPECT_EQ(simRegister(5), 999);
}

TEST_F(UsbBulk, KeepAliveOnlyWithAnInterval) {
    open();
    // At interval 0 nothing is sent, however long the line is idle.
    EXPECT_FALSE(waitUntil([&] { return bulksim_requests(camera, 254) > 0; }, 1500ms));
    ASSERT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 0.1f), ORV_StatusOk);
    EXPECT_TRUE(waitUntil([&] { return bulksim_requests(camera, 254) >= 3; }, 5000ms));
    EXPECT_TRUE(events.contains("Alive"));
    ASSERT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 0.0f), ORV_StatusOk);
    // Let a keep-alive already under way finish, then none follows.
    long settled = bulksim_requests(camera, 254);
    waitUntil([&] {
        const long now = bulksim_requests(camera, 254);
        const bool same = now == settled;
        settled = now;
        return same;
    }, 1000ms);
    EXPECT_FALSE(waitUntil([&] { return bulksim_requests(camera, 254) > settled; }, 1000ms));
}

TEST_F(UsbBulk, FramesArriveDecodedAndCounted) {
    open(50);
    std::vector<int> counters;
    for (int i = 0; i < 3; ++i) {
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(handle, &frame, 5000), ORV_StatusOk);
        ASSERT_NE(frame, nullptr);
        uint8_t *data = nullptr;
        ORV_DataFormat format = 0;
        ORV_Unit unit = 0;
        uint16_t w = 0, h = 0;
        EXPECT_EQ(ORVgetDistances(frame, &data, &format, &unit, &w, &h), ORV_StatusOk);
        EXPECT_EQ(w, 176);
        EXPECT_EQ(h, 132);
        EXPECT_EQ(ORVgetAmplitudes(frame, &data, &format, &unit, &w, &h), ORV_StatusOk);
        counters.push_back(int(frame->frameCounter));
        ORVfreeFrame(&frame);
    }
    EXPECT_LT(counters[0], counters[2]);
    EXPECT_GE(bulksim_frames_sent(camera), 3);
}

// The bulk camera renders its colour image through the lens model in its
// flash, like the Ethernet camera. The transport has no flash reads; the
// host takes the record from the simulator and registers with it.
TEST_F(UsbBulk, ColourRegistersWithTheLensModelInItsFlash) {
    open();
    uint8_t record[1024];
    const long length = bulksim_flash_record(camera, 24, record, sizeof record);
    ASSERT_GT(length, 0);
    orv::GeomModel model;
    ASSERT_EQ(orvParseGeomModel(std::span<const uint8_t>(record, size_t(length)), &model), ORV_StatusOk);
    ASSERT_TRUE(model.hasIntrinsic[1] && model.hasExtrinsic[0]);
    ORV_Registration *reg = nullptr;
    ASSERT_EQ(ORVcreateRegistration(&model.intrinsic[1], &model.extrinsic[0], ORV_RegistrationFlagNone, &reg),
              ORV_StatusOk);

    // X, Y, Z and an Rgb565 colour image (image mode 5 in bits 3..10 of register 4).
    uint16_t mode = 0;
    ASSERT_EQ(bulksim_get_register(camera, 4, &mode), 0);
    bulksim_set_register(camera, 4, uint16_t((mode & ~0x07F8u) | 5u << 3));
    bulksim_set_register(camera, 10, 25);
    testsupport::RegistrationCounts counts;
    int checked = 0;
    for (int f = 0; f < 20 && checked < 8; ++f) {
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(handle, &frame, 5000), ORV_StatusOk);
        const ORV_Channel *ch[4];
        testsupport::xyzAndColour(*frame, ch);
        if (ch[0] && ch[1] && ch[2] && ch[3]) { // frames of the earlier mode may still be queued
            std::vector<ORV_RegisteredPoint> pts(size_t(ch[0]->xRes) * ch[0]->yRes);
            ASSERT_EQ(ORVregisterPoints(reg, ch[0], ch[1], ch[2], ch[3], pts.data(), uint32_t(pts.size())),
                      ORV_StatusOk);
            testsupport::countRegistration(*frame, ch, pts.data(), counts);
            ++checked;
        }
        ORVfreeFrame(&frame);
    }
    ORVfreeRegistration(&reg);
    EXPECT_EQ(checked, 8);
    testsupport::expectRegisteredColours(counts);
}

// The connection monitor and the frame thread wait on events or bounded
// intervals: a spinning thread would use a whole core in these windows.
TEST_F(UsbBulk, ThreadsStayIdleWithNothingToDo) {
    open();
    struct Situation {
        const char *name;
        std::function<void()> enter;
    };
    const Situation situations[] = {
        {"idle at keep-alive interval 0", [] {}},
        {"keep-alive every 0.2 s", [&] { ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 0.2f); }},
        {"device unplugged", [&] {
             k40sim_remove_camera(camera);
             EXPECT_TRUE(waitUntil([&] { return !ORVisConnected(handle); }, 5000ms));
         }},
    };
    for (const Situation &s : situations) {
        s.enter();
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        std::this_thread::sleep_for(1000ms); // the measuring window itself
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double cpu = processCpuSeconds() - cpuStart;
        std::printf("[ measure  ] %s: %.1f ms of CPU in %.0f ms\n", s.name, cpu * 1000, wall * 1000);
        EXPECT_LT(cpu / wall, 0.10) << s.name << ": " << cpu << " s of CPU in " << wall << " s";
    }
}

// An operation still retrying a transfer to a vanished device when the
// handle closes: close waits for it, the retries end at once, and the record
// is freed only afterwards.
TEST_F(UsbBulk, CloseWaitsForAnOperationInProgressAndEndsItsRetries) {
    open();
    k40sim_remove_camera(camera);
    std::atomic<bool> started{false};
    std::atomic<ORV_Status> result{ORV_StatusOk};
    std::thread client([&] {
        uint32_t value = 0;
        started = true;
        result = ORVreadRegister(handle, 5, &value, nullptr);
    });
    // The open sent nothing to 0x06: a time-out recorded there is the client's request.
    ASSERT_TRUE(waitUntil([&] { return started && k40sim_last_timeout(camera, 0x06) == 4000; }, 5000ms));
    const auto closeStart = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    const auto closeTook = std::chrono::steady_clock::now() - closeStart;
    handle = nullptr;
    client.join();
    EXPECT_NE(result.load(), ORV_StatusOk);
    // Well below the 4 s a transfer's retries may take, plus the frame read.
    EXPECT_LT(closeTook, 3500ms);
}

TEST_F(UsbBulk, UnsupportedOperations) {
    open();
    EXPECT_EQ(ORVUSBflashUpdate(handle, nullptr), ORV_StatusNotSupported);
    EXPECT_EQ(ORVUSBflashRead(handle, nullptr), ORV_StatusNotSupported);
    ORV_DiscoveryInst *d = nullptr;
    EXPECT_EQ(ORVUSBstartDiscovery(nullptr, nullptr, nullptr, &d), ORV_StatusNotSupported);
    EXPECT_EQ(ORVUSBstopDiscovery(&d), ORV_StatusNotSupported);
}

} // namespace
