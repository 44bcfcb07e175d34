// Opening, monitoring and closing Ethernet connections against the simulated
// camera.
#include "eth_fixture.h"

namespace {

using namespace ethtest;
using velmarix::sim::EthCameraOptions;

// Each test builds a target configuration, opens it against a simulated camera or a bare port, and
// then judges the result by status codes, connection states, register values, camera counters and
// logged events. Control requests go over UDP or TCP, while frames arrive on a separate data port.
// A monitor keeps the connection alive and reconnects it, so effects that arise on other threads
// are polled with waitFor instead of being checked at once. The event log is shared by the tests,
// and the checks match event text by prefix.
class EthConnection : public ::testing::Test {
protected:
    // The log is not a member of the fixture, so without this a line left by an earlier test could
    // satisfy a prefix check.
    void SetUp() override { events().clear(); }
};

TEST_F(EthConnection, UdpControlWinsWhenBothControlChannelsAreGiven) {
    Camera c;
    Target t;
    t.udpControl(c.cam.udpControlPort()).tcpControl(c.cam.tcpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk) << events().dump();
    EXPECT_EQ(t.config.deviceType, ORV_DeviceTypeGenericEth);
    EXPECT_TRUE(ORVisRunning(o.handle));
    EXPECT_TRUE(ORVisConnected(o.handle));
    EXPECT_EQ(o.inst().udpControlConnectionStatus, ORV_EthConnectionStatusAlive);
    EXPECT_EQ(o.inst().tcpControlConnectionStatus, ORV_EthConnectionStatusNone);
    EXPECT_EQ(o.read(6), c.cam.options().deviceType);
    // The TCP port was offered too, so zero connections shows that the channel was never tried,
    // not merely closed again.
    EXPECT_EQ(c.cam.counters().tcpConnections.load(), 0u);
    EXPECT_TRUE(events().hasPrefix("UDP control: Connection open"));
    // The handle's JPEG switch and undistortion state come with the open.
    ASSERT_NE(o.handle->jpgInst, nullptr);
    EXPECT_EQ(*o.handle->jpgInst, 1);
    ASSERT_NE(o.handle->undistortInst, nullptr);
    EXPECT_EQ(o.handle->undistortInst->enabled, 1);
}

TEST_F(EthConnection, TcpControlOnlyWithFrameMode) {
    Camera c;
    c.cam.writeRegister(4, 0x8001);
    Target t;
    t.tcpControl(c.cam.tcpControlPort());
    t.config.frameMode = ORV_FrameModeXYZ;
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk) << events().dump();
    // The frame mode goes into the register from bit 3 upwards and the other bits survive: 0x8001
    // | 0x18 gives 0x8019. The start value has bits set on both sides of that field to reveal an
    // overwrite.
    EXPECT_EQ(c.cam.readRegister(4), 0x8001 | (3 << 3));
    EXPECT_EQ(o.inst().tcpControlConnectionStatus, ORV_EthConnectionStatusAlive);
    // The serial number spans two 16-bit registers, with the low half in 12 and the high half in
    // 13.
    EXPECT_EQ(o.read(12) | (o.read(13) << 16), c.cam.options().serialNumber);
    EXPECT_EQ(c.cam.counters().tcpConnections.load(), 1u);
    EXPECT_TRUE(events().hasPrefix("TCP control: Connection established"));
}

TEST_F(EthConnection, DataChannelStartsTheFrameThread) {
    // The port is picked before either side exists because the camera needs it as its destination
    // and the library as its listening port.
    const uint16_t dataPort = freeUdpPort();
    EthCameraOptions options;
    options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    Camera c(options);
    Target t;
    t.udpControl(c.cam.udpControlPort()).data(dataPort);
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk) << events().dump();
    EXPECT_EQ(o.inst().udpDataConnectionStatus, ORV_EthConnectionStatusAlive);
    EXPECT_TRUE(o.inst().udpDataThread.joinable());
    // The frame thread counts what arrives on the data socket.
    float bytes = 0;
    EXPECT_TRUE(waitFor([&] {
        float more = 0;
        EXPECT_EQ(ORVgetLibParam(o.handle, ORV_LibParamDataStreamBytesReceived, &more), ORV_StatusOk);
        // Every poll adds to the sum, so the check also holds when reading the parameter resets
        // its count.
        bytes += more;
        return bytes > 0;
    }));
    // Frames reach the queue, and a recording started on the handle is
    // stopped by its close.
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(o.handle, &frame, 5000), ORV_StatusOk) << events().dump();
    ORVfreeFrame(&frame);
    const std::string file = std::string(VELMARIX_BINARY_DIR) + "/eth_recording_test.moxstream";
    // The path stays in a named string because the configuration takes only a raw pointer into it.
    ORV_GrabbingConfig grabbing{const_cast<char *>(file.c_str())};
    ASSERT_EQ(ORVstartGrabbing(o.handle, &grabbing), ORV_StatusOk) << events().dump();
    EXPECT_NE(o.inst().grabInst.load(), nullptr);
}

