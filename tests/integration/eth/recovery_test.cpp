// Recovery without client action: a camera restarted on the same ports (TCP
// control; the UDP control case waits for request time-outs and is in
// tests/slow), and a TCP connection the device closes instead of answering.
#include "eth_fixture.h"
#include "restart_scenario.h"

namespace {

using namespace ethtest;

TEST(EthRecovery, TcpCameraRestartedOnTheSamePortsStreamsAgain) {
    restartOnTheSamePorts(true, "TCP control: Connection lost!", "TCP control: Connection established", 2,
                          std::chrono::seconds(10));
}

// The device closes the connection instead of answering one request: that
// request fails, the monitor reconnects, and every later request is answered
// with its own data.
TEST(EthRecovery, RequestThatMeetsAClosedTcpConnectionFailsAndTheNextOnesWork) {
    events().clear();
    Camera c;
    Target t;
    t.tcpControl(c.cam.tcpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 0.0f), ORV_StatusOk);
    c.cam.faults().dropTcp = 1;
    uint32_t value = 0;
    EXPECT_EQ(ORVreadRegister(o.handle, 6, &value, nullptr), ORV_StatusDeviceUnreachable);
    EXPECT_TRUE(events().hasPrefix("TCP control receive: Error on socket")) << events().dump();
    ASSERT_TRUE(waitFor([&] { return events().countPrefix("TCP control: Connection established") == 2; }))
        << events().dump();
    const std::pair<uint32_t, uint32_t> expected[] = {
        {6, c.cam.options().deviceType},
        {12, c.cam.options().serialNumber & 0xFFFF},
        {13, c.cam.options().serialNumber >> 16},
        {10, c.cam.options().frameRate},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto &[address, want] : expected) EXPECT_EQ(o.read(address), want) << address;
    EXPECT_EQ(c.cam.counters().tcpConnections.load(), 2u);
}

} // namespace
