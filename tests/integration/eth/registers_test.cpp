// Register access and device settings against the simulated camera, over UDP
// and over TCP control.
#include "eth_fixture.h"

#include <cmath>

namespace {

using namespace ethtest;
using velmarix::sim::EthCameraOptions;

// Checks register access, settings, device information and library parameters, with the same tests
// run over UDP and over TCP control. SetUp starts a camera, points the target at its control port
// for the chosen transport and opens a handle; the tests then call the library through that
// handle. Results are compared with the camera's registers, read directly through cam(), so an
// error that cancels out between a library write and a library read still shows. Faults and
// registers are also changed there, behind the library's back.
class EthRegisters : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        events().clear();
        // options() is virtual so that a derived fixture can supply another camera; the override
        // takes effect because SetUp runs after construction has finished.
        camera = std::make_unique<Camera>(options());
        if (GetParam()) target.tcpControl(camera->cam.tcpControlPort());
        else target.udpControl(camera->cam.udpControlPort());
        opened = std::make_unique<Opened>(target);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // handle without checking it.
        ASSERT_EQ(opened->status, ORV_StatusOk) << events().dump();
        handle = opened->handle;
    }
    void TearDown() override {
        // The client side goes first, while the camera it talks to still exists.
        opened.reset();
        camera.reset();
    }
    virtual EthCameraOptions options() { return {}; }
    velmarix::sim::EthCamera &cam() { return camera->cam; }

    std::unique_ptr<Camera> camera;
    Target target;
    std::unique_ptr<Opened> opened;
    // A plain copy of the handle held by opened; it must not be used after opened has been reset.
    ORV_WrapperInst *handle = nullptr;
};

TEST_P(EthRegisters, BlockReadAndWriteRoundTrip) {
    // 0x12222 does not fit a 16-bit register, and it is expected back as 0x2222.
    uint32_t values[5] = {0x1111, 0x12222, 0x3333, 0xFFFF, 0};
    uint32_t count = 5;
    ASSERT_EQ(ORVwriteRegister(handle, 300, values, &count), ORV_StatusOk);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(cam().readRegister(301), 0x2222); // the low 16 bits travel
    uint32_t back[5] = {};
    count = 5;
    ASSERT_EQ(ORVreadRegister(handle, 300, back, &count), ORV_StatusOk);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(back[0], 0x1111u);
    EXPECT_EQ(back[1], 0x2222u);
    EXPECT_EQ(back[3], 0xFFFFu);

    // Over UDP a response carries at most 718 registers.
    std::vector<uint32_t> many(718);
    // 718 registers of 2 bytes are 1436 bytes, which together with the 64-byte header fill a
    // 1500-byte datagram.
    count = 718;
    EXPECT_EQ(ORVreadRegister(handle, 1000, many.data(), &count), ORV_StatusOk);
    EXPECT_EQ(count, 718u);
}

TEST_P(EthRegisters, AddressAndCountChecks) {
    uint32_t value[2] = {};
    uint32_t count = 1;
    // The last address is valid as long as the block ends there; with a count of 2 it would need
    // 0x10000 as well.
    EXPECT_EQ(ORVreadRegister(handle, 0xFFFF, value, &count), ORV_StatusOk);
    count = 2;
    EXPECT_EQ(ORVreadRegister(handle, 0xFFFF, value, &count), ORV_StatusInvalidParameter);
    // A rejected call sets the count to 0, so a caller that looks only at the count does not use
    // stale values.
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(events().hasPrefix("ORVreadRegisters: Address overflow"));
    count = 0;
    EXPECT_EQ(ORVreadRegister(handle, 1, value, &count), ORV_StatusInvalidParameter);
    EXPECT_TRUE(events().hasPrefix("ORVreadRegisters: Length is 0"));
    count = 1;
    EXPECT_EQ(ORVwriteRegister(handle, 0x10000, value, &count), ORV_StatusInvalidParameter);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(events().hasPrefix("ORVwriteRegisters: Address overflow"));
    EXPECT_EQ(ORVETHreadRegister(handle, 1, nullptr, nullptr), ORV_StatusInvalidParameter);
}

