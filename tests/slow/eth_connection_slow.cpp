// Ethernet connections with the long timeouts: a device that never answers
// (5 s open timeout) and UDP control requests that time out (4 s) and recover.
#include "eth_fixture.h"

namespace {

using namespace ethtest;

TEST(EthSlow, SilentDeviceTimesOutTheOpen) {
    events().clear();
    Camera c;
    c.cam.faults().silent = true;
    Target t;
    t.udpControl(c.cam.udpControlPort()).tcpControl(c.cam.tcpControlPort());
    ORV_WrapperInst *handle = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVopen(&t.config, &handle), ORV_StatusDeviceUnreachable);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(events().hasPrefix("ORVopen Eth: Timeout, aborting connecting to the device"));
    EXPECT_TRUE(events().hasPrefix("ConnectionMonitorThread terminated"));
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    // Closing after the timeout does not wait for the keep-alive in flight.
    EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST(EthSlow, UdpControlTimeoutsAndRecovery) {
    events().clear();
    Camera c;
    Target t;
    t.udpControl(c.cam.udpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 0.1f), ORV_StatusOk);
    c.cam.faults().silent = true;
    ASSERT_TRUE(waitFor([&] { return o.inst().udpControlConnectionStatus == ORV_EthConnectionStatusUnanswered; },
                        std::chrono::milliseconds(15000)));
    EXPECT_FALSE(ORVisConnected(o.handle));
    EXPECT_TRUE(events().hasPrefix("UDP control receive: Error on socket"));
    // The socket stays and keep-alives go on; one answer brings it back.
    c.cam.faults().silent = false;
    ASSERT_TRUE(waitFor([&] { return ORVisConnected(o.handle); }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(o.read(6), c.cam.options().deviceType);
}

} // namespace

namespace {

// A device that stops answering holds a device-information read (and so the
// start of a recording) up for one register block's tries, not for all five
// blocks'.
TEST(EthSlow, DeviceInformationFromASilentDeviceIsBounded) {
    events().clear();
    Camera c;
    Target t;
    t.udpControl(c.cam.udpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    c.cam.faults().silent = true;
    ORV_DeviceInfo *info = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVgetDeviceInfo(o.handle, &info), ORV_StatusOk);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->serialNumber, 0u);
    ORVfreeDeviceInfo(info);
    // One block's three 4 s tries, after a keep-alive that may be in flight
    // with its own (before: all five blocks, 60 s and more).
    EXPECT_LT(took, std::chrono::milliseconds(30000)) << events().dump();
}

} // namespace
