// Several client threads on one handle while the monitor sends keep-alives,
// then close. Meant to run under ThreadSanitizer as well.
#include "eth_fixture.h"

namespace {

using namespace ethtest;

// Runs two client threads on one handle while keep-alives go out at short intervals, then closes
// the handle after both have finished. A client writes a pair of registers, reads it back and
// counts a failure when the status or a value differs. The clients share the handle and the
// failure counter.
class EthThreads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { events().clear(); }
};

TEST_P(EthThreads, TwoClientsAndKeepAlivesThenClose) {
    const uint16_t dataPort = freeUdpPort();
    velmarix::sim::EthCameraOptions options;
    options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    Camera c(options);
    Target t;
    if (GetParam()) t.tcpControl(c.cam.tcpControlPort());
    else t.udpControl(c.cam.udpControlPort());
    t.data(dataPort);
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&t.config, &handle), ORV_StatusOk) << events().dump();
    ASSERT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 0.02f), ORV_StatusOk);

    std::atomic<int> failures{0};
    // The bases 1000 and 2000 keep the two register pairs apart, so a mismatch means answers were
    // mixed up and not that one client overwrote the other.
    auto client = [&](uint32_t base) {
        for (uint32_t i = 0; i < 150; ++i) {
            // Both words change with i, so an answer left over from an earlier round is noticed:
            // base 1000 gives 1000 and 791 first, then 1001 and 790.
            uint32_t words[2] = {base + i, (base + i) ^ 0xFF};
            uint32_t count = 2;
            if (ORVwriteRegister(handle, base, words, &count) != ORV_StatusOk) ++failures;
            uint32_t back[2] = {};
            count = 2;
            if (ORVreadRegister(handle, base, back, &count) != ORV_StatusOk || back[0] != words[0] ||
                back[1] != words[1])
                ++failures;
            if (i % 10 == 0) {
                float bytes = 0;
                (void)ORVgetLibParam(handle, ORV_LibParamDataStreamBytesReceived, &bytes);
                (void)ORVisConnected(handle);
                // 30 ms is longer than the 20 ms keep-alive interval set above.
                std::this_thread::sleep_for(std::chrono::milliseconds(30)); // idle: room for keep-alives
            }
        }
    };
    std::thread a(client, 1000), b(client, 2000);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0) << events().dump();
    // Keep-alives go out whenever both clients pause; at the latest now.
    EXPECT_TRUE(waitFor([] { return events().hasPrefix("Alive"); }));
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    EXPECT_TRUE(events().hasPrefix("UDP data: Connection closed"));
}

INSTANTIATE_TEST_SUITE_P(Control, EthThreads, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Tcp" : "Udp"; });

} // namespace
