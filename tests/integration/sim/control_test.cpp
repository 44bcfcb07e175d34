// The simulated camera's control protocol, checked against hand-built bytes.
#include "sim_test_util.h"

#include <gtest/gtest.h>

using namespace simtest;
using velmarix::sim::EthCamera;
using velmarix::sim::EthCameraOptions;
namespace reg = velmarix::sim::reg;

namespace {

class SimControl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cam.start(&error)) << error; }
    Bytes udp(const Request &r) {
        auto a = udpExchange(cam.udpControlPort(), encode(r));
        EXPECT_TRUE(a) << "no answer";
        return a.value_or(Bytes(64, 0));
    }
    EthCamera cam;
    std::string error;
};

// Checks the parts every answer has: echoed identity, status, valid header CRC.
void expectHeader(const Bytes &answer, const Bytes &request, uint8_t status) {
    ASSERT_GE(answer.size(), 64u);
    EXPECT_EQ(0, std::memcmp(answer.data(), request.data(), 5));
    EXPECT_EQ(answer[5], status);
    EXPECT_EQ(0, std::memcmp(&answer[12], &request[12], 4));
    EXPECT_EQ(rd16(&answer[62]), crc16_ccitt(&answer[2], 60));
    EXPECT_EQ(answer.size(), 64u + rd32(&answer[8]));
}

TEST_F(SimControl, ReadAnswerIsExactBytes) {
    // Registers 6 and 7: device type 0x9BA6, then 0.
    Bytes req = encode(readReq(6, 2));
    Bytes expected(68, 0);
    const uint8_t head[] = {0xA1, 0xEC, 3, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 6, 0, 0};
    std::memcpy(expected.data(), head, sizeof head);
    const uint8_t values[] = {0x9B, 0xA6, 0x00, 0x00};
    std::memcpy(&expected[64], values, 4);
    be32(&expected[58], CRC32ccitt(values, 4));
    be16(&expected[62], crc16_ccitt(&expected[2], 60));
    EXPECT_EQ(udpExchange(cam.udpControlPort(), req), expected);

    // Without CRC control the answer says so in its flags and leaves the CRC 0.
    Request noCrc = readReq(6, 2);
    noCrc.crc = false;
    Bytes quiet = udp(noCrc);
    EXPECT_EQ(rd16(&quiet[6]), 1);
    EXPECT_EQ(rd32(&quiet[58]), 0u);
    EXPECT_EQ(Bytes(quiet.begin() + 64, quiet.end()), Bytes(values, values + 4));
}

TEST_F(SimControl, RejectionsCarryTheirStatus) {
    Request badHeader = readReq(6, 1);
    Bytes badHeaderBytes = encode(badHeader);
    badHeaderBytes[63] ^= 1;
    Request badData = writeReq(5, {100});
    Bytes badDataBytes = encode(badData);
    badDataBytes[61] ^= 1; // payload CRC wrong, header CRC right
    be16(&badDataBytes[62], crc16_ccitt(&badDataBytes[2], 60));
    Request keepAliveWithLength;
    keepAliveWithLength.command = 254;
    keepAliveWithLength.length = 4;
    Request unknown;
    unknown.command = 99;
    Request zero = readReq(5, 0);
    Request odd = readReq(5, 1);
    odd.length = 3;

    struct Case {
        const char *name;
        Bytes request;
        uint8_t status;
    } cases[] = {
        {"read one register", encode(readReq(5, 1)), 0},
        {"read last register", encode(readReq(0xFFFF, 1)), 0},
        {"read past the end", encode(readReq(0xFFFF, 2)), 17},
        {"write past the end", encode(writeReq(0xFFFF, {1, 2})), 17},
        {"write read-only device type", encode(writeReq(5, {1, 2})), 16},
        {"read write-only guard", encode(readReq(34, 1)), 15},
        {"read length 0", encode(zero), 253},
        {"odd length", encode(odd), 250},
        {"718 registers fit one datagram", encode(readReq(1000, 718)), 0},
        {"719 registers do not", encode(readReq(1000, 719)), 250},
        {"keep-alive with a length", encode(keepAliveWithLength), 254},
        {"unknown command", encode(unknown), 255},
        {"header CRC wrong", badHeaderBytes, 251},
        {"data CRC wrong", badDataBytes, 252},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = udpExchange(cam.udpControlPort(), c.request);
        ASSERT_TRUE(a);
        expectHeader(*a, c.request, c.status);
        if (c.status != 0) {
            EXPECT_EQ(a->size(), 64u);
        }
    }
    // A rejected write changes nothing.
    EXPECT_EQ(cam.readRegister(reg::IntegrationTime), 1000);
}

