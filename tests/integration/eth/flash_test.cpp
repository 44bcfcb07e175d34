// Flash updates and reads against the simulated camera over UDP and TCP
// control: what the device stores, the progress sequence, the device's
// update states, rejected requests, file updates and closing mid-update.
#include "flash_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace flashtest;

namespace {

// Runs flash updates and reads against a simulated camera and checks three things side by side:
// the bytes the camera holds afterwards, the status and percentage pairs gathered by the progress
// callback, and the text in the event log. A test builds a Device, wraps a byte buffer in a config
// with this helper, makes the call and then compares. Reports and Events are reached through
// shared accessors, so a test that makes several calls clears them before a call whose reports or
// events it counts exactly.
ORV_FlashUpdateConfig configFor(ORV_FlashTarget target, Bytes &data, ORV_FlashId flashId = 0, uint32_t address = 0) {
    // The config points into data instead of copying it, so data must stay alive and must not be
    // resized until the library call has returned.
    return ORV_FlashUpdateConfig{target, flashId, address, data.data(), uint32_t(data.size())};
}

TEST(FlashUpdate, UdpPacketsReachTheDeviceWithProgress) {
    Device d(cameraOptions(Control::Udp));
    Bytes data = content(2000);
    ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetArea21, data);
    ASSERT_EQ(ORVflashUpdate(d.handle, &config, Reports::callback), ORV_StatusOk);
    EXPECT_EQ(d.cam.flashContent(21), data);
    const Progress p = Reports::get().all();
    // Fatal on purpose: the slice of four entries and back() below would run past the end of a
    // shorter list.
    ASSERT_GE(p.size(), 5u);
    // Sending takes the range up to 75 percent. The middle values are what 768-byte steps give
    // with the fraction cut off: 768 * 75 / 2000 = 28.8 gives 28, and 1536 * 75 / 2000 = 57.6
    // gives 57.
    EXPECT_EQ(Progress(p.begin(), p.begin() + 4), (Progress{{0, 0}, {0, 28}, {0, 57}, {0, 75}}));
    EXPECT_EQ(p.back(), (std::pair<ORV_Status, int>{ORV_StatusOk, 100}));
    EXPECT_TRUE(nonDecreasing(p));
    EXPECT_EQ(Events::get().countPrefix("ORVflashUpdate: Update success"), 1u);

    // The addressed targets carry flash number and address.
    Bytes second = content(900, 2);
    config = configFor(ORV_FlashTargetAddressed, second, ORV_FlashIdSecond, 0x10000);
    ASSERT_EQ(ORVflashUpdate(d.handle, &config, nullptr), ORV_StatusOk);
    // The camera files this under target 13, flash number 1, at the address from the config.
    EXPECT_EQ(d.cam.flashContent(13, 1, 0x10000), second);
    // This target picks the flash number itself: flashId stays 0, yet the data ends up in flash 2
    // of the same camera target 13.
    config = configFor(ORV_FlashTargetAddressedFlash2, second, 0, 0x20);
    ASSERT_EQ(ORVflashUpdate(d.handle, &config, nullptr), ORV_StatusOk);
    EXPECT_EQ(d.cam.flashContent(13, 2, 0x20), second);
    // One update to area 21 and two addressed ones; a repeated or split update would change the
    // count.
    EXPECT_EQ(d.cam.counters().flashUpdates, 3u);
}

TEST(FlashUpdate, TcpWholeFileReachesTheDeviceWithProgress) {
    Device d(cameraOptions(Control::Tcp));
    Bytes data = content(1000);
    ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetWiggling, data);
    ASSERT_EQ(ORVflashUpdate(d.handle, &config, Reports::callback), ORV_StatusOk);
    EXPECT_EQ(d.cam.flashContent(22), data);
    const Progress p = Reports::get().all();
    // Index 11 is read below, and 13 entries also leave room for at least one report after it.
    ASSERT_GE(p.size(), 13u);
    // One tenth of the 75 percent given to sending is 7.5, cut to 7. Index 11 still shows 75, so
    // the rise to 100 comes later, after the file has gone out.
    EXPECT_EQ(p[1], (std::pair<ORV_Status, int>{ORV_StatusOk, 7}));
    EXPECT_EQ(p[11], (std::pair<ORV_Status, int>{ORV_StatusOk, 75}));
    EXPECT_EQ(p.back(), (std::pair<ORV_Status, int>{ORV_StatusOk, 100}));
    EXPECT_TRUE(nonDecreasing(p));
    EXPECT_EQ(Events::get().countPrefix("ORVflashUpdate: File sent"), 1u);

    // The handle is usable afterwards: the reservation was released.
    uint32_t value = 0;
    EXPECT_EQ(ORVreadRegister(d.handle, 6, &value, nullptr), ORV_StatusOk);
}