TEST_P(EthRegisters, Settings) {
    uint32_t integration = 0;
    ASSERT_EQ(ORVsetIntegrationTime(handle, 1234), ORV_StatusOk);
    ASSERT_EQ(ORVgetIntegrationTime(handle, &integration), ORV_StatusOk);
    EXPECT_EQ(integration, 1234u);
    // Accepted values are those a 16-bit register can hold, without 0: 65536 is the first one too
    // large.
    EXPECT_EQ(ORVsetIntegrationTime(handle, 0), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVsetIntegrationTime(handle, 65536), ORV_StatusInvalidParameter);

    float fps = 0;
    ASSERT_EQ(ORVsetFrameRate(handle, 10.9f), ORV_StatusOk);
    // The fraction is cut, not rounded: 10.9 is stored as 10.
    EXPECT_EQ(cam().readRegister(10), 10);
    ASSERT_EQ(ORVgetFrameRate(handle, &fps), ORV_StatusOk);
    EXPECT_EQ(fps, 10.0f);
    // Cutting the fraction would turn 0.5 into a frame rate of 0.
    EXPECT_EQ(ORVsetFrameRate(handle, 0.5f), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVsetFrameRate(handle, 70000.0f), ORV_StatusInvalidParameter);
    // NaN needs its own case because comparisons such as x < 1 and x > 65535 are both false for
    // it.
    EXPECT_EQ(ORVsetFrameRate(handle, NAN), ORV_StatusInvalidParameter);

    // The nearest frequency of the device type's table is written.
    uint32_t valid = 0;
    int32_t index = -1;
    // The expected frequency and its table index come from the library's lookup, so the test does
    // not depend on the table's contents.
    ASSERT_EQ(ORVgetValidModFreq(cam().options().deviceType, 30100000, &valid, &index), ORV_StatusOk);
    ASSERT_EQ(ORVsetModulationFrequency(handle, 30100000), ORV_StatusOk);
    uint32_t hz = 0;
    ASSERT_EQ(ORVgetModulationFrequency(handle, &hz), ORV_StatusOk);
    // The frequency travels in units of 10 kHz, and the integer division drops the rest: 30125000
    // would read back as 30120000.
    EXPECT_EQ(hz, valid / 10000 * 10000);

    // The offset register belongs to the current frequency's index.
    ASSERT_EQ(ORVsetGlobalOffset(handle, -200.7f), ORV_StatusOk);
    // -200.7 is cut to -200 and stored in two's complement: 65536 - 200 = 65336 = 0xFF38.
    EXPECT_EQ(cam().readRegister(static_cast<uint16_t>(193 + index)), 0xFF38);
    float offset = 0;
    ASSERT_EQ(ORVgetGlobalOffset(handle, &offset), ORV_StatusOk);
    EXPECT_EQ(offset, -200.0f);
    // 40000 lies above 32767, the largest value of a signed 16-bit register.
    EXPECT_EQ(ORVsetGlobalOffset(handle, 40000.0f), ORV_StatusInvalidParameter);
}

TEST_P(EthRegisters, ModulationSettingsOfAnUnknownDeviceType) {
    // The type changes after the handle was opened, so the calls below must use the register's
    // current value; 0x1234 is the 4660 in the event.
    cam().writeRegister(6, 0x1234);
    EXPECT_EQ(ORVsetModulationFrequency(handle, 20000000), ORV_StatusNotSupported);
    EXPECT_TRUE(events().hasPrefix("ORVsetModulationFrequency: Not supported for this deviceType  (4660)"));
    float offset = 1;
    EXPECT_EQ(ORVgetGlobalOffset(handle, &offset), ORV_StatusNotSupported);
    // Started at 1 to show that the failing call writes 0 to its output.
    EXPECT_EQ(offset, 0.0f);
    EXPECT_TRUE(events().hasPrefix("ORVgetGlobalOffset: Not supported for this deviceType"));
    EXPECT_EQ(ORVsetGlobalOffset(handle, 1.0f), ORV_StatusNotSupported);
    EXPECT_TRUE(events().hasPrefix("ORVETHsetGlobalOffset: Not supported for this deviceType"));
}

