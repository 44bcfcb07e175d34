// The frame stream end to end: a simulated camera streams frames, the frame
// thread of an open handle reassembles and decodes them, and they reach the
// callback and the frame queue. A relay between camera and library records
// every datagram, so that each delivered frame can be compared with the block
// the camera actually sent.
#include "eth_fixture.h"
#include "test_frames.h"

#include <velmarix/checksum.h>
#include <velmarix/decode.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace orv;

using namespace ethtest;

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// What a frame carries, for comparing two frames: time stamp, counter and the
// channels with their data.
std::string summary(const ORV_Frame *frame) { return orv_test::frameSummary(frame); }

// Frames seen by the callback (on the frame thread).
struct Delivered {
    std::mutex mutex;
    std::vector<uint32_t> counters;
    std::map<uint32_t, std::string> byCounter;
    size_t duplicates = 0;
    size_t count() {
        std::lock_guard lock(mutex);
        return counters.size();
    }
};
Delivered *gDelivered = nullptr;

void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::lock_guard lock(gDelivered->mutex);
    gDelivered->counters.push_back(frame->frameCounter);
    if (!gDelivered->byCounter.emplace(frame->frameCounter, summary(frame)).second) ++gDelivered->duplicates;
}

// Sits between the camera and the library: forwards every datagram once
// forwarding is on, classifies it as the library should, and keeps the
// payloads of sound datagrams by frame counter and packet index.
class Relay {
public:
    Relay() : in_(::socket(AF_INET, SOCK_DGRAM, 0)), out_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(in_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ::getsockname(in_.get(), reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    void forwardTo(uint16_t port) { target_ = port; }
    void forwarding(bool on) { forwarding_ = on; }

    struct Counts {
        uint64_t forwarded = 0, bad = 0, crc = 0;
    };
    Counts counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    // The block of frame `counter` as sent, if every packet of it came by.
    bool block(uint16_t counter, Bytes *out) {
        std::lock_guard lock(mutex_);
        const auto f = frames_.find(counter);
        if (f == frames_.end()) return false;
        out->clear();
        for (uint16_t i = 0; out->size() < f->second.size; ++i) {
            const auto p = f->second.pieces.find(i);
            if (p == f->second.pieces.end()) return false;
            out->insert(out->end(), p->second.begin(), p->second.end());
        }
        return out->size() == f->second.size;
    }

private:
    struct Frame {
        uint32_t size = 0;
        std::map<uint16_t, Bytes> pieces;
    };

    void run() {
        Bytes d(65536);
        while (!stop_) {
            pollfd p{in_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(in_.get(), d.data(), d.size(), 0);
            if (n < 0 || !forwarding_) continue;
            classify(d.data(), static_cast<size_t>(n));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(target_);
            ::sendto(out_.get(), d.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
    }

    void classify(uint8_t *d, size_t n) {
        std::lock_guard lock(mutex_);
        ++counts_.forwarded;
        if (n < 32 || rd16(d) != 1 || n != rd16(d + 6) + 32u) {
            ++counts_.bad;
            return;
        }
        Bytes copy(d, d + n);
        std::fill(copy.begin() + 12, copy.begin() + 16, 0);
        if (!(d[19] & 1) && CRC32ccitt(copy.data(), static_cast<int>(n)) != rd32(d + 12)) {
            ++counts_.crc;
            return;
        }
        Frame &f = frames_[rd16(d + 2)];
        f.size = rd32(d + 8);
        f.pieces[rd16(d + 4)] = Bytes(d + 32, d + n);
    }

    orv::Socket in_, out_;
    uint16_t port_ = 0;
    std::atomic<uint16_t> target_{0};
    std::atomic<bool> stop_{false}, forwarding_{false};
    std::thread thread_;
    std::mutex mutex_;
    Counts counts_;
    std::map<uint16_t, Frame> frames_;
};

velmarix::sim::EthCameraOptions smallFrames(uint16_t dataPort) {
    velmarix::sim::EthCameraOptions o;
    o.tcpControl.reset();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    o.width = 64;
    o.height = 48;
    o.packetPayload = 300; // about 40 packets a frame
    o.frameRate = 100;
    return o;
}

class StreamThreads : public ::testing::Test {
protected:
    StreamThreads() {
        gDelivered = &delivered;
        events().clear();
    }
    ~StreamThreads() override { gDelivered = nullptr; }
    Delivered delivered;
};

TEST_F(StreamThreads, FramesReachTheCallbackAndTheQueue) {
    const uint16_t dataPort = freeUdpPort();
    Camera camera(smallFrames(dataPort));
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.frameArrivedEx = onFrame;
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk) << events().dump();

    ASSERT_TRUE(waitFor([&] { return delivered.count() >= 10; })) << events().dump();
    // The queue holds the latest frames, oldest first.
    ORV_Frame *a = nullptr, *b = nullptr;
    ASSERT_EQ(ORVgetFrame(opened.handle, &a, 2000), ORV_StatusOk);
    ASSERT_EQ(ORVgetFrame(opened.handle, &b, 2000), ORV_StatusOk);
    EXPECT_EQ(a->channelsLen, 2);
    EXPECT_EQ(a->channels[0]->xRes, 64);
    EXPECT_EQ(static_cast<uint16_t>(b->frameCounter - a->frameCounter) % 65536 > 0, true);
    ORVfreeFrame(&a);
    ORVfreeFrame(&b);

    float bytes = 0, frames = 0;
    EXPECT_EQ(ORVgetLibParam(opened.handle, ORV_LibParamDataStreamBytesReceived, &bytes), ORV_StatusOk);
    EXPECT_GT(bytes, 10 * 64 * 48 * 4.0f);
    // A frame is counted as delivered once the fan-out returned, just after
    // its callback ran.
    EXPECT_TRUE(waitFor([&] {
        return ORVgetLibParam(opened.handle, ORV_LibParamFramesDelivered, &frames) == ORV_StatusOk && frames >= 10.0f;
    })) << frames;
    EXPECT_TRUE(events().hasPrefix("UdpDataThread started"));
    std::lock_guard lock(delivered.mutex);
    for (size_t i = 1; i < delivered.counters.size(); ++i)
        EXPECT_EQ(delivered.counters[i], static_cast<uint16_t>(delivered.counters[i - 1] + 1))
            << "a clean loopback stream loses nothing";
}

TEST_F(StreamThreads, FaultyStreamNeverYieldsACorruptOrRepeatedFrame) {
    Relay relay;
    velmarix::sim::EthCameraOptions options = smallFrames(relay.port());
    options.firstFrameCounter = 65300; // the counter wraps during the test
    options.frameRate = 150;
    Camera camera(options);
    auto &faults = camera.cam.faults();
    faults.dropRate = 0.01;
    faults.duplicateRate = 0.05;
    faults.reorderRate = 0.1;
    faults.corruptRate = 0.02;
    faults.oversizeRate = 0.01;
    faults.undersizeRate = 0.01;

    const uint16_t dataPort = freeUdpPort();
    relay.forwardTo(dataPort);
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.frameArrivedEx = onFrame;
    target.config.verbosity = 3; // keep the per-packet events out of the log
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk) << events().dump();
    relay.forwarding(true);

    // Run until well past the wrap of the frame counter.
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(delivered.mutex);
            return delivered.counters.size() >= 60 && !delivered.counters.empty() && delivered.counters.back() >= 20 &&
                   delivered.counters.back() < 1000;
        },
        std::chrono::milliseconds(30000)));
    relay.forwarding(false);
    const Relay::Counts sent = relay.counts();
    EthStreamStats &stats = opened.inst().stats;
    ASSERT_TRUE(waitFor([&] { return stats.datagramsReceived.load() >= sent.forwarded; }))
        << stats.datagramsReceived.load() << " of " << sent.forwarded;
    // The last datagram may still be on its way through decoder and callback.
    ASSERT_TRUE(waitFor([&] { return stats.framesDelivered.load() == delivered.count(); }));