TEST_F(SimControl, WritesOverTcpAndReadsBack) {
    orv::Socket t = tcpConnect(cam.tcpControlPort());
    ASSERT_TRUE(t);
    Bytes w = encode(writeReq(reg::IntegrationTime, {1234}));
    auto a = tcpExchange(t.get(), w);
    ASSERT_TRUE(a);
    expectHeader(*a, w, 0);
    EXPECT_EQ(a->size(), 64u);
    // Several registers in one write; the global offsets of frequency 0..2.
    ASSERT_TRUE(tcpExchange(t.get(), encode(writeReq(reg::GlobalOffset0, {0xFF38, 7, 8}))));
    Bytes r = encode(readReq(reg::IntegrationTime, 1));
    a = tcpExchange(t.get(), r);
    ASSERT_TRUE(a);
    expectHeader(*a, r, 0);
    EXPECT_EQ(Bytes(a->begin() + 64, a->end()), (Bytes{0x04, 0xD2}));
    EXPECT_EQ(cam.readRegister(reg::GlobalOffset0), 0xFF38);
    EXPECT_EQ(cam.readRegister(reg::GlobalOffset0 + 2), 8);
    // A read-only write over TCP is rejected the same way.
    Bytes bad = encode(writeReq(reg::SerialLow, {1}));
    a = tcpExchange(t.get(), bad);
    ASSERT_TRUE(a);
    expectHeader(*a, bad, 16);
    // Two requests in one segment are both answered.
    Bytes two = encode(readReq(6, 1));
    Bytes ka = encode([] { Request k; k.command = 254; return k; }());
    two.insert(two.end(), ka.begin(), ka.end());
    send(t.get(), two.data(), two.size(), MSG_NOSIGNAL);
    auto both = tcpRead(t.get(), 66 + 64);
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)[66 + 3], 254);
}

TEST_F(SimControl, KeepAliveIsAnsweredEmptyOnBothChannels) {
    Request k;
    k.command = 254;
    Bytes req = encode(k);
    Bytes a = udp(k);
    expectHeader(a, req, 0);
    EXPECT_EQ(a.size(), 64u);
    orv::Socket t = tcpConnect(cam.tcpControlPort());
    auto b = tcpExchange(t.get(), req);
    ASSERT_TRUE(b);
    expectHeader(*b, req, 0);
    EXPECT_EQ(cam.counters().keepAlives.load(), 2u);
}

