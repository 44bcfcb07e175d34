// Closing a handle where a client should not: from inside one of its own
// callbacks, and from a second thread while another close of the same handle
// runs. Every device kind that has a simulator is covered (this executable
// links the simulated USB bus, the Ethernet and the serial camera); the
// library must refuse with IllegalOperation instead of aborting, hanging or
// releasing the handle twice.
#include <velmarix/velmarix.h>

#include "bulksim.h"
#include "eth_fixture.h"
#include "k40sim.h"
#include "recording_fixture.h"
#include "serial/serialcam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

testsupport::EventCapture &captured = testsupport::EventCapture::global();

// Runs inside every event of every handle, on the thread that emits it.
std::mutex hookMutex;
std::function<void(const char *)> eventHook;

void onEvent(void *handle, ORV_Status status, const char *text) {
    captured.record(handle, status, text);
    std::function<void(const char *)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = eventHook;
    }
    if (hook) hook(text);
}

void setHook(std::function<void(const char *)> hook) {
    std::lock_guard lock(hookMutex);
    eventHook = std::move(hook);
}

ORV_Config baseConfig(int32_t deviceType) {
    ORV_Config c;
    ORVinitConfig(&c);
    c.deviceType = deviceType;
    c.infoEventEx = onEvent;
    c.verbosity = 10; // the close call log is an event: the hook below waits for it
    return c;
}

// An opened device of one kind; the simulator or file behind it lives as long.
struct Device {
    virtual ~Device() = default;
    ORV_WrapperInst *handle = nullptr;
};

struct EthDevice : Device {
    ethtest::Camera camera;
    ethtest::Target target;
    EthDevice() {
        target.udpControl(camera.cam.udpControlPort());
        target.config.infoEventEx = onEvent;
        EXPECT_EQ(ORVopen(&target.config, &handle), ORV_StatusOk);
    }
};

struct UsbBulkDevice : Device {
    UsbBulkDevice() {
        const int camera = bulksim_add_camera(0x5A79, 4242);
        EXPECT_GT(camera, 0);
        bulksim_require_guard(camera, 0x4A5C);
        ORV_Config c = baseConfig(0);
        c.frameQueueLength = 4;
        c.frameQueueMode = ORV_QueueModeDropOldest;
        EXPECT_EQ(ORVUSBopenHandle(&c, &handle), ORV_StatusOk);
    }
    ~UsbBulkDevice() override { k40sim_remove_all(); }
};

struct K40Device : Device {
    K40Device() {
        EXPECT_GT(k40sim_add_camera(1, 1000, 0x01032016), 0);
        ORV_Config c = baseConfig(41924);
        c.frameQueueLength = 4;
        c.frameQueueMode = ORV_QueueModeDropOldest;
        EXPECT_EQ(ORVopen(&c, &handle), ORV_StatusOk);
    }
    ~K40Device() override { k40sim_remove_all(); }
};

struct SerialDevice : Device {
    velmarix::sim::SerialCamera camera;
    std::string path;
    SerialDevice() : camera(velmarix::sim::SerialCameraOptions{}) {
        std::string error;
        EXPECT_TRUE(camera.start(&error)) << error;
        path = camera.portPath();
        ORV_Config c = baseConfig(ORV_DeviceTypeGenericUart);
        c.uartPortName = path.data();
        c.uartBaudRate = 921600;
        c.uartTransmitterAddress = 1;
        c.uartReceiverAddress = 2;
        c.frameQueueLength = 4;
        c.frameQueueMode = ORV_QueueModeDropOldest;
        EXPECT_EQ(ORVopen(&c, &handle), ORV_StatusOk);
    }
};

struct PlaybackDevice : Device {
    orv_test::TempDir dir;
    std::string file = dir.file("close.moxstream");
    PlaybackDevice() {
        orv_test::writeFile(file, orv_test::moxFile(5));
        ORV_Config c = baseConfig(ORV_DeviceTypeGenericStream);
        c.moxstreamFilename = file.data();
        c.frameQueueLength = 4;
        c.frameQueueMode = ORV_QueueModeDropOldest;
        EXPECT_EQ(ORVopen(&c, &handle), ORV_StatusOk);
    }
};

struct Kind {
    const char *name;
    std::function<std::unique_ptr<Device>()> open;
};

// Test names and failure messages show the kind, not its bytes.
void PrintTo(const Kind &kind, std::ostream *out) { *out << kind.name; }

const Kind kKinds[] = {
    {"Ethernet", [] { return std::make_unique<EthDevice>(); }},
    {"UsbBulk", [] { return std::make_unique<UsbBulkDevice>(); }},
    {"K40", [] { return std::make_unique<K40Device>(); }},
    {"Serial", [] { return std::make_unique<SerialDevice>(); }},
    {"Playback", [] { return std::make_unique<PlaybackDevice>(); }},
};

class ConcurrentClose : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        k40sim_remove_all();
        captured.clear();
    }
    void TearDown() override { setHook(nullptr); }
};

// The first close announces itself with its call log while it holds the
// handle; a second thread's close of the same handle at that moment must be
// refused, and the first must still release the handle cleanly.
TEST_P(ConcurrentClose, SecondCloseOfTheSameHandleIsRefused) {
    std::unique_ptr<Device> device = GetParam().open();
    ASSERT_NE(device->handle, nullptr);
    std::atomic<bool> armed{true};
    std::atomic<int> second{-1};
    ORV_WrapperInst *const shared = device->handle;
    setHook([&](const char *text) {
        if (!std::strstr(text, "ORVclose call") || !armed.exchange(false)) return;
        std::thread other([&] {
            ORV_WrapperInst *copy = shared;
            second = ORVclose(&copy);
        });
        other.join();
    });
    ORV_WrapperInst *first = device->handle;
    EXPECT_EQ(ORVclose(&first), ORV_StatusOk);
    device->handle = nullptr;
    setHook(nullptr);
    EXPECT_FALSE(armed.load()) << "the close call log never came";
    EXPECT_EQ(second.load(), ORV_StatusIllegalOperation);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConcurrentClose, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &param) { return std::string(param.param.name); });

// USB bulk: a frame callback that closes its own handle is refused (the frame
// thread cannot join itself) and the handle keeps working.
std::atomic<ORV_WrapperInst *> callbackHandle{nullptr};
std::atomic<int> closeFromCallback{-1};

void closeOwnHandle(ORV_WrapperInst *handle, ORV_Frame *) {
    if (handle != callbackHandle.load() || closeFromCallback.load() != -1) return;
    ORV_WrapperInst *copy = handle;
    closeFromCallback = ORVclose(&copy);
}

TEST(UsbBulkClose, FromItsOwnFrameCallbackIsRefused) {
    k40sim_remove_all();
    captured.clear();
    closeFromCallback = -1;
    const int camera = bulksim_add_camera(0x5A79, 4242);
    ASSERT_GT(camera, 0);
    bulksim_require_guard(camera, 0x4A5C);
    ORV_Config c = baseConfig(0);
    c.frameArrivedEx = closeOwnHandle;
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVUSBopenHandle(&c, &handle), ORV_StatusOk);
    callbackHandle = handle;
    bulksim_set_register(camera, 10, 20); // frames at 20 per second
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (closeFromCallback.load() == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(closeFromCallback.load(), ORV_StatusIllegalOperation);
    EXPECT_TRUE(captured.hasPrefix("ORVclose: Not allowed from a callback of the same handle"));
    EXPECT_TRUE(ORVisRunning(handle));
    callbackHandle = nullptr;
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    k40sim_remove_all();
}

} // namespace
