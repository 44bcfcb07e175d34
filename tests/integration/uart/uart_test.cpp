// The serial interface against the simulated camera on a pseudo-terminal.
#include "serial/serialcam.h"

#include "event_capture.h"
#include "loopback.h"

#include <velmarix/velmarix.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using looptest::waitFor;
using velmarix::sim::SerialCamera;
using velmarix::sim::SerialCameraOptions;
namespace reg = velmarix::sim::serialreg;

using Event = testsupport::CapturedEvent;
// Shared by all tests of the program, so SetUp clears it before each one.
testsupport::EventCapture &gEvents = testsupport::EventCapture::global();

// Callbacks have no context pointer: one capture for the running test.
std::mutex gMutex;
// Raised by the frame callback and polled by the waiting test, hence atomic.
std::atomic<int> gFrames{0};
// Counts the frames whose callback ran on gWatchedThread.
std::atomic<int> gFramesOnOtherThreads{0};
// Guarded by gMutex, like the two vectors below; a default value matches no running thread.
std::thread::id gWatchedThread;
// Pixels of the first frame that had distances; later frames leave them alone.
std::vector<uint16_t> gFirstDistances;
// Frame counters in order of arrival, from which tests see lost or swapped images.
std::vector<uint32_t> gCounters;

void onEvent(void *handle, ORV_Status status, const char *text) { gEvents.record(handle, status, text); }

// Runs on whichever thread delivers the image. A frame without distances is still counted.
void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    uint8_t *data = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t w = 0, h = 0;
    if (ORVgetDistances(frame, &data, &format, &unit, &w, &h) == ORV_StatusOk && w > 0) {
        std::lock_guard lock(gMutex);
        if (gFirstDistances.empty()) gFirstDistances.assign(reinterpret_cast<uint16_t *>(data),
                                                            reinterpret_cast<uint16_t *>(data) + w * h);
    }
    {
        std::lock_guard lock(gMutex);
        if (std::this_thread::get_id() == gWatchedThread) gFramesOnOtherThreads++;
        gCounters.push_back(frame->frameCounter);
    }
    // Raised last, so a test that sees N frames also finds at least N entries in gCounters.
    gFrames++;
}

// The first event whose text starts with `prefix`, if any.
std::optional<Event> findEvent(const std::string &prefix) {
    // rfind from position 0 matches only at the start of the text, so a prefix further inside does
    // not count.
    for (const Event &e : gEvents.all())
        if (e.text.rfind(prefix, 0) == 0) return e;
    return std::nullopt;
}

class Uart : public ::testing::Test {
protected:
    // The callbacks write to globals that outlive a test, so everything the last test left behind
    // is reset before a camera or handle exists.
    void SetUp() override {
        {
            std::lock_guard lock(gMutex);
            gFirstDistances.clear();
            gCounters.clear();
            gWatchedThread = {};
        }
        gEvents.clear();
        gFrames = 0;
        gFramesOnOtherThreads = 0;
    }
    void TearDown() override {
        // Closes the library side first, while the camera's terminal still exists. Tests that
        // close the handle themselves leave it null, and nothing is closed twice.
        if (handle_) {
            EXPECT_EQ(ORVclose(&handle_), ORV_StatusOk);
        }
        cam_.reset();
    }

    void startCamera(SerialCameraOptions o = {}) {
        // Set for every camera, whatever options a test passes, because the storage commands need
        // the library and the camera to agree on this value.
        o.nvmGuard = 0x4A5C;
        cam_ = std::make_unique<SerialCamera>(o);
        std::string error;
        ASSERT_TRUE(cam_->start(&error)) << error;
        // Kept in the fixture because config() hands out a pointer into this string; it must not
        // change while a configuration uses it.
        path_ = cam_->portPath();
    }

