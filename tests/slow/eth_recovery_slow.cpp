// Recovery that waits for control time-outs (4 s per try): a camera
// restarted on the same UDP control port, and answers later than the time-out.
#include "eth_fixture.h"
#include "restart_scenario.h"

namespace {

using namespace ethtest;

TEST(EthRecoverySlow, UdpCameraRestartedOnTheSamePortsStreamsAgain) {
    restartOnTheSamePorts(false, "UDP control: Device not answering", "UDP control: Device answering again", 1,
                          std::chrono::seconds(40));
}

// The camera answers later than the library waits (UDP: three tries of 4 s;
// TCP: one of 4 s): the read fails, never Ok with another request's data.
// Once the camera is quick again (over TCP: once the monitor has connected
// anew), every read returns its own register, although the late answers to
// the failed read are still arriving.
class EthLateAnswers : public ::testing::TestWithParam<bool> {};

TEST_P(EthLateAnswers, TimeOutThenOnlyTheirOwnAnswers) {
    events().clear();
    const bool tcp = GetParam();
    Camera c;
    Target t;
    if (tcp) t.tcpControl(c.cam.tcpControlPort());
    else t.udpControl(c.cam.udpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 0.0f), ORV_StatusOk);

    c.cam.faults().controlDelayMs = tcp ? 6000 : 13000;
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(ORVreadRegister(o.handle, 6, &value, nullptr), ORV_StatusDeviceUnreachable)
        << events().dump();
    c.cam.faults().controlDelayMs = 0;
    if (tcp) {
        ASSERT_TRUE(waitFor([&] { return events().countPrefix("TCP control: Connection established") == 2; },
                            std::chrono::seconds(15)))
            << events().dump();
    }

    const std::pair<uint32_t, uint32_t> expected[] = {
        {12, c.cam.options().serialNumber & 0xFFFF},
        {13, c.cam.options().serialNumber >> 16},
        {10, c.cam.options().frameRate},
        {6, c.cam.options().deviceType},
    };
    for (int round = 0; round < 4; ++round)
        for (const auto &[address, want] : expected) {
            value = 0xFFFFFFFF;
            EXPECT_EQ(ORVreadRegister(o.handle, address, &value, nullptr), ORV_StatusOk)
                << address << "\n"
                << events().dump();
            EXPECT_EQ(value, want) << "register " << address;
        }
    EXPECT_FALSE(events().hasPrefix("Eth: parseControlHeader")) << events().dump();
    if (!tcp) {
        EXPECT_TRUE(events().hasPrefix("UDP receive: Discarded a datagram that does not answer the request"));
    }
}

INSTANTIATE_TEST_SUITE_P(Control, EthLateAnswers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &c) { return c.param ? "Tcp" : "Udp"; });

} // namespace