TEST_F(SimControl, AnswersGoToTheCallbackPort) {
    orv::Socket callback = udpSocket();
    Request k;
    k.command = 254;
    k.callbackPort = boundPort(callback.get());
    orv::Socket sender = udpSocket();
    Bytes m = encode(k);
    sockaddr_in to = loopback(cam.udpControlPort());
    sendto(sender.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    EXPECT_TRUE(recvDatagram(callback.get()));
    EXPECT_FALSE(recvDatagram(sender.get(), 100));
}

TEST_F(SimControl, DeviceInformationRegisters) {
    Bytes a = udp(readReq(1, 8));
    ASSERT_EQ(a.size(), 64u + 16);
    const uint8_t *v = &a[64];
    EXPECT_EQ(rd16(v + 0), 0x0101);            // register 1
    EXPECT_EQ(rd16(v + 4), 0x0002);            // register 3
    EXPECT_EQ(rd16(v + 10), 0x9BA6);           // register 6
    EXPECT_EQ(rd16(v + 14), 2 << 11 | 5 << 6); // firmware 2.5.0
    a = udp(readReq(12, 2));
    EXPECT_EQ(uint32_t(rd16(&a[64])) | uint32_t(rd16(&a[66])) << 16, 20240001u);
    a = udp(readReq(1392, 3));
    EXPECT_EQ(Bytes(a.begin() + 64, a.end()), (Bytes{0x02, 0xDB, 0x0F, 0xD2, 0x00, 0x01})); // 731, 4050, 1
    a = udp(readReq(577, 14));
    ASSERT_EQ(a.size(), 64u + 28);
    EXPECT_EQ(rd16(&a[64 + 2 * 4]), 0x7F00);              // 581: 127.0
    EXPECT_EQ(rd16(&a[64 + 2 * 3]), 0x0001);              // 580: 0.1
    EXPECT_EQ(rd16(&a[64 + 2 * 9]), cam.tcpControlPort()); // 586
}

TEST_F(SimControl, ImageModeChangesKeepTheOtherBits) {
    cam.writeRegister(reg::ImageMode, 0x0807);
    udp(writeReq(reg::ImageMode, {0x081F}));
    EXPECT_EQ(cam.readRegister(reg::ImageMode), 0x081F);
    // A mode the device does not know, and the fault knob, leave bits 3..10.
    udp(writeReq(reg::ImageMode, {uint16_t(0x0807 | 30 << 3)}));
    EXPECT_EQ(cam.readRegister(reg::ImageMode), 0x081F);
    cam.faults().ignoreFrameMode = true;
    udp(writeReq(reg::ImageMode, {0x0812}));
    EXPECT_EQ(cam.readRegister(reg::ImageMode), 0x081A);
}

TEST_F(SimControl, StoreResetAndRestoreDefaults) {
    auto result = [&] { return cam.readRegister(reg::NvmResult); };
    udp(writeReq(reg::FrameRate, {12}));
    udp(writeReq(reg::NvmGuard, {0x1234}));
    udp(writeReq(reg::NvmCommand, {22166}));
    EXPECT_EQ(result(), 0); // running
    EXPECT_TRUE(eventually([&] { return result() == 1; }));

    udp(writeReq(reg::FrameRate, {5}));
    Request reset;
    reset.command = 7;
    expectHeader(udp(reset), encode(reset), 0);
    EXPECT_EQ(cam.readRegister(reg::FrameRate), 12); // the stored configuration

    // Restore: the low half of 70562 reaches the 16-bit register.
    udp(writeReq(reg::NvmGuard, {0x1234}));
    udp(writeReq(reg::NvmCommand, {uint16_t(70562 & 0xFFFF)}));
    EXPECT_TRUE(eventually([&] { return result() == 1; }));
    EXPECT_EQ(cam.readRegister(reg::FrameRate), 25);
    udp(reset);
    EXPECT_EQ(cam.readRegister(reg::FrameRate), 25);

    // Without the guard write the command fails; so does an unknown command.
    udp(writeReq(reg::NvmCommand, {22166}));
    EXPECT_EQ(result(), velmarix::sim::kNvmResultNoGuard);
    udp(writeReq(reg::NvmGuard, {1}));
    udp(writeReq(reg::NvmCommand, {4711}));
    EXPECT_EQ(result(), velmarix::sim::kNvmResultBadCommand);
    // The failure knob decides the final result.
    cam.faults().nvmResult = 9;
    udp(writeReq(reg::NvmGuard, {1}));
    udp(writeReq(reg::NvmCommand, {22166}));
    EXPECT_TRUE(eventually([&] { return result() == 9; }));
}

TEST_F(SimControl, SilentWhileRebooting) {
    Request reset;
    reset.command = 7;
    Bytes probe = encode(readReq(6, 1));
    cam.faults().resetDowntimeMs = 400;
    EXPECT_TRUE(udpExchange(cam.udpControlPort(), encode(reset))); // the reset itself is answered
    EXPECT_FALSE(udpExchange(cam.udpControlPort(), probe, 100));
    EXPECT_TRUE(eventually([&] { return udpExchange(cam.udpControlPort(), probe, 100).has_value(); }));

    cam.faults().nvmSilentMs = 400;
    udp(writeReq(reg::NvmGuard, {1}));
    EXPECT_TRUE(udpExchange(cam.udpControlPort(), encode(writeReq(reg::NvmCommand, {22166}))));
    EXPECT_FALSE(udpExchange(cam.udpControlPort(), probe, 100));
    EXPECT_TRUE(eventually([&] { return udpExchange(cam.udpControlPort(), probe, 100).has_value(); }));
}

TEST(SimControlGuard, ConfiguredGuardMustMatch) {
    EthCameraOptions o;
    o.nvmGuard = 0xBEEF;
    o.tcpControl.reset();
    EthCamera cam(o);
    ASSERT_TRUE(cam.start());
    EXPECT_EQ(cam.tcpControlPort(), 0);
    auto send = [&](Request r) { ASSERT_TRUE(udpExchange(cam.udpControlPort(), encode(r))); };
    send(writeReq(reg::NvmGuard, {0xBEEE}));
    send(writeReq(reg::NvmCommand, {22166}));
    EXPECT_EQ(cam.readRegister(reg::NvmResult), velmarix::sim::kNvmResultNoGuard);
    send(writeReq(reg::NvmGuard, {0xBEEF}));
    send(writeReq(reg::NvmCommand, {22166}));
    EXPECT_EQ(cam.readRegister(reg::NvmResult), 0);
}

TEST_F(SimControl, FaultKnobs) {
    Bytes req = encode(readReq(6, 1));
    cam.faults().silent = true;
    EXPECT_FALSE(udpExchange(cam.udpControlPort(), req, 200));
    cam.faults().silent = false;

    cam.faults().controlDelayMs = 300;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(udpExchange(cam.udpControlPort(), req));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    cam.faults().controlDelayMs = 0;

    cam.faults().corruptCrc = 1;
    Bytes bad = udp(readReq(6, 1));
    EXPECT_NE(rd16(&bad[62]), crc16_ccitt(&bad[2], 60));
    Bytes good = udp(readReq(6, 1));
    EXPECT_EQ(rd16(&good[62]), crc16_ccitt(&good[2], 60)); // only the next one

    struct {
        int field;
        size_t offset;
    } foreign[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 15}};
    for (auto f : foreign) {
        SCOPED_TRACE(f.field);
        cam.faults().foreignField = f.field;
        cam.faults().foreignHeader = 1;
        Bytes a = udp(readReq(6, 1));
        EXPECT_NE(a[f.offset], req[f.offset]);
        EXPECT_EQ(rd16(&a[62]), crc16_ccitt(&a[2], 60));
    }
}