    std::lock_guard lock(delivered.mutex);
    EXPECT_EQ(delivered.duplicates, 0u);
    size_t compared = 0;
    for (const auto &[counter, got] : delivered.byCounter) {
        Bytes block;
        if (!relay.block(static_cast<uint16_t>(counter), &block)) continue; // sent before forwarding began
        ORV_Frame *expected = nullptr;
        ASSERT_EQ(ORVparseFrame(nullptr, block.data(), static_cast<uint32_t>(block.size()), &expected), ORV_StatusOk);
        EXPECT_TRUE(summary(expected) == got) << "frame " << counter << " differs from what was sent";
        ORVfreeFrame(&expected);
        ++compared;
    }
    EXPECT_GE(compared, 50u);
    bool wrapped = false;
    for (size_t i = 1; i < delivered.counters.size(); ++i) wrapped |= delivered.counters[i] < delivered.counters[i - 1];
    EXPECT_TRUE(wrapped) << "the frame counter wrapped during the stream";

    // The library saw exactly the bad datagrams the relay passed on.
    EXPECT_EQ(stats.datagramsReceived.load(), sent.forwarded);
    EXPECT_EQ(stats.datagramsDroppedShort.load(), sent.bad);
    EXPECT_EQ(stats.datagramsDroppedCrc.load(), sent.crc);
    EXPECT_GT(sent.bad + sent.crc, 0u);
    EXPECT_GT(stats.datagramsDroppedLate.load(), 0u) << "duplicates were sent";
    EXPECT_GT(stats.framesIncomplete.load(), 0u) << "packets were dropped";
    EXPECT_EQ(stats.framesDelivered.load(), delivered.counters.size());
    EXPECT_EQ(stats.framesDecodeFailed.load(), 0u);
}

} // namespace
