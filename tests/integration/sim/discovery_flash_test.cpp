// Discovery answers and flash transfer of the simulated camera.
#include "sim_test_util.h"

#include <gtest/gtest.h>

using namespace simtest;
using velmarix::sim::EthCamera;
using velmarix::sim::EthCameraOptions;
namespace reg = velmarix::sim::reg;

namespace {

// --------------------------------------------------------------- discovery

Bytes discoveryRequest(uint16_t deviceType, uint16_t callbackPort) {
    Request r;
    r.command = 253;
    r.address = uint32_t(deviceType) << 16;
    r.callbackPort = callbackPort;
    Bytes m = encode(r);
    // The search names its callback address.
    m[17] = 127, m[20] = 1;
    be16(&m[62], crc16_ccitt(&m[2], 60));
    return m;
}

void broadcast(uint16_t port, const Bytes &m) {
    orv::Socket s = udpSocket();
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to = loopback(port, "127.255.255.255");
    ASSERT_EQ(sendto(s.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(m.size()));
}

TEST(SimDiscovery, EveryCameraOnThePortAnswersABroadcast) {
    auto options = [](uint16_t discoveryPort) {
        EthCameraOptions o;
        o.discovery = velmarix::sim::Endpoint{"127.255.255.255", discoveryPort};
        o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", 4711};
        o.frameRate = 0; // no stream needed
        return o;
    };
    EthCamera first(options(0));
    ASSERT_TRUE(first.start());
    EthCameraOptions b = options(first.discoveryPort());
    b.serialNumber = 77;
    b.deviceType = 0x5032;
    EthCamera second(b);
    ASSERT_TRUE(second.start());

    orv::Socket answers = udpSocket();
    broadcast(first.discoveryPort(), discoveryRequest(0, boundPort(answers.get())));
    std::map<uint32_t, Bytes> bySerial;
    for (int i = 0; i < 2; ++i) {
        auto d = recvDatagram(answers.get());
        ASSERT_TRUE(d);
        ASSERT_EQ(d->size(), 64u + 48);
        EXPECT_EQ(rd32(&(*d)[8]), 48u);
        EXPECT_EQ((*d)[3], 253);
        EXPECT_EQ(rd16(&(*d)[12]), 0); // echoes the type asked for
        EXPECT_EQ(rd16(&(*d)[62]), crc16_ccitt(&(*d)[2], 60));
        EXPECT_EQ(rd32(&(*d)[58]), CRC32ccitt(&(*d)[64], 48));
        bySerial[rd32(&(*d)[64 + 34])] = Bytes(d->begin() + 64, d->end());
    }
    ASSERT_EQ(bySerial.count(20240001), 1u);
    ASSERT_EQ(bySerial.count(77), 1u);
    const Bytes &p = bySerial[20240001];
    EXPECT_EQ(Bytes(p.begin() + 7, p.begin() + 11), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(Bytes(p.begin() + 11, p.begin() + 15), (Bytes{255, 0, 0, 0}));
    EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 24), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(rd16(&p[24]), 4711);
    EXPECT_EQ(rd16(&p[26]), first.udpControlPort());
    EXPECT_EQ(rd16(&p[28]), first.tcpControlPort());
    EXPECT_EQ(rd16(&p[32]), 0x9BA6);
    EXPECT_EQ(rd32(&p[38]), 0x00010203u);
    EXPECT_EQ(rd16(&p[42]), 0x0101);
    EXPECT_EQ(rd16(&p[44]), 0x0002);
    EXPECT_EQ(rd16(&p[46]), 2 << 11 | 5 << 6);
    EXPECT_EQ(rd16(&bySerial[77][32]), 0x5032);

    // A search for one device type finds only that camera, and its answer
    // echoes the type.
    broadcast(first.discoveryPort(), discoveryRequest(0x5032, boundPort(answers.get())));
    auto only = recvDatagram(answers.get());
    ASSERT_TRUE(only);
    EXPECT_EQ(rd16(&(*only)[12]), 0x5032);
    EXPECT_EQ(rd32(&(*only)[64 + 34]), 77u);
    EXPECT_FALSE(recvDatagram(answers.get(), 200));

    // Silent cameras do not answer.
    first.faults().silent = true;
    second.faults().silent = true;
    broadcast(first.discoveryPort(), discoveryRequest(0, boundPort(answers.get())));
    EXPECT_FALSE(recvDatagram(answers.get(), 200));
}

// ------------------------------------------------------------------- flash

class SimFlash : public ::testing::Test {
protected:
    void SetUp() override {
        EthCameraOptions o;
        o.flashStepMs = 40;
        o.frameRate = 0;
        cam = std::make_unique<EthCamera>(o);
        ASSERT_TRUE(cam->start());
    }
    Bytes udp(const Request &r) {
        auto a = udpExchange(cam->udpControlPort(), encode(r));
        EXPECT_TRUE(a);
        return a.value_or(Bytes(64, 0xFF));
    }
    // Sends `data` in packets of 768 bytes; returns the statuses of the acks.
    std::vector<uint8_t> sendPackets(uint8_t command, const Bytes &data, uint32_t fileCrc, uint8_t sub = 0,
                                     uint32_t address = 0) {
        std::vector<uint8_t> statuses;
        for (size_t off = 0, n = 1; off < data.size(); off += 768, ++n) {
            Request r;
            r.command = command;
            r.subCommand = sub;
            r.address = address;
            r.payload.assign(data.begin() + off, data.begin() + std::min(data.size(), off + 768));
            r.packetNumber = uint32_t(n);
            r.totalSize = uint32_t(data.size());
            r.fileCrc = fileCrc;
            statuses.push_back(udp(r)[5]);
        }
        return statuses;
    }
    uint16_t state() { return cam->readRegister(reg::FlashState); }
    std::unique_ptr<EthCamera> cam;
};

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

uint32_t crcOf(const Bytes &b) { return CRC32ccitt(b.data(), int(b.size())); }

TEST_F(SimFlash, PacketUpdateStepsThroughTheStatesAndReadsBack) {
    const Bytes file = pattern(2000);
    EXPECT_EQ(sendPackets(41, file, crcOf(file)), (std::vector<uint8_t>{0, 0, 0}));
    std::vector<uint16_t> seen{state()};
    ASSERT_TRUE(eventually([&] {
        if (seen.back() != state()) seen.push_back(state());
        return state() == 1;
    }));
    // Each state once, in order (polling may miss short ones).
    const std::vector<uint16_t> order{7, 8, 9, 10, 1};
    size_t at = 0;
    for (uint16_t s : seen) {
        while (at < order.size() && order[at] != s) ++at;
        EXPECT_LT(at, order.size()) << "state " << s << " out of order";
    }
    EXPECT_EQ(cam->flashContent(41), file);

    // Over UDP the 2000 bytes do not fit one answer; over TCP they do.
    Request read;
    read.command = 141;
    read.length = 0;
    EXPECT_EQ(udp(read)[5], 250);
    orv::Socket t = tcpConnect(cam->tcpControlPort());
    auto a = tcpExchange(t.get(), encode(read));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[5], 0);
    EXPECT_EQ(Bytes(a->begin() + 64, a->end()), file);
    EXPECT_EQ(rd32(&(*a)[58]), crcOf(file));
}

TEST_F(SimFlash, WholeFileOverTcpAndAddressedTargets) {
    orv::Socket t = tcpConnect(cam->tcpControlPort());
    Request r;
    r.command = 13;
    r.subCommand = 1;
    r.address = 0x00012000;
    r.payload = pattern(5000);
    auto a = tcpExchange(t.get(), encode(r));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[5], 0);
    ASSERT_TRUE(eventually([&] { return state() == 1; }));
    EXPECT_EQ(cam->flashContent(13, 1, 0x12000), r.payload);
    EXPECT_TRUE(cam->flashContent(13, 0, 0x12000).empty());