TEST_F(SimControl, TcpDropKnobs) {
    orv::Socket t = tcpConnect(cam.tcpControlPort());
    Bytes req = encode(readReq(6, 1));
    cam.faults().dropTcp = 1;
    EXPECT_FALSE(tcpExchange(t.get(), req));
    t = tcpConnect(cam.tcpControlPort());
    EXPECT_TRUE(tcpExchange(t.get(), req));
    cam.dropTcpConnections();
    EXPECT_FALSE(tcpRead(t.get(), 1, 2000)); // closed by the camera
    EXPECT_EQ(cam.counters().tcpConnections.load(), 2u);
}

TEST(SimLifecycle, BindsOnlyWhatItIsGivenAndRestarts) {
    EthCameraOptions o;
    o.udpControl.reset();
    EthCamera cam(o);
    ASSERT_TRUE(cam.start());
    EXPECT_EQ(cam.udpControlPort(), 0);
    EXPECT_NE(cam.tcpControlPort(), 0);
    cam.stop();
    EXPECT_FALSE(cam.running());
    ASSERT_TRUE(cam.start());
    EXPECT_TRUE(tcpConnect(cam.tcpControlPort()));

    // A port in use is reported, and nothing keeps running.
    EthCameraOptions clash;
    clash.udpControl.reset();
    clash.tcpControl = velmarix::sim::Endpoint{"127.0.0.1", cam.tcpControlPort()};
    EthCamera other(clash);
    std::string error;
    EXPECT_FALSE(other.start(&error));
    EXPECT_NE(error.find("TCP control"), std::string::npos);
    EXPECT_FALSE(other.running());
}

} // namespace