TEST(FlashUpdate, DeviceStatesDecideTheResult) {
    struct Case {
        uint16_t finalState;
        ORV_Status result;
        const char *event;
    };
    // The final state the camera reports decides the status: 14 is success, 12 and 6 are two
    // different failures, and 42 stands for a state the library has no meaning for, which must end
    // as unknown and not as success.
    const Case cases[] = {
        {12, ORV_StatusRuntimeError, "ORVflashUpdate: Failed. Response: flashing_failed"},
        {6, ORV_StatusCrcError, "ORVflashUpdate: Packet crc error / file crc error"},
        {14, ORV_StatusOk, "ORVflashUpdate: Update success"},
        {42, ORV_StatusUnknown, "ORVflashUpdate: Failed. The device reported an unknown status"},
    };
    // One device serves all the cases, so this also shows that a failed update does not block the
    // next one on the same handle.
    Device d(cameraOptions(Control::Udp));
    for (const Case &c : cases) {
        // Without clearing, events and reports of the previous case would count towards this one
        // and the exact count of 1 would fail.
        Events::get().clear();
        Reports::get().clear();
        d.cam.faults().flashFinalState = c.finalState;
        Bytes data = content(100, c.finalState);
        ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetArea31, data);
        EXPECT_EQ(ORVflashUpdate(d.handle, &config, Reports::callback), c.result) << c.finalState;
        EXPECT_EQ(Events::get().countPrefix(c.event), 1u) << c.finalState;
        const Progress p = Reports::get().all();
        ASSERT_FALSE(p.empty());
        // A failure ends with percentage 0 whatever was reached before, so the non-decreasing
        // check of the other tests would not hold here.
        EXPECT_EQ(p.back(), (std::pair<ORV_Status, int>{c.result, c.result == ORV_StatusOk ? 100 : 0}));
    }
}

TEST(FlashUpdate, WorkingStatesReportRisingProgress) {
    auto options = cameraOptions(Control::Udp);
    options.flashStepMs = 700; // long enough for the once-a-second poll to see most steps
    Device d(options);
    Bytes data = content(300);
    ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetFirmware, data);
    ASSERT_EQ(ORVflashUpdate(d.handle, &config, Reports::callback), ORV_StatusOk);
    const Progress p = Reports::get().all();
    EXPECT_TRUE(nonDecreasing(p));
    int working = 0;
    // These four values lie between the 75 at the end of sending and the final 100.
    for (int percentage : {80, 85, 90, 95}) working += Reports::get().seen(ORV_StatusOk, percentage);
    // Two of four is enough because polling and camera steps drift apart. With steps of 0.7 s,
    // polls at 1, 2 and 3 s would meet steps 1, 2 and 4 (counted from 0) and miss step 3.
    EXPECT_GE(working, 2);
    EXPECT_EQ(p.back(), (std::pair<ORV_Status, int>{ORV_StatusOk, 100}));
}