    // Call it after startCamera, which fills in the port name. It returns a complete configuration
    // that a test can alter before opening.
    ORV_Config config(int32_t deviceType = ORV_DeviceTypeGenericUart) {
        ORV_Config c;
        ORVinitConfig(&c);
        c.deviceType = deviceType;
        c.uartPortName = path_.data();
        c.uartBaudRate = 921600;
        // The two addresses have to differ; ORVopen refuses equal ones.
        c.uartTransmitterAddress = 1;
        c.uartReceiverAddress = 2;
        c.infoEventEx = onEvent;
        c.verbosity = 10;
        c.frameArrivedEx = onFrame;
        return c;
    }

    // The usual start of a test. The camera comes first, since its terminal has to exist when the
    // library opens it.
    void open(SerialCameraOptions o = {}) {
        startCamera(o);
        ORV_Config c = config();
        ASSERT_EQ(ORVopen(&c, &handle_), ORV_StatusOk);
    }

    // Short forms for a single register: a null count stands for one.
    ORV_Status read(uint32_t address, uint32_t &value) { return ORVreadRegister(handle_, address, &value, nullptr); }
    ORV_Status write(uint32_t address, uint32_t value) { return ORVwriteRegister(handle_, address, &value, nullptr); }

    std::unique_ptr<SerialCamera> cam_;
    std::string path_;
    ORV_WrapperInst *handle_ = nullptr;
};

TEST_F(Uart, RegisterReadAndWrite) {
    open();
    uint32_t value = 0;
    uint32_t count = 1;
    ASSERT_EQ(ORVreadRegister(handle_, reg::DeviceType, &value, &count), ORV_StatusOk);
    EXPECT_EQ(value, 0x7A3Du);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(write(reg::IntegrationTime, 0x10000 + 1234), ORV_StatusOk); // the low 16 bits are sent
    EXPECT_EQ(cam_->readRegister(reg::IntegrationTime), 1234);
    uint32_t time = 0;
    ASSERT_EQ(ORVgetIntegrationTime(handle_, &time), ORV_StatusOk);
    EXPECT_EQ(time, 1234u);
    // The rate is cut, not rounded: 12.7 becomes 12. 0.5 would become 0, which stops the stream,
    // and is refused.
    ASSERT_EQ(ORVsetFrameRate(handle_, 12.7f), ORV_StatusOk);
    EXPECT_EQ(cam_->readRegister(reg::FrameRate), 12);
    EXPECT_EQ(ORVsetFrameRate(handle_, 0.5f), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVsetIntegrationTime(handle_, 0), ORV_StatusInvalidParameter);
    ASSERT_EQ(ORVsetModulationFrequency(handle_, 30000000), ORV_StatusOk);
    uint32_t frequency = 0;
    ASSERT_EQ(ORVgetModulationFrequency(handle_, &frequency), ORV_StatusOk);
    // The register counts in steps of 10 kHz, so 30 MHz is 3000. Comparing with the camera's own
    // register checks both directions of the conversion.
    EXPECT_EQ(frequency, cam_->readRegister(reg::ModulationFrequency) * 10000u);

    // Count rules: checked before anything is sent.
    const uint64_t requests = cam_->counters().requests.load();
    count = 2;
    // Only one register fits in a request here, so a count of 2 is refused.
    EXPECT_EQ(ORVreadRegister(handle_, 5, &value, &count), ORV_StatusInvalidParameter);
    count = 1;
    // Register addresses have 16 bits; 0x10000 is the first one beyond them. The count comes back
    // as 0, as nothing was read.
    EXPECT_EQ(ORVreadRegister(handle_, 0x10000, &value, &count), ORV_StatusInvalidParameter);
    EXPECT_EQ(count, 0u);
    // The assignment yields `count` itself, so this passes its address with the value 0.
    EXPECT_EQ(ORVwriteRegister(handle_, 5, &value, &(count = 0)), ORV_StatusInvalidParameter);
    EXPECT_EQ(cam_->counters().requests.load(), requests);
}