TEST_F(EthConnection, DataOnlyOpensWithoutControl) {
    Target t;
    t.data(freeUdpPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk) << events().dump();
    EXPECT_TRUE(ORVisConnected(o.handle));
    ORV_Frame *frame = nullptr;
    // Nothing sends to this port, so the open succeeds without any traffic and the empty queue
    // shows up as a timeout.
    EXPECT_EQ(ORVgetFrame(o.handle, &frame, 1), ORV_StatusTimeOut);
}

TEST_F(EthConnection, RejectedConfigurations) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the edits capture nothing; each is applied to
        // a fresh Target, so no case inherits another's changes.
        void (*edit)(Target &);
        const char *text;
    } cases[] = {
        {"no address", [](Target &) {}, "ORVopen Eth: Parameters tcpDeviceIpAddr, udpControlOutIpAddr and"},
        {"ports zero",
         [](Target &t) {
             // Both addresses are supplied here, which gets past the address check, and only the
             // zero ports are left to reject.
             t.data(0).tcpControl(0);
             t.config.frameQueueLength = 0;
             t.config.frameQueueMode = 0;
             // The callback counts as a consumer, so switching the queue off is not what gets this
             // case refused.
             t.config.frameArrivedEx = [](ORV_WrapperInst *, ORV_Frame *) {};
         },
         "ORVopen Eth: No connection information. Aborting."},
        {"data without consumer",
         [](Target &t) {
             // Nonzero ports pass the connection check; with the queue off and no callback set,
             // frames would have nowhere to go.
             t.data(5000).tcpControl(5001);
             t.config.frameQueueLength = 0;
             t.config.frameQueueMode = 0;
         },
         "ORVopen Eth: A data interface connection is given, but queueing"},
        {"ipv6 length",
         [](Target &t) {
             t.data(5000);
             t.config.udpDataIpAddrLen = 16;
         },
         "ORVopen Eth: Only IPv4 supported, set udpDataIpAddrLen = 4"},
    };
    for (const auto &c : cases) {
        events().clear();
        Target t;
        c.edit(t);
        ORV_WrapperInst *handle = nullptr;
        EXPECT_EQ(ORVopen(&t.config, &handle), ORV_StatusInvalidParameter) << c.name;
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(events().hasPrefix(c.text)) << c.name << "\n" << events().dump();
        // The refusal has to come before any attempt to connect the data channel.
        EXPECT_FALSE(events().hasPrefix("UDP data: Connecting")) << c.name;
    }
}

TEST_F(EthConnection, DeviceIdentityChecks) {
    struct Case {
        const char *name;
        const char *pon;
        uint32_t serial;
        // These are the three numeric parts of the PON. Registers 123, 4567, 8 accept the bare
        // middle part "4567", and 7, 12, 3 accept "007-0012-3". When all three are zero, the
        // expected PON is found through the device type.
        uint16_t ponRegisters[3];
        uint16_t deviceType;
        ORV_Status status;
        const char *text;
    } cases[] = {
        {"pon part matches", "4567", 0, {123, 4567, 8}, 0x9BA6, ORV_StatusOk, nullptr},
        {"pon zero padded", "007-0012-3", 0, {7, 12, 3}, 0x9BA6, ORV_StatusOk, nullptr},
        {"pon differs", "4568", 0, {123, 4567, 8}, 0x9BA6, ORV_StatusDeviceUnreachable,
         "ORVopen Eth: Connected, but PON does not match"},
        {"pon from device table", "731-4067", 0, {0, 0, 0}, 0x5032, ORV_StatusOk, nullptr},
        {"serial matches", nullptr, 20240001, {731, 4050, 1}, 0x9BA6, ORV_StatusOk, nullptr},
        {"serial differs", nullptr, 42, {731, 4050, 1}, 0x9BA6, ORV_StatusDeviceUnreachable,
         "ORVopen Eth: Connected, but serial number does not match  (20240001)"},
    };
    for (const auto &k : cases) {
        events().clear();
        EthCameraOptions options;
        options.deviceType = k.deviceType;
        std::copy(k.ponRegisters, k.ponRegisters + 3, options.pon);
        Camera c(options);
        Target t;
        t.udpControl(c.cam.udpControlPort());
        // A null PON or a zero serial number leaves that property unchecked, so each row tests one
        // of them.
        t.config.pon = const_cast<char *>(k.pon);
        t.config.serialNumber = k.serial;
        Opened o(t);
        EXPECT_EQ(o.status, k.status) << k.name << "\n" << events().dump();
        if (k.text) {
            // The device did answer, yet a mismatch must not leave the caller with a handle.
            EXPECT_EQ(o.handle, nullptr);
            EXPECT_TRUE(events().hasPrefix(k.text)) << k.name << "\n" << events().dump();
        }
    }
}