TEST(FlashUpdate, RejectedRequests) {
    Device d(cameraOptions(Control::Udp));
    Bytes data = content(10);
    struct Case {
        ORV_FlashUpdateConfig config;
        // Chooses the call under test: true runs ORVflashUpdate, false runs ORVflashRead.
        bool update;
        const char *event;
    };
    // The number in brackets is the library's own value for the target or flash id, not the
    // camera's target number: FPN prints 12 here, while the camera keeps firmware under 12. The
    // last two rows cover both forms of missing data, a null pointer with a length and a valid
    // pointer with length 0.
    const Case cases[] = {
        {configFor(ORV_FlashTargetFpn, data), true, "ORVflashUpdate: FlashTarget not supported  (12)"},
        {configFor(3, data), true, "ORVflashUpdate: FlashTarget not supported  (3)"},
        {configFor(ORV_FlashTargetAddressed, data, 2), true, "ORVflashUpdate: FlashId not supported  (2)"},
        {configFor(ORV_FlashTargetArea25, data), false, "ORVflashRead: FlashTarget not supported  (15)"},
        {configFor(ORV_FlashTargetAddressed, data, 9), false, "ORVflashRead: FlashId not supported  (9)"},
        {ORV_FlashUpdateConfig{ORV_FlashTargetFirmware, 0, 0, nullptr, 10}, true, "ORVflashUpdate: No data"},
        {ORV_FlashUpdateConfig{ORV_FlashTargetFirmware, 0, 0, data.data(), 0}, true, "ORVflashUpdate: No data"},
    };
    // Copied because the calls take a pointer to a modifiable config and the table is const.
    for (Case c : cases) {
        Reports::get().clear();
        Events::get().clear();
        const ORV_Status s = c.update ? ORVflashUpdate(d.handle, &c.config, Reports::callback)
                                      : ORVflashRead(d.handle, &c.config, Reports::callback);
        EXPECT_EQ(s, ORV_StatusInvalidParameter) << c.event;
        EXPECT_EQ(Events::get().countPrefix(c.event), 1u) << c.event;
        // The rejection is the only report; no opening entry with status Ok comes before it.
        EXPECT_EQ(Reports::get().all(), (Progress{{ORV_StatusInvalidParameter, 0}})) << c.event;
    }
    // All the rejections happened in the library, before the camera saw an update.
    EXPECT_EQ(d.cam.counters().flashUpdates, 0u);
    // The front-ends check their arguments without a progress report.
    Reports::get().clear();
    EXPECT_EQ(ORVflashUpdate(d.handle, nullptr, Reports::callback), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVflashRead(nullptr, nullptr, Reports::callback), ORV_StatusInvalidParameter);
    EXPECT_TRUE(Reports::get().all().empty());
}

TEST(FlashRead, TcpReadsIntoTheCallersBuffer) {
    Device d(cameraOptions(Control::Tcp));
    const Bytes stored = content(2000, 5);
    d.cam.setFlashContent(41, stored);

    // The filler value makes a stray write visible in the comparison further down.
    Bytes small(1024, 0xEE);
    ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetArea41, small);
    EXPECT_EQ(ORVflashRead(d.handle, &config, Reports::callback), ORV_StatusOutOfMemory);
    // dataLen works in both directions: the buffer's capacity going in, the number of bytes
    // delivered coming out, and 0 after this failure.
    EXPECT_EQ(config.dataLen, 0u);
    EXPECT_EQ(Events::get().countPrefix("ORVflashRead: Provided burrer too small"), 1u);
    EXPECT_EQ(Reports::get().all().back(), (std::pair<ORV_Status, int>{ORV_StatusOutOfMemory, 0}));
    EXPECT_EQ(small, Bytes(1024, 0xEE)) << "nothing is written into a buffer that is too small";

    Reports::get().clear();
    Bytes big(4096, 0);
    // The config has to be built again, since the failed read left dataLen at 0.
    config = configFor(ORV_FlashTargetArea41, big);
    ASSERT_EQ(ORVflashRead(d.handle, &config, Reports::callback), ORV_StatusOk);
    ASSERT_EQ(config.dataLen, 2000u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 2000), stored);
    const Progress p = Reports::get().all();
    EXPECT_TRUE(nonDecreasing(p));
    EXPECT_TRUE(Reports::get().seen(ORV_StatusOk, 90)) << "the payload arrives in tenths";
    EXPECT_EQ(p.back(), (std::pair<ORV_Status, int>{ORV_StatusOk, 100}));
}