TEST_F(Uart, WriteResultCodes) {
    open();
    struct Case {
        int code;
        ORV_Status status;
        const char *text;
    };
    // Pairs each result code in the camera's answer with the status and event text the library
    // makes of it. 99 stands for a code without a meaning of its own.
    const Case cases[] = {
        {15, ORV_StatusIllegalOperation, "ORVwriteRegister: Illegal write"},
        {17, ORV_StatusInvalidParameter, "ORVwriteRegister: Outside register range"},
        {252, ORV_StatusCrcError, "ORVwriteRegister: Cyclic redundancy check failed"},
        {255, ORV_StatusRuntimeError, "ORVwriteRegister: Unknown command"},
        {99, ORV_StatusUnknown, "ORVwriteRegister: Unrecognized error"},
    };
    for (const Case &c : cases) {
        // Replaces the result of each write until it is set back to -1.
        cam_->faults().writeResult = c.code;
        // Set anew for each case, because the failed call writes 0 back.
        uint32_t count = 1;
        uint32_t value = 1;
        EXPECT_EQ(ORVwriteRegister(handle_, reg::IntegrationTime, &value, &count), c.status) << c.code;
        EXPECT_EQ(count, 0u);
        // Returns the first match; the texts all differ, so events of earlier cases are not picked
        // up.
        auto e = findEvent(c.text);
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->status, c.status);
        // The event must also name the raw code, such as "(15)".
        std::string code = "(";
        code += std::to_string(c.code);
        code += ')';
        EXPECT_NE(e->text.find(code), std::string::npos) << e->text;
    }
    // Turns the override off, so the refusals below are decided by the camera: a register that
    // can't be written and an address outside its range.
    cam_->faults().writeResult = -1;
    EXPECT_EQ(write(reg::DeviceType, 1), ORV_StatusIllegalOperation); // the camera's own refusal
    EXPECT_EQ(write(0x2000, 1), ORV_StatusInvalidParameter);
}

TEST_F(Uart, LineFaultsDoNotDisturbTheAnswer) {
    open();
    // Sets the value inside the camera without using the line, so the reads below have a known
    // answer.
    cam_->writeRegister(reg::IntegrationTime, 777);
    auto &f = cam_->faults();
    // Each knob holds the number of faults still to be injected and counts down as they are used.
    std::atomic<int> *knobs[] = {&f.noiseBeforeAnswer, &f.foreignBeforeAnswer, &f.otherAddressFirst,
                                 &f.badHeaderCrc,      &f.badPayloadCrc,       &f.doubledPreamble,
                                 &f.shortAnswers};
    for (size_t i = 0; i < std::size(knobs); ++i) {
        *knobs[i] = 1;
        uint32_t value = 0;
        // The caller must not notice the fault: the true answer still arrives within the read's
        // time.
        EXPECT_EQ(read(reg::IntegrationTime, value), ORV_StatusOk) << "knob " << i;
        EXPECT_EQ(value, 777u) << "knob " << i;
        // Back at 0 means the fault really was injected; otherwise the read would have proved
        // nothing.
        EXPECT_EQ(knobs[i]->load(), 0) << "knob " << i;
    }
    // The rejected frames are not silent; they leave these events.
    EXPECT_TRUE(findEvent("ReadFrame: transmitterAddress does not match"));
    EXPECT_TRUE(findEvent("ReadFrame: crc7 checksum wrong"));
    EXPECT_TRUE(findEvent("ReadFrame: crc16 checksum wrong"));
}