TEST_P(EthRegisters, FrameModeKeepsOtherBitsAndIsVerified) {
    cam().writeRegister(4, 0x0807);
    ASSERT_EQ(ORVsetFrameMode(handle, ORV_FrameModeXYZ), ORV_StatusOk);
    // From 0x0807 to 0x081F only bits 3 and 4 are added. Bit 11 and the three low bits belong to
    // other settings and must survive, which takes a read before the write.
    EXPECT_EQ(cam().readRegister(4), 0x081F);
    EXPECT_EQ(ORVsetFrameMode(handle, ORV_FrameModeCurrentConfig), ORV_StatusOk);
    EXPECT_EQ(ORVsetFrameMode(handle, ORV_FrameModeIntensities), ORV_StatusNotSupported);
    EXPECT_TRUE(events().hasPrefix("ORVsetFrameMode: frameMode not supported by Ethernet  (9)"));
    // The camera now leaves the mode unchanged when it is written. The library can notice this
    // only by reading the register back, and then reports the mode as unsupported.
    cam().faults().ignoreFrameMode = true;
    EXPECT_EQ(ORVsetFrameMode(handle, ORV_FrameModeDistAmp), ORV_StatusNotSupported);
    EXPECT_TRUE(events().hasPrefix("ORVsetFrameMode: frameMode not supported by this device  (1)"));
}

TEST_P(EthRegisters, DeviceInformation) {
    // The library allocates the structure, and each successful call needs its own
    // ORVfreeDeviceInfo.
    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(ORVgetDeviceInfo(handle, &info), ORV_StatusOk);
    ASSERT_NE(info, nullptr);
    const EthCameraOptions &o = cam().options();
    EXPECT_EQ(info->deviceType, o.deviceType);
    EXPECT_EQ(info->serialNumber, o.serialNumber);
    EXPECT_EQ(info->firmwareVersionMajor, o.firmwareMajor);
    EXPECT_EQ(info->firmwareVersionMinor, o.firmwareMinor);
    EXPECT_EQ(info->firmwareVersionPatch, o.firmwarePatch);
    EXPECT_EQ(info->infoWord1, o.infoWord1);
    EXPECT_EQ(info->infoWord2, o.infoWord2);
    EXPECT_EQ(info->infoWord3, o.infoWord3);
    ASSERT_NE(info->productOrderNumber, nullptr);
    EXPECT_STREQ(info->productOrderNumber, "731-4050-1");
    // The lengths are fatal checks because the address bytes are indexed below.
    ASSERT_EQ(info->deviceMacAddrLen, 6u);
    ASSERT_EQ(info->deviceIpAddrLen, 4u);
    // Registers 580/581 hold the address low half first.
    const uint16_t hi = cam().readRegister(581), lo = cam().readRegister(580);
    EXPECT_EQ(info->deviceIpAddr[0], hi >> 8);
    EXPECT_EQ(info->deviceIpAddr[1], hi & 0xFF);
    EXPECT_EQ(info->deviceIpAddr[2], lo >> 8);
    EXPECT_EQ(info->deviceIpAddr[3], lo & 0xFF);
    EXPECT_EQ(info->tcpControlPort, cam().readRegister(586));
    EXPECT_EQ(info->udpControlPort, 0);
    EXPECT_EQ(ORVfreeDeviceInfo(info), ORV_StatusOk);

    // Without the number registers the device table supplies the text.
    cam().writeRegister(0x570, 0);
    cam().writeRegister(6, 0x5032);
    ASSERT_EQ(ORVgetDeviceInfo(handle, &info), ORV_StatusOk);
    EXPECT_STREQ(info->productOrderNumber, "731-4067");
    EXPECT_EQ(ORVfreeDeviceInfo(info), ORV_StatusOk);
}