TEST(FlashRead, UdpReadsOneDatagram) {
    Device d(cameraOptions(Control::Udp));
    const Bytes stored = content(1436, 6);
    d.cam.setFlashContent(13, stored, 1, 0x4000);
    // 1436 bytes are the largest payload that fits one answer: with the 64-byte header they make a
    // 1500-byte datagram.
    Bytes buffer(1436);
    ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetAddressed, buffer, 1, 0x4000);
    ASSERT_EQ(ORVflashRead(d.handle, &config, Reports::callback), ORV_StatusOk);
    EXPECT_EQ(buffer, stored);
    // A single datagram has no partial progress, so the closing 100 is the only report.
    EXPECT_EQ(Reports::get().all(), (Progress{{ORV_StatusOk, 100}}));

    // More than one datagram holds: the device refuses.
    d.cam.setFlashContent(43, content(1437));
    Bytes big(4096);
    config = configFor(ORV_FlashTargetArea43, big);
    // The 4096-byte buffer would have room, so the refusal comes from the size of the answer and
    // not from the caller's buffer.
    EXPECT_EQ(ORVflashRead(d.handle, &config, nullptr), ORV_StatusRuntimeError);
    // Nothing stored there.
    config = configFor(ORV_FlashTargetArea11, big);
    EXPECT_EQ(ORVflashRead(d.handle, &config, nullptr), ORV_StatusIllegalOperation);
}

TEST(FlashFile, FirmwareFromAFile) {
    Device d(cameraOptions(Control::Udp));
    // mkstemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/velmarix-flash-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes firmware = content(3000, 9);
    ASSERT_EQ(write(fd, firmware.data(), firmware.size()), ssize_t(firmware.size()));
    close(fd);

    EXPECT_EQ(ORVfirmwareUpdate(d.handle, path, Reports::callback), ORV_StatusOk);
    EXPECT_EQ(d.cam.flashContent(12), firmware);
    EXPECT_EQ(ORVwigglingUpdate(d.handle, path, nullptr), ORV_StatusOk);
    EXPECT_EQ(d.cam.flashContent(22), firmware);
    // FPN and FPPN are K40 targets: rejected over Ethernet after the file was read.
    Events::get().clear();
    EXPECT_EQ(ORVfpnUpdate(d.handle, path, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(Events::get().countPrefix("ORVflashUpdate: FlashTarget not supported  (12)"), 1u);
    // The same path now names a file that does not exist, which the next call relies on.
    std::remove(path);

    Events::get().clear();
    const ORV_Status missing = ORVfirmwareUpdate(d.handle, path, nullptr);
    // The exact status is left open; the event below pins down the reason.
    EXPECT_NE(missing, ORV_StatusOk);
    EXPECT_EQ(Events::get().countPrefix("ORVfirmwareUpdate: Could not open file"), 1u);
    EXPECT_EQ(ORVfppnUpdate(d.handle, nullptr, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVfirmwareUpdate(nullptr, path, nullptr), ORV_StatusInvalidParameter);
}

TEST(FlashUpdate, ClosingEndsAnUpdateThatWaitsForTheDevice) {
    Device d(cameraOptions(Control::Udp));
    d.cam.faults().flashStuck = true;
    Bytes data = content(100);
    ORV_FlashUpdateConfig config = configFor(ORV_FlashTargetArea23, data);
    ORV_Status result = ORV_StatusOk;
    std::thread update([&] { result = ORVflashUpdate(d.handle, &config, Reports::callback); });
    // Closing must hit an update that is already waiting for the camera. The event also proves
    // that the thread has read d.handle, which is set to null below.
    ASSERT_TRUE(waitFor([] { return Events::get().countPrefix("ORVflashUpdate: In progress") > 0; },
                        std::chrono::seconds(20)));
    const auto start = std::chrono::steady_clock::now();
    ORV_WrapperInst *handle = d.handle;
    // The handle is taken out of d because this test closes it itself.
    d.handle = nullptr;
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    update.join();
    // The limit covers both the close and the end of the update thread, so neither may wait for
    // the stuck camera.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Reading result is free of a data race only because join() has returned.
    EXPECT_EQ(result, ORV_StatusIllegalOperation);
    EXPECT_EQ(Reports::get().all().back(), (std::pair<ORV_Status, int>{ORV_StatusIllegalOperation, 0}));
}

} // namespace
