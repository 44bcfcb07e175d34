// The frame thread on a loopback socket: whatever order its packets come in,
// each delivered frame holds exactly what decoding its whole block gives
// (channel data copied while the packets arrive included).
#include "packets.h"

#include "eth/eth_inst.h"
#include "eth/udp_stream.h"

#include <ethcam/ethcam.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace reassembly_test;

namespace {

// The channels of a frame, for comparison.
struct Decoded {
    // Runs parallel to data: entry i of both describes the same channel.
    std::vector<ORV_ChannelId> ids;
    std::vector<Bytes> data;
    // Compares ids, their order and the channel bytes, so two frames are equal only if the
    // channels also come in the same order.
    bool operator==(const Decoded &) const = default;
};

// Copies the channel bytes, so the result stays valid after the frame is freed.
Decoded decodedOf(const ORV_Frame *frame) {
    Decoded d;
    for (unsigned c = 0; c < frame->channelsLen; ++c) {
        const ORV_Channel *channel = frame->channels[c];
        d.ids.push_back(channel->id);
        d.data.emplace_back(channel->data, channel->data + channel->dataLen);
    }
    return d;
}

// Gives the reference result by parsing the block in one go, without the socket or the thread. The
// block is taken by value because the parser gets a writable pointer. A failed parse gives an
// empty result and a test failure.
Decoded decodeWhole(Bytes block) {
    ORV_Frame *frame = nullptr;
    EXPECT_EQ(ORVparseFrame(nullptr, block.data(), static_cast<uint32_t>(block.size()), &frame), ORV_StatusOk);
    Decoded d = frame ? decodedOf(frame) : Decoded{};
    if (frame) ORVfreeFrame(&frame);
    return d;
}

// Runs udpDataRunFunction on its own thread against a loopback socket. The test sends datagrams
// from its thread, and the delivered frames come back through frames_, guarded by mutex_.
class FrameThread : public ::testing::Test {
protected:
    FrameThread() {
        receiver_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the system picks a free one. It is read back below to
        // tell the sender where to connect.
        EXPECT_EQ(::bind(receiver_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Asks for 8 MiB so that a test can send its packets in one burst while the thread is
        // still decoding. Datagrams that do not fit the buffer would be dropped.
        const int size = 8 << 20;
        ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t n = sizeof a;
        ::getsockname(receiver_, reinterpret_cast<sockaddr *>(&a), &n);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(::connect(sender_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

        // Set before the thread starts, since the callback is a captureless lambda and finds the
        // fixture through this pointer alone.
        current = this;
        arrived_.handle = &handle_;
        arrived_.frameArrivedEx = [](ORV_WrapperInst *, ORV_Frame *frame) { current->delivered(frame); };
        handle_.inst = &inst_;
        handle_.frameArrivedInst = &arrived_;
        inst_.wakeFd.reset(::eventfd(0, EFD_NONBLOCK));
        inst_.udpDataSocket = receiver_;
        // Started last: the thread uses the handle, the callback, the wake descriptor and the
        // socket set up above.
        thread_ = std::thread(udpDataRunFunction, &handle_);
    }
    ~FrameThread() override {
        // Set before the wake-up, so that the thread finds the flag when the write rouses it.
        inst_.closing = 1;
        const uint64_t one = 1;
        (void)!::write(inst_.wakeFd.get(), &one, sizeof one);
        // Joined before the sockets are closed and current is cleared, because the thread may use
        // them until it ends.
        thread_.join();
        inst_.udpDataSocket = orv::kSocketNone;
        ::close(sender_);
        ::close(receiver_);
        current = nullptr;
    }

    void send(const Packet &p) {
        const Bytes d = datagram(p);
        ASSERT_EQ(::send(sender_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    // Returns as soon as at least count frames are there, or false after five seconds.
    bool waitForFrames(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= count; });
    }
    std::vector<Decoded> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    // Runs on the frame thread. The frame is copied under the lock, which is released before the
    // waiting test is woken.
    void delivered(ORV_Frame *frame) {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(decodedOf(frame));
        }
        changed_.notify_all();
    }
    static inline FrameThread *current = nullptr;
    int receiver_ = -1, sender_ = -1;
    ORV_WrapperInst handle_{};
    ORV_FrameArrivedInst arrived_{};
    ORV_EthLibInst inst_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Decoded> frames_;
};

// A 32 x 24 block of the simulated camera in `mode`, its pixels varied by `k`.
Bytes block(uint8_t mode, uint8_t k) {
    // Built once and shared by the calls; callers get a changed copy.
    static const std::array<Bytes, 2> blocks = [] {
        velmarix::sim::EthCameraOptions o;
        o.width = 32;
        o.height = 24;
        o.udpControl.reset();
        o.tcpControl.reset();
        velmarix::sim::EthCamera camera(o);
        return std::array<Bytes, 2>{camera.makeFrameBlock(0), camera.makeFrameBlock(9)};
    }();
    Bytes b = blocks[mode == 0 ? 0 : 1];
    // The first 64 bytes stay as the camera made them, so the block still parses. The rest is
    // varied by k, so a frame mixed up with another one shows in the comparison. With k = 1, byte
    // 64 is XORed with 31 + 64 = 95.
    for (size_t i = 64; i < b.size(); ++i) b[i] = static_cast<uint8_t>(b[i] ^ (k * 31 + i));
    return b;
}

} // namespace

TEST_F(FrameThread, FramesMatchTheirWholeBlockInEveryArrivalOrder) {
    struct Case {
        const char *name;
        uint8_t mode;
        std::vector<int> order; // packet indices as sent; -1: the rest in order
        bool complete;
    };
    const Case cases[] = {
        {"in order", 0, {-1}, true},
        {"in order, other layout", 9, {-1}, true},
        {"reversed", 0, {7, 6, 5, 4, 3, 2, 1, 0, -1}, true},
        {"a reported packet repeated", 0, {0, 1, 2, 1, -1}, true},
        {"packet 0 repeated with other bytes first", 9, {0, 0, -1}, true},
        {"cut off", 0, {0, 1, 2, 3}, false},
        {"after the cut, in order", 0, {-1}, true},
        {"late packets after the header", 9, {0, 1, 3, 2, -1}, true},
        {"in order again", 9, {-1}, true},
        {"in order, first layout again", 0, {-1}, true},
    };
    // Holds the complete cases in sending order. The cut-off frame adds nothing, so its delivery
    // would make the counts differ.
    std::vector<Decoded> expected;
    // Serves as the frame counter in the packets and as the pixel variation, so consecutive frames
    // differ in both.
    uint16_t counter = 1;
    for (const Case &c : cases) {
        const Bytes b = block(c.mode, static_cast<uint8_t>(counter));
        const auto packets = split(b, counter, 300);
        // The table names indices up to 7, so nine packets or more leave at least one for the -1
        // entry.
        ASSERT_GT(packets.size(), 8u);
        std::vector<bool> sent(packets.size(), false);
        for (int index : c.order) {
            if (index >= 0) {
                Packet p = packets[static_cast<size_t>(index)];
                // A first copy of packet 0 with other pixel bytes: the second one counts.
                if (std::string(c.name).find("other bytes") != std::string::npos && !sent[0] && index == 0)
                    for (size_t i = 64; i < p.payload.size(); ++i) p.payload[i] ^= 0xFF;
                send(p);
                // Keeps the -1 entry from sending this packet again, so repeats happen only where
                // the table lists them.
                sent[static_cast<size_t>(index)] = true;
                continue;
            }
            for (size_t i = 0; i < packets.size(); ++i)
                if (!sent[i]) send(packets[i]);
        }
        if (c.complete) expected.push_back(decodeWhole(b));
        ++counter;
    }
    ASSERT_TRUE(waitForFrames(expected.size()));
    const std::vector<Decoded> got = frames();
    // Checked before the loop, which indexes expected by the position in got.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "frame " << i;
}