TEST_F(Uart, ImagesFlowAndKeepFlowingDuringARegisterWait) {
    SerialCameraOptions o;
    o.frameRate = 20;
    o.width = 8;
    o.height = 6;
    open(o);
    ASSERT_TRUE(waitFor([] { return gFrames.load() >= 3; }));
    {
        std::lock_guard lock(gMutex);
        // 8 x 6 pixels, so index 47 is the end of the bottom row and index 0 the start of the top
        // row.
        ASSERT_EQ(gFirstDistances.size(), 48u);
        // The camera's scene slopes: the bottom row is farther than the top row.
        EXPECT_GT(gFirstDistances[47], gFirstDistances[0]);
        // From here on, gFramesOnOtherThreads counts the images delivered on the test's own
        // thread.
        gWatchedThread = std::this_thread::get_id();
    }
    // Loses one answer, so the read below waits out its full time. At 20 images per second, about
    // 60 fall due in 3 s; asking for 20 leaves room for a slow machine.
    cam_->faults().dropAnswers = 1;
    uint32_t value = 0;
    EXPECT_EQ(read(reg::IntegrationTime, value), ORV_StatusTimeOut);
    // The images of the 3 s wait were delivered by the waiting client thread.
    EXPECT_GE(gFramesOnOtherThreads.load(), 20);
    auto e = findEvent("ORVreadRegister: timeout reading readRegister response");
    ASSERT_TRUE(e);
    EXPECT_LT(e->status, 0) << "the timeout event carries a failure";
}

TEST_F(Uart, NoiseAndPreamblesInPixelsLoseNoImage) {
    SerialCameraOptions o;
    o.frameRate = 30;
    o.width = 16;
    o.height = 8;
    open(o);
    ASSERT_TRUE(waitFor([] { return gFrames.load() >= 1; }));
    // A value of -1 keeps a fault on for good instead of counting it down.
    cam_->faults().noiseBeforeImage = -1;
    cam_->faults().preambleInImage = -1; // each image's pixels hold a header announcing 4000 bytes
    ASSERT_TRUE(waitFor([] { return gFrames.load() >= 25; }));
    uint32_t value = 0;
    EXPECT_EQ(read(reg::DeviceType, value), ORV_StatusOk); // answers get through between them
    std::lock_guard lock(gMutex);
    // Counters that rise by exactly 1 mean that no image was lost, doubled or swapped. The lock is
    // needed because images are still arriving.
    for (size_t i = 1; i < gCounters.size(); ++i) EXPECT_EQ(gCounters[i], gCounters[i - 1] + 1) << "frame " << i;
}

// A header with a sound CRC-7 announcing 65535 bytes in front of a stream of
// images: its payload read times out, the scan goes on behind its preamble,
// and every image that came after it is delivered, in order.
TEST_F(Uart, FalseLongHeaderHoldsBackNoImage) {
    SerialCameraOptions o;
    o.width = 8;
    o.height = 6; // 50 images are far fewer than 65535 bytes
    open(o);
    // Set before the frame rate is raised, so that the false header precedes the images of this
    // stream.
    cam_->faults().falseHeaderBeforeImage = 1;
    cam_->writeRegister(reg::FrameRate, 50);
    ASSERT_TRUE(waitFor([&] { return cam_->counters().imagesSent.load() >= 50; }, 10s));
    // Stops the stream so that imagesSent settles and the wait below has a fixed goal.
    cam_->writeRegister(reg::FrameRate, 0);
    ASSERT_TRUE(waitFor([&] { return uint64_t(gFrames.load()) >= cam_->counters().imagesSent.load(); }, 10s))
        << gFrames.load() << " of " << cam_->counters().imagesSent.load() << " images";
    // Shows that the false header was really taken for one; without this event the test would have
    // passed without meeting the case.
    auto e = findEvent("ReadFrame: can't read (payload)");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, ORV_StatusTimeOut);
    std::lock_guard lock(gMutex);
    for (size_t i = 1; i < gCounters.size(); ++i) EXPECT_EQ(gCounters[i], gCounters[i - 1] + 1) << "frame " << i;
}

