// Bad answers on the wire: a scripted device on loopback that answers
// keep-alives properly and register requests with crafted responses.
#include "eth_fixture.h"

#include "eth/transport.h"

#include <velmarix/checksum.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>

using namespace orv;

namespace {

using namespace ethtest;
using Bytes = std::vector<uint8_t>;

// Builds response headers and payloads byte by byte, spoils chosen parts of them and lets a
// scripted UDP device send them to the library. The device answers on its own thread, so scripts
// are installed and fetched under a mutex. The EthWire tests open a handle against that device,
// set a script and check the status, the value and the events of a register read. The EthTransport
// tests go one level lower and call the send and receive functions on hand-made connection state.
void seal(Bytes &r) {
    r[62] = 0;
    r[63] = 0;
    // Covers bytes 2 to 61. A change to those bytes needs a new seal to stay valid, while bytes 0
    // and 1 and the payload can change without touching this CRC.
    const uint16_t crc = crc16_ccitt(r.data() + 2, 60);
    r[62] = static_cast<uint8_t>(crc >> 8);
    r[63] = static_cast<uint8_t>(crc);
}

// The proper answer to a request, with `payload`.
Bytes answer(const uint8_t *request, const Bytes &payload) {
    Bytes r(64, 0);
    // Taking over these bytes, and bytes 12 to 15 below, makes the answer match its request. Byte
    // 5, the status, stays 0.
    std::memcpy(r.data(), request, 5);
    std::memcpy(r.data() + 12, request + 12, 4);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    r[8] = static_cast<uint8_t>(n >> 24);
    r[9] = static_cast<uint8_t>(n >> 16);
    r[10] = static_cast<uint8_t>(n >> 8);
    r[11] = static_cast<uint8_t>(n);
    if (!payload.empty()) {
        const uint32_t crc = CRC32ccitt(payload.data(), static_cast<int>(payload.size()));
        // Stored high byte first in bytes 58 to 61. These lie inside the range of the header CRC,
        // so this must happen before seal(). With no payload they stay 0.
        for (int i = 0; i < 4; ++i) r[58 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    seal(r);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// Turns a register request into the datagram the device sends back.
using Script = std::function<Bytes(const uint8_t *request)>;
// A datagram the device sends for a request, and the host it comes from
// (127.0.0.1 by default; another loopback host for a foreign sender).
struct Datagram {
    Bytes bytes;
    bool fromOtherHost = false;
};
using ManyScript = std::function<std::vector<Datagram>(const uint8_t *request)>;

class ScriptedDevice {
public:
    ScriptedDevice() : sock_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(sock_.get(), reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        other_ = orv::Socket(::socket(AF_INET, SOCK_DGRAM, 0));
        a.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
        // The structure still holds the first socket's port; 0 lets the system choose a new one.
        a.sin_port = 0;
        ::bind(other_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        // Started last, when both sockets are bound and the port is known, because the thread uses
        // them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedDevice() {
        // The flag must be set before join(); the thread sees it after at most one 20 ms poll when
        // no requests come in.
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    void script(Script s) {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    void scriptMany(ManyScript s) {
        std::lock_guard lock(mutex_);
        many_ = std::move(s);
    }
    ManyScript manyScript() {
        // Hands out a copy, so the script runs without the lock held and a test can install
        // another one meanwhile.
        std::lock_guard lock(mutex_);
        return many_;
    }
    // Register requests answered so far.
    int answered() const { return answered_.load(); }

private:
    void run() {
        while (!stop_) {
            pollfd p{sock_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t in[2048];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(sock_.get(), in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &n);
            // Anything shorter than the 64-byte header is ignored, which also keeps the byte
            // accesses below inside the received data.
            if (got < 64) continue;
            Bytes out;
            // Handled before the scripts, so a script sees only the other commands and the
            // connection stays up while answers are being spoiled.
            if (in[3] == ORV_EthCommandKeepAlive) {
                out = answer(in, {});
            } else if (ManyScript many = manyScript()) {
                for (const Datagram &d : many(in))
                    ::sendto(d.fromOtherHost ? other_.get() : sock_.get(), d.bytes.data(), d.bytes.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), n);
                // Counted after the whole list has been sent, so a test that waits for the count
                // knows that the last datagram is out. Answers from the single script below are
                // not counted.
                ++answered_;
                continue;
            } else {
                // The single script runs with the mutex held, so it must not call script() or
                // scriptMany() on this device.
                std::lock_guard lock(mutex_);
                // Registers read as their own address until a script is set.
                out = script_ ? script_(in) : answer(in, {in[12], in[13]});
            }
            ::sendto(sock_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), n);
        }
    }

    orv::Socket sock_;
    orv::Socket other_;
    std::atomic<int> answered_{0};
    ManyScript many_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Script script_;
    std::thread thread_;
};

class EthWire : public ::testing::Test {
protected:
    void SetUp() override {
        events().clear();
        target.udpControl(device.port());
        opened = std::make_unique<Opened>(target);
        ASSERT_EQ(opened->status, ORV_StatusOk) << events().dump();
        // No keep-alives in the middle of a scripted exchange.
        ASSERT_EQ(ORVsetLibParam(opened->handle, ORV_LibParamKeepAliveMsgInterval, 0.0f), ORV_StatusOk);
    }
    // Declared before opened and therefore destroyed after it: the device still answers while the
    // handle is being closed.
    ScriptedDevice device;
    Target target;
    std::unique_ptr<Opened> opened;
};

TEST_F(EthWire, CraftedAnswersGiveTheirStatusAndEvent) {
    struct Case {
        const char *name;
        Script script;
        ORV_Status status;
        const char *text;
    };
    const Case cases[] = {
        {"status 16, broken header CRC",
         [](const uint8_t *q) {
             Bytes r = answer(q, {});
             // With both a status and a broken CRC in the header, the status must win, so the
             // expected result is the illegal operation and not a CRC error.
             r[5] = 16;
             r[62] ^= 0x55;
             return r;
         },
         ORV_StatusIllegalOperation, "Device response: Illegal read/write  (16)"},
        {"header CRC",
         [](const uint8_t *q) {
             Bytes r = answer(q, {0, 1});
             r[63] ^= 1;
             return r;
         },
         ORV_StatusCrcError, "Control header: The header CRC check failed"},
        {"data CRC",
         [](const uint8_t *q) {
             Bytes r = answer(q, {0, 1});
             // Byte 65 is the second payload byte. The header stays valid, so only the payload's
             // own CRC can catch the change.
             r[65] ^= 1;
             return r;
         },
         ORV_StatusCrcError, "TCP receive: Data CRC mismatch"},
        {"length lies",
         [](const uint8_t *q) {
             Bytes r = answer(q, {0, 1, 2, 3});
             // The header claims 200 payload bytes while 4 follow, so the datagram has 64 + 4 = 68
             // bytes, the number in the event.
             r[11] = 200;
             // Sealed again so that the header CRC passes and the size check is reached.
             seal(r);
             return r;
         },
         ORV_StatusRuntimeError, "UDP receive: The datagram has the wrong size  (68)"},
    };
    for (const Case &c : cases) {
        events().clear();
        device.script(c.script);
        uint32_t value = 0;
        EXPECT_EQ(ORVreadRegister(opened->handle, 6, &value, nullptr), c.status) << c.name;
        EXPECT_TRUE(events().hasPrefix(c.text)) << c.name << "\n" << events().dump();
    }
}

TEST_F(EthWire, ShortAnswerDeliversWhatArrived) {
    device.script([](const uint8_t *q) { return answer(q, {0, 1, 0, 2, 0, 3}); });
    uint32_t values[4] = {9, 9, 9, 9};
    uint32_t count = 4;
    ASSERT_EQ(ORVreadRegister(opened->handle, 10, values, &count), ORV_StatusOk);
    // Six payload bytes are three registers, so the count drops from 4 to 3 and the fourth value
    // keeps its old 9.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(values[2], 3u);
    EXPECT_EQ(values[3], 9u);
}

// The transport on its own: a device that stays silent, then answers again.
TEST(EthTransport, UdpTimeoutMarksTheChannelUnansweredUntilTheNextAnswer) {
    ScriptedDevice device;
    orv::Socket sock(::socket(AF_INET, SOCK_DGRAM, 0));
    std::atomic<uint8_t> udpState{16}, tcpState{0};
    std::atomic<int> udpSocket{sock.get()}, tcpSocket{-100};
    std::atomic<uint32_t> keepAliveTime{0};
    // The receive reports through these atomics: the test reads the channel state from udpState
    // after the calls.
    EthLink link{udpState, udpSocket, gLoopback, device.port(), tcpState, tcpSocket, keepAliveTime, 2.0f, -1,
                     nullptr};
    uint8_t *request = nullptr;
    uint32_t length = 0;
    // A read of register 7 with a length of 2 bytes. The request buffer belongs to the caller and
    // is released with free at the end.
    ASSERT_EQ(ORVtoByteStream(ORV_EthCommandReadRegister, 0, 7, nullptr, 2, 0, &request, &length), ORV_StatusOk);

    device.script([](const uint8_t *) { return Bytes{}; }); // an empty datagram: nothing to parse
    ASSERT_EQ(transmit_1(request, length, link, 50), ORV_StatusOk);
    // The empty datagram answers nothing: it is discarded and the wait times out.
    EXPECT_EQ(receiveControlResponse_2(request, nullptr, nullptr, link, 50, nullptr), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(udpState, ORV_EthConnectionStatusUnanswered);

    device.script([](const uint8_t *q) { return answer(q, {0, 7}); });
    // The same request goes out again: the unanswered state must not stop a later exchange, and a
    // valid answer sets the channel back to alive.
    ASSERT_EQ(transmit_1(request, length, link, 50), ORV_StatusOk);
    uint8_t *payload = nullptr;
    uint32_t payloadLength = 0;
    EXPECT_EQ(receiveControlResponse_2(request, &payload, &payloadLength, link, 1000, nullptr), ORV_StatusOk);
    EXPECT_EQ(udpState, ORV_EthConnectionStatusAlive);
    EXPECT_EQ(payloadLength, 2u);
    // A payload that is handed out belongs to the caller.
    std::free(payload);
    std::free(request);
}

TEST(EthTransport, TcpPeerClosingFailsTheReceiveAndMarksTheChannelLost) {
    orv::Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &n);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes through the listen backlog before accept() is called, so one thread
    // can play both sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    orv::Socket peer(::accept(listener.get(), nullptr, nullptr));
    // Half a header, then the peer goes away.
    const uint8_t half[32] = {0xA1, 0xEC, 3};
    // 32 bytes are half of the 64-byte header, so the receive has begun a message when the stream
    // ends.
    ASSERT_EQ(::send(peer.get(), half, sizeof half, 0), 32);
    peer.reset();

    std::atomic<uint8_t> udpState{0}, tcpState{16};
    std::atomic<int> udpSocket{-100}, tcpSocket{client};
    std::atomic<uint32_t> keepAliveTime{0};
    EthLink link{udpState, udpSocket, nullptr, 0, tcpState, tcpSocket, keepAliveTime, 2.0f, -1, nullptr};
    uint8_t request[64] = {0xA1, 0xEC, 3};
    EXPECT_EQ(receiveControlResponse_2(request, nullptr, nullptr, link, 4000, nullptr), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(tcpState, ORV_EthConnectionStatusLost);
    // After the loss the descriptor is replaced by -100, the same value the unused UDP socket has
    // here.
    EXPECT_EQ(tcpSocket, -100);
}

// Datagrams that cannot answer the request (a late answer to another
// address, another command, another host) are skipped, and the answer after
// them is taken; with nothing else coming the read fails, never Ok.
TEST_F(EthWire, DatagramsThatDoNotAnswerTheRequestAreSkipped) {
    auto other = [](const uint8_t *q, auto change) {
        Bytes r = answer(q, {0xde, 0xad});
        change(r);
        // Sealed after the change, so the datagram has a valid CRC and can be turned down only
        // because it does not match the request.
        seal(r);
        return r;
    };
    device.scriptMany([&](const uint8_t *q) {
        // The matching answer comes last, so the read has to get past all the others. Their
        // payloads, 0xdead and 0xbeef, would show up in value if one of them were accepted.
        return std::vector<Datagram>{
            {other(q, [](Bytes &r) { r[15] ^= 1; })},                        // late answer for another register
            {other(q, [](Bytes &r) { r[3] = ORV_EthCommandWriteRegister; })}, // "Cmd is 4. Expected 3"
            {other(q, [](Bytes &r) { r[4] ^= 1; })},
            {other(q, [](Bytes &r) { r[1] = 0xED; })},
            {Bytes(10, 0xA1)},
            {answer(q, {0xbe, 0xef}), true}, // the right header, but not from the device
            {answer(q, {0x12, 0x34})},
        };
    });
    uint32_t value = 0;
    EXPECT_EQ(ORVreadRegister(opened->handle, 6, &value, nullptr), ORV_StatusOk) << events().dump();
    EXPECT_EQ(value, 0x1234u);
    // Skipped datagrams must not be logged as header errors; the discard event below is what
    // stands for them.
    EXPECT_FALSE(events().hasPrefix("Eth: parseControlHeader"));
    EXPECT_TRUE(events().hasPrefix("UDP receive: Discarded a datagram that does not answer the request"));
}

// An answer that arrives after its exchange ended (here a second copy with
// other data) is dropped before the next request goes out, not taken for the
// next answer.
TEST_F(EthWire, LateAnswerIsNotTakenForTheNextOne) {
    device.scriptMany([&](const uint8_t *q) {
        // The first copy ends the exchange, and the second stays in the library's socket with a
        // payload that would be easy to recognise.
        return std::vector<Datagram>{{answer(q, {0x00, 0x01})}, {answer(q, {0xde, 0xad})}};
    });
    uint32_t value = 0;
    ASSERT_EQ(ORVreadRegister(opened->handle, 6, &value, nullptr), ORV_StatusOk);
    EXPECT_EQ(value, 1u);
    // Waits until the second copy has been sent. Otherwise the next request could go out before
    // there is anything to discard.
    ASSERT_TRUE(looptest::waitFor([&] { return device.answered() == 1; }));
    device.scriptMany([&](const uint8_t *q) { return std::vector<Datagram>{{answer(q, {0x00, 0x02})}}; });
    ASSERT_EQ(ORVreadRegister(opened->handle, 6, &value, nullptr), ORV_StatusOk);
    // A result of 0xdead would mean that the left-over copy was taken as the answer to this
    // request.
    EXPECT_EQ(value, 2u);
    EXPECT_TRUE(events().hasPrefix("UDP transmit: Discarded late datagrams before the request"));
}

} // namespace