    Request read;
    read.command = 113;
    read.subCommand = 1;
    read.address = 0x00012000;
    read.length = 0;
    a = tcpExchange(t.get(), encode(read));
    ASSERT_TRUE(a);
    EXPECT_EQ(Bytes(a->begin() + 64, a->end()), r.payload);
    read.subCommand = 3; // no such flash
    EXPECT_EQ((*tcpExchange(t.get(), encode(read)))[5], 15);
}

TEST_F(SimFlash, TransferFailuresAndKnobs) {
    const Bytes file = pattern(1600);
    // Wrong file CRC: reported at once.
    sendPackets(22, file, crcOf(file) ^ 1);
    EXPECT_EQ(state(), 6);
    // A packet out of sequence.
    Request p2;
    p2.command = 22;
    p2.payload = pattern(10);
    p2.packetNumber = 2;
    p2.totalSize = 1600;
    udp(p2);
    EXPECT_EQ(state(), 15);
    // A packet whose data CRC is wrong is refused and can be sent again.
    Request p1 = p2;
    p1.packetNumber = 1;
    p1.payload = Bytes(file.begin(), file.begin() + 768);
    p1.fileCrc = crcOf(file);
    Bytes bad = encode(p1);
    bad[64] ^= 1;
    EXPECT_EQ((*udpExchange(cam->udpControlPort(), bad))[5], 252);
    EXPECT_EQ(udp(p1)[5], 0);
    EXPECT_EQ(udp(p1)[5], 0); // repeated after a lost acknowledgement
    Request rest = p1;
    rest.packetNumber = 2;
    rest.payload = Bytes(file.begin() + 768, file.end());
    EXPECT_EQ(udp(rest)[5], 0);
    ASSERT_TRUE(eventually([&] { return state() == 1; }));
    EXPECT_EQ(cam->flashContent(22), file);

    struct {
        uint16_t finalState;
        bool stuck;
        uint16_t expected;
    } knobs[] = {{12, false, 12}, {5, false, 5}, {1, true, 21}};
    for (auto k : knobs) {
        SCOPED_TRACE(k.finalState);
        cam->faults().flashFinalState = k.finalState;
        cam->faults().flashStuck = k.stuck;
        sendPackets(23, file, crcOf(file));
        ASSERT_TRUE(eventually([&] { return state() == k.expected; }));
        EXPECT_TRUE(cam->flashContent(23).empty());
    }
    // Stuck means stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(state(), 21);
}