// The same header, one image behind it, then a quiet line: the image comes
// when the payload time has passed, without waiting for further bytes. A
// preamble with another protocol version is reported without a value.
TEST_F(Uart, ImageBehindAFalseHeaderOnAQuietLine) {
    open();
    // These bytes go out in one piece: a preamble with version 7, the false header, then one whole
    // image.
    std::vector<uint8_t> bytes = {0xEF, 0xA1, 7};
    for (uint8_t b : cam_->falseHeader()) bytes.push_back(b);
    for (uint8_t b : cam_->makeFrame(1, 2, 3, cam_->makeImagePayload())) bytes.push_back(b);
    cam_->inject(bytes);
    // Exactly one image is expected, the one behind the false header.
    EXPECT_TRUE(waitFor([] { return gFrames.load() == 1; }, 10s));
    EXPECT_TRUE(findEvent("ReadFrame: can't read (payload)"));
    auto e = findEvent("ReadFrame: (unknown protocol version)");
    ASSERT_TRUE(e);
    // findEvent compares only the start, so this makes sure nothing follows the closing bracket.
    EXPECT_EQ(e->text, "ReadFrame: (unknown protocol version)");
    EXPECT_EQ(e->status, ORV_StatusInvalidVersion);
}

// 1 until the first frame callback has tried a register read; then its status.
std::atomic<int> gCallbackStatus{1};
// Tries the register access on the first frame only; later frames return at once and leave the
// recorded status alone.
void readFromCallback(ORV_WrapperInst *handle, ORV_Frame *) {
    if (gCallbackStatus.load() != 1) return;
    uint32_t value = 0;
    gCallbackStatus = ORVreadRegister(handle, reg::DeviceType, &value, nullptr);
}

TEST_F(Uart, RegisterAccessFromAFrameCallbackIsRefusedNotDeadlocked) {
    SerialCameraOptions o;
    o.frameRate = 20;
    startCamera(o);
    ORV_Config c = config();
    c.frameArrivedEx = readFromCallback;
    // SetUp does not reset this one, and it has to be done before opening, as frames may arrive
    // right after that.
    gCallbackStatus = 1;
    ASSERT_EQ(ORVopen(&c, &handle_), ORV_StatusOk);
    // A deadlock in the callback would show here: the status would stay 1 until the wait gives up.
    ASSERT_TRUE(waitFor([] { return gCallbackStatus.load() != 1; }));
    EXPECT_EQ(gCallbackStatus.load(), ORV_StatusIllegalOperation);
    uint32_t value = 0;
    // The refusal holds only inside the callback; from the test's thread the same read works.
    EXPECT_EQ(read(reg::DeviceType, value), ORV_StatusOk);
}

TEST_F(Uart, LateAnswerIsNotTakenForTheNextOne) {
    open();
    cam_->writeRegister(reg::IntegrationTime, 100);
    // Later than the 3 s a read waits, so the answer arrives about 400 ms after the read has given
    // up.
    cam_->faults().answerDelayMs = 3400;
    uint32_t value = 0;
    EXPECT_EQ(read(reg::IntegrationTime, value), ORV_StatusTimeOut);
    cam_->faults().answerDelayMs = 0;
    // A value different from the first one: reading 100 below would mean that the stale answer was
    // taken.
    cam_->writeRegister(reg::IntegrationTime, 200);
    const uint64_t sent = cam_->counters().answersSent.load();
    // Lets the late answer go out before the next request, so the library has to tell it from the
    // new one.
    ASSERT_TRUE(waitFor([&] { return cam_->counters().answersSent.load() > sent; }, 2000ms));
    ASSERT_EQ(read(reg::IntegrationTime, value), ORV_StatusOk);
    EXPECT_EQ(value, 200u);
}

TEST_F(Uart, CloseDuringARegisterWaitReturnsPromptly) {
    open();
    // Every answer is lost, so the reader stays in its wait until the handle is closed.
    cam_->faults().dropAnswers = -1;
    // Starts with a status other than the expected one, so the check below passes only if the read
    // has returned.
    std::atomic<ORV_Status> result{ORV_StatusOk};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint32_t value = 0;
        result = read(reg::IntegrationTime, value);
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return cam_->counters().requests.load() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVclose(&handle_), ORV_StatusOk);
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    // Only after the join, since the reader uses handle_ through the fixture; it also keeps
    // TearDown from closing again.
    handle_ = nullptr;
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), ORV_StatusIllegalOperation);
    // Well below the 3 s read time, so the close has ended the wait instead of sitting it out.
    EXPECT_LT(took, 1000ms);
}