TEST_F(EthConnection, DroppedTcpConnectionIsReestablished) {
    Camera c;
    Target t;
    t.tcpControl(c.cam.tcpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    c.cam.dropTcpConnections();
    uint32_t value = 0;
    // A keep-alive may find the dead connection first and the monitor reconnect
    // before this request runs; otherwise the request itself meets the drop.
    const ORV_Status first = ORVreadRegister(o.handle, 6, &value, nullptr);
    if (first != ORV_StatusOk) {
        EXPECT_EQ(first, ORV_StatusDeviceUnreachable);
        EXPECT_TRUE(events().hasPrefix("TCP control receive: Error on socket") ||
                    events().hasPrefix("TCP control transmit: Error on socket"))
            << events().dump();
    }
    // The first of the two events belongs to the open and the second to the reconnect.
    ASSERT_TRUE(waitFor([&] { return events().countPrefix("TCP control: Connection established") == 2; }))
        << events().dump();
    EXPECT_TRUE(events().hasPrefix("TCP control: Connection lost!"));
    // The same handle must work again without being reopened.
    EXPECT_EQ(o.read(6), c.cam.options().deviceType);
    EXPECT_EQ(c.cam.counters().tcpConnections.load(), 2u);
}

TEST_F(EthConnection, KeepAlivesFlowOnlyWhileIdle) {
    Camera c;
    Target t;
    t.udpControl(c.cam.udpControlPort());
    Opened o(t);
    ASSERT_EQ(o.status, ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 0.1f), ORV_StatusOk);
    const uint64_t before = c.cam.counters().keepAlives;
    EXPECT_TRUE(waitFor([&] { return c.cam.counters().keepAlives >= before + 3; }));
    // Requests push the keep-alive time on: none is sent while they flow.
    ASSERT_EQ(ORVsetLibParam(o.handle, ORV_LibParamKeepAliveMsgInterval, 1000.0f), ORV_StatusOk);
    (void)o.read(6);
    // The read above has already moved the next keep-alive out by the new interval. Without it,
    // one still due under the short interval could arrive after this snapshot and break the
    // comparison.
    const uint64_t during = c.cam.counters().keepAlives;
    for (int i = 0; i < 20; ++i) (void)o.read(6);
    EXPECT_EQ(c.cam.counters().keepAlives.load(), during);
    EXPECT_TRUE(events().hasPrefix("Alive"));
}

TEST_F(EthConnection, CloseWakesARequestInFlight) {
    Camera c;
    Target t;
    t.udpControl(c.cam.udpControlPort());
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&t.config, &handle), ORV_StatusOk);
    ASSERT_EQ(ORVsetLibParam(handle, ORV_LibParamKeepAliveMsgInterval, 0.0f), ORV_StatusOk);
    ORV_EthLibInst &inst = *orvEthInst(handle);
    ASSERT_TRUE(waitFor([&] { return useCount(inst) == 1; })); // the monitor only
    // The delay is set only after the open, whose own requests would otherwise be held up as well.
    c.cam.faults().controlDelayMs = 3000;
    ORV_Status requestStatus = ORV_StatusOk;
    std::thread client([&] {
        uint32_t value = 0;
        // The interface function itself: the front-end would still touch the
        // handle after its call returned, and the handle is being closed.
        requestStatus = ORVETHreadRegister(handle, 6, &value, nullptr);
    });
    // A count of 2 proves that the client is inside its request. Without this wait, close might
    // run first and there would be nothing to wake.
    ASSERT_TRUE(waitFor([&] { return useCount(inst) == 2; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    const auto took = std::chrono::steady_clock::now() - start;
    client.join();
    // Joining first makes the client's write to requestStatus visible here. The status must name
    // the close as the cause, not a timeout or a lost device.
    EXPECT_EQ(requestStatus, ORV_StatusIllegalOperation);
    // Well below the device's 3 s delay: close did not wait for the answer.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_TRUE(events().hasPrefix("ConnectionMonitorThread terminated"));
}

} // namespace