TEST_P(EthRegisters, ResetAndConfigurationCommands) {
    // Taken as a baseline, so the test does not depend on the counter starting at 0.
    const uint64_t resets = cam().counters().resets;
    EXPECT_EQ(ORVsendReset(handle), ORV_StatusOk);
    EXPECT_EQ(cam().counters().resets.load(), resets + 1);
    EXPECT_EQ(ORVwriteCurrentConfigToNvm(handle), ORV_StatusOk);
    EXPECT_EQ(ORVrestoreDefaultConfig(handle), ORV_StatusOk);
    // A result code the command does not accept as success becomes a runtime error, and the code
    // itself appears only in the event.
    cam().faults().nvmResult = 7;
    EXPECT_EQ(ORVwriteCurrentConfigToNvm(handle), ORV_StatusRuntimeError);
    EXPECT_TRUE(events().hasPrefix("ORVwriteCurrentConfigToNvm() failed  (7)"));
}

TEST_P(EthRegisters, LibraryParameters) {
    float value = -1;
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, &value), ORV_StatusOk);
    EXPECT_EQ(value, 2.0f);
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, -1.0f), ORV_StatusInvalidParameter);
    EXPECT_TRUE(events().hasPrefix("ORVsetLibParam: Interval must be >= 0"));

    // With the control CRC on, requests carry a data CRC and still succeed.
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamCrcControlEnabled, 5.0f), ORV_StatusOk);
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamCrcControlEnabled, &value), ORV_StatusOk);
    // The parameter is a switch: 5.0 turns it on and reads back as 1.0.
    EXPECT_EQ(value, 1.0f);
    uint32_t words[2] = {0xAB, 0xCD};
    uint32_t count = 2;
    EXPECT_EQ(ORVwriteRegister(handle, 400, words, &count), ORV_StatusOk);
    EXPECT_EQ(cam().readRegister(401), 0xCD);

    // Read-and-reset counters read 0 the second time.
    for (ORV_LibParam p : {ORV_LibParamDataStreamBytesReceived, ORV_LibParamDatagramsReceived,
                           ORV_LibParamFramesDelivered, ORV_LibParamFramesDroppedByQueue}) {
        EXPECT_EQ(ORVgetLibParam(handle, p, &value), ORV_StatusOk) << p;
        EXPECT_EQ(ORVgetLibParam(handle, p, &value), ORV_StatusOk) << p;
        EXPECT_EQ(value, 0.0f) << p;
    }
    // Set directly in the instance, since no frames arrive here that could be incomplete.
    opened->inst().stats.framesIncomplete = 3;
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamFramesIncomplete, &value), ORV_StatusOk);
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(ORVgetLibParam(handle, ORV_LibParamStreamPos, &value), ORV_StatusNotSupported);
    EXPECT_TRUE(events().hasPrefix("ORVgetLibParam: LibParam not supported"));
    EXPECT_EQ(ORVsetLibParam(handle, ORV_LibParamStreamPos, 1.0f), ORV_StatusNotSupported);
}

TEST_P(EthRegisters, FrameQueueAndRecordingWithoutDataChannel) {
    ORV_Frame *frame = nullptr;
    // Without a frame queue the call is refused as an illegal operation, not reported as a
    // time-out.
    EXPECT_EQ(ORVgetFrame(handle, &frame, 10), ORV_StatusIllegalOperation);
    EXPECT_EQ(ORVflushFrameQueue(handle), ORV_StatusIllegalOperation);
    EXPECT_TRUE(events().hasPrefix("ORVgetFrame: Frame queueing must be enabled in ORVopen"));
    EXPECT_EQ(ORVETHstartGrabbing(handle, nullptr, nullptr, nullptr), ORV_StatusOk);
}

// The parameter selects the transport, false for UDP and true for TCP, and the generator puts that
// name into the test names.
INSTANTIATE_TEST_SUITE_P(Control, EthRegisters, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Tcp" : "Udp"; });

} // namespace