// User and system time of the whole process, so the threads of the library and of the simulated
// camera are both included.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A quiet line costs no CPU: neither the read thread waiting for bytes nor a
// register access waiting for its answer spins.
TEST_F(Uart, QuietLineAndUnansweredRequestDoNotSpin) {
    open();
    double before = cpuSeconds();
    auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s); // measuring the idle read thread's CPU use
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // A thread that spins uses about one second of CPU per second, a ratio near 1; 0.2 leaves room
    // for the rest of the process.
    EXPECT_LT((cpuSeconds() - before) / wall, 0.2) << "idle read thread";

    // One lost answer makes the read below wait its full time, and that wait is what is measured.
    cam_->faults().dropAnswers = 1;
    before = cpuSeconds();
    wallStart = std::chrono::steady_clock::now();
    uint32_t value = 0;
    EXPECT_EQ(read(reg::DeviceType, value), ORV_StatusTimeOut);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_LT((cpuSeconds() - before) / wall, 0.2) << "register access waiting for its answer";
}

TEST_F(Uart, VanishingPortIsReportedWithoutSpinningAndReopened) {
    open();
    EXPECT_TRUE(ORVisConnected(handle_));
    cam_->closePort();
    // The loss is noticed by the read thread on its own; no register access is needed to find it.
    ASSERT_TRUE(waitFor([&] { return !ORVisConnected(handle_); }, 3000ms));
    auto e = findEvent("readFramesRunFunction: serial port lost");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, ORV_StatusNotConnected);
    uint32_t value = 0;
    // Fails with its own status, not with a timeout as for a lost answer.
    EXPECT_EQ(read(reg::IntegrationTime, value), ORV_StatusNotConnected);

    // Measured while the port is gone, when each attempt to use it fails at once and a loop
    // without a pause would run hot.
    const double before = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s); // measuring the idle read thread's CPU use
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_LT((cpuSeconds() - before) / wall, 0.2) << "the read thread must not spin on a failing port";

    const std::string oldPath = path_;
    std::string error;
    ASSERT_TRUE(cam_->reopenPort(&error)) << error;
    // The library knows only the name given at opening. If the system hands out another one, it
    // cannot find the port again, so the rest is skipped.
    if (cam_->portPath() != oldPath) GTEST_SKIP() << "the system gave the new terminal another name";
    // Reconnecting is up to the library: the test makes no call for it and keeps its handle.
    ASSERT_TRUE(waitFor([&] { return ORVisConnected(handle_); }, 3000ms));
    EXPECT_EQ(read(reg::DeviceType, value), ORV_StatusOk);
    EXPECT_EQ(value, 0x7A3Du);
}

TEST_F(Uart, DeviceInfoAndConfigurationStorage) {
    open();
    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(ORVgetDeviceInfo(handle_, &info), ORV_StatusOk);
    EXPECT_EQ(info->deviceType, 0x7A3D);
    ASSERT_NE(info->productOrderNumber, nullptr);
    EXPECT_STREQ(info->productOrderNumber, "731-4685");
    EXPECT_EQ(info->serialNumber, 20240002u);
    EXPECT_EQ(info->firmwareVersionMajor, 1);
    EXPECT_EQ(info->firmwareVersionMinor, 4);
    EXPECT_EQ(info->firmwareVersionPatch, 3);
    // The information belongs to the caller until this call, so its strings are compared before
    // it.
    ORVfreeDeviceInfo(info);

    // The camera refuses the command without the shared guard value first.
    EXPECT_EQ(ORVwriteCurrentConfigToNvm(handle_), ORV_StatusOk);
    // A value other than the default of 1000, so that restoring it makes a visible difference.
    cam_->writeRegister(reg::IntegrationTime, 5);
    EXPECT_EQ(ORVrestoreDefaultConfig(handle_), ORV_StatusOk);
    EXPECT_EQ(cam_->readRegister(reg::IntegrationTime), 1000);
}