TEST_F(SimFlash, LensRecordsAndUnknownReads) {
    Request read;
    read.length = 0;
    read.command = 124;
    Bytes geom = udp(read);
    ASSERT_EQ(geom.size(), 64u + 356);
    const uint8_t *g = &geom[64];
    EXPECT_EQ(le16(g), 0x9E17);
    EXPECT_EQ(le16(g + 2), 0xA35C);
    EXPECT_EQ(le16(g + 4), 1);
    EXPECT_EQ(le16(g + 10), 176);
    EXPECT_EQ(le16(g + 14), 640);
    EXPECT_EQ(le16(g + 16), 480);
    EXPECT_EQ(le16(g + 18), 0x13);
    float fx1, t0x;
    std::memcpy(&fx1, g + 80, 4);
    std::memcpy(&t0x, g + 160 + 12, 4); // m03 of the transform after set 1
    EXPECT_GT(fx1, 100.0f);
    EXPECT_FLOAT_EQ(t0x, float(EthCamera::depthToColor().translation[0]));

    read.command = 142;
    Bytes m = udp(read);
    ASSERT_EQ(m.size(), 64u + 48);
    EXPECT_EQ(uint32_t(le16(&m[64])) | uint32_t(le16(&m[66])) << 16, 0x2EB27A52u);
    EXPECT_EQ(le16(&m[64 + 4]), 480);
    EXPECT_EQ(le16(&m[64 + 8]), 640);

    read.command = 111; // nothing stored
    EXPECT_EQ(udp(read)[5], 15);
    read.command = 125; // no read command for this target
    EXPECT_EQ(udp(read)[5], 255);
}

} // namespace
