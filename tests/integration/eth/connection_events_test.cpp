// Connection events at the default verbosity (2): an outage of a control
// channel is reported once when it starts and once when it ends, however
// many times the monitor retries in between (every retry is still written
// at level 10, here read back from the event log file).
#include "eth_fixture.h"

#include <fstream>
#include <sstream>

namespace {

using namespace ethtest;
using velmarix::sim::EthCameraOptions;

// Number of times `text` occurs in the file.
size_t occurrences(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string s = all.str();
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

class EthConnectionEvents : public ::testing::Test {
protected:
    void SetUp() override {
        events().clear();
        char pattern[] = "/tmp/velmarix-events-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        logPath = pattern;
    }
    void TearDown() override { std::remove(logPath.c_str()); }
    // Warnings of a channel delivered at the default verbosity.
    size_t warnings(const std::string &channel) const {
        size_t n = 0;
        for (const testsupport::CapturedEvent &e : events().all())
            if (e.status == ORV_StatusWarning && e.text.rfind(channel, 0) == 0) ++n;
        return n;
    }
    std::string logPath;
};

TEST_F(EthConnectionEvents, TcpOutageIsOneWarningThenOneRecovery) {
    auto camera = std::make_unique<Camera>();
    const uint16_t port = camera->cam.tcpControlPort();
    Target t;
    t.tcpControl(port);
    t.config.verbosity = 2;
    t.config.infoEventFilename = logPath.data();
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 0.1f), ORV_StatusOk);

    camera.reset(); // the camera is gone: every reconnect is refused
    ASSERT_TRUE(waitFor([&] { return occurrences(logPath, "TCP control: Connecting...") >= 20; }))
        << events().dump();
    EXPECT_EQ(warnings("TCP control:"), 1u) << events().dump();
    EXPECT_TRUE(events().hasPrefix("TCP control: Connection lost!"));

    EthCameraOptions back;
    back.udpControl.reset();
    back.tcpControl = velmarix::sim::Endpoint{"127.0.0.1", port};
    Camera again(back);
    ASSERT_TRUE(waitFor([&] { return events().countPrefix("TCP control: Connection established") == 2; }))
        << events().dump();
    EXPECT_EQ(warnings("TCP control:"), 1u) << events().dump();
}

TEST_F(EthConnectionEvents, UdpControlOutageIsReportedOnceEachWay) {
    Camera c;
    Target t;
    t.udpControl(c.cam.udpControlPort());
    t.config.verbosity = 2;
    t.config.infoEventFilename = logPath.data();
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 0.1f), ORV_StatusOk);

    c.cam.faults().silent = true;
    ASSERT_TRUE(waitFor([&] { return events().hasPrefix("UDP control: Device not answering"); },
                        std::chrono::seconds(30)))
        << events().dump();
    // Another round of unanswered keep-alives adds nothing at this level.
    const size_t failed = occurrences(logPath, "Failed to send keep-alive-message");
    ASSERT_TRUE(waitFor([&] { return occurrences(logPath, "Failed to send keep-alive-message") > failed; },
                        std::chrono::seconds(30)));
    EXPECT_EQ(events().countPrefix("UDP control: Device not answering"), 1u);

    c.cam.faults().silent = false;
    ASSERT_TRUE(waitFor([&] { return events().hasPrefix("UDP control: Device answering again"); },
                        std::chrono::seconds(30)))
        << events().dump();
    EXPECT_EQ(events().countPrefix("UDP control: Device not answering"), 1u);
    EXPECT_EQ(events().countPrefix("UDP control: Device answering again"), 1u);
}

} // namespace