TEST_F(Uart, OpenChoicesAndFailures) {
    startCamera();
    // All three numbers lead to the serial interface. 31293 is 0x7A3D, the value the camera
    // reports as its device type; the library replaces each with 3.
    for (int32_t type : {31293, 19540, 3}) {
        ORV_Config c = config(type);
        ORV_WrapperInst *h = nullptr;
        ASSERT_EQ(ORVopen(&c, &h), ORV_StatusOk) << type;
        EXPECT_EQ(c.deviceType, 3);
        // Closed in each round, so that the next one can open the same port.
        EXPECT_EQ(ORVclose(&h), ORV_StatusOk);
    }
    ORV_Config same = config();
    // Refused because of the addresses alone; the rest of the configuration is the one that opened
    // above.
    same.uartReceiverAddress = same.uartTransmitterAddress;
    ORV_WrapperInst *h = nullptr;
    EXPECT_EQ(ORVopen(&same, &h), ORV_StatusInvalidParameter);
    EXPECT_TRUE(findEvent("ORVopen uart: Receiver and transmitter adresses must not equal"));

    // A non-const string, because the configuration takes a pointer to writable characters.
    std::string missing = "/dev/velmarix-no-such-port";
    ORV_Config gone = config();
    gone.uartPortName = missing.data();
    EXPECT_EQ(ORVopen(&gone, &h), ORV_StatusDeviceUnreachable);
    EXPECT_TRUE(findEvent("ORVopen uart: Could not open serial port"));
    // A further event names the port; what follows the name is left unchecked.
    auto named = findEvent("ORVopen uart: /dev/velmarix-no-such-port: ");
    ASSERT_TRUE(named);

    // Trying every interface stays quick when the named port is not there.
    ORV_Config any = config(ORV_DeviceTypeAny);
    any.uartPortName = missing.data();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVopen(&any, &h), ORV_StatusDeviceUnreachable);
    // Bounds the whole search over the interfaces, not just the failed opening of the port.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Uart, FrameQueueAndUnsupportedOperations) {
    SerialCameraOptions o;
    o.frameRate = 25;
    // This mode gives frames with a single channel, the distances, as checked below.
    o.imageMode = 12;
    startCamera(o);
    ORV_Config c = config();
    // Without a callback, frames go into the queue and are fetched with ORVgetFrame.
    c.frameArrivedEx = nullptr;
    c.frameQueueLength = 4;
    // When four frames are waiting, a new one pushes out the oldest, so a slow reader gets recent
    // images.
    c.frameQueueMode = ORV_QueueModeDropOldest;
    ASSERT_EQ(ORVopen(&c, &handle_), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    // At 25 images per second one is due every 40 ms, so 3000 ms is ample.
    ASSERT_EQ(ORVgetFrame(handle_, &frame, 3000), ORV_StatusOk);
    ASSERT_EQ(frame->channelsLen, 1);
    EXPECT_EQ(frame->channels[0]->id, ORV_ChannelIdDistance);
    EXPECT_EQ(frame->channels[0]->xRes, 32);
    EXPECT_FLOAT_EQ(frame->temperature1, 30.0f);
    // A frame from the queue belongs to the caller and has to be given back.
    ORVfreeFrame(&frame);
    EXPECT_EQ(ORVflushFrameQueue(handle_), ORV_StatusOk);
    // The serial interface must answer these calls with a clear refusal, not ignore them.
    EXPECT_EQ(ORVsetFrameMode(handle_, ORV_FrameModeDistAmp), ORV_StatusNotSupported);
    EXPECT_EQ(ORVsendReset(handle_), ORV_StatusNotSupported);
    float v = 0;
    EXPECT_EQ(ORVgetLibParam(handle_, ORV_LibParamKeepAliveMsgInterval, &v), ORV_StatusNotSupported);
    EXPECT_TRUE(findEvent("ORVgetLibParam: LibParam is not supported"));
}

} // namespace
