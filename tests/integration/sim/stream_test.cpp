// The simulated camera's frame stream: datagrams, reassembly and frame blocks,
// parsed here with the test's own minimal reader.
#include "sim_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include <jpeglib.h>

using namespace simtest;
using velmarix::sim::EthCamera;
using velmarix::sim::EthCameraOptions;
namespace reg = velmarix::sim::reg;

namespace {

// Depth and color images differ in size on purpose of the checks: a two-byte channel takes 2 * 40
// * 30 = 2400 bytes, an uncompressed color channel 2 * 64 * 48 = 6144, so mixing them up changes
// the block size.
EthCameraOptions smallCamera(uint16_t dataPort) {
    EthCameraOptions o;
    o.width = 40;
    o.height = 30;
    o.colorWidth = 64;
    o.colorHeight = 48;
    o.frameRate = 50;
    o.tcpControl.reset();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    return o;
}

// A received datagram with its header checked.
struct Packet {
    uint16_t counter, index, length;
    uint32_t frameSize;
    Bytes payload;
};

// The checks are EXPECTs: a wrong field fails the running test, but the packet is still returned.
// Only a datagram too short for the 32-byte header gives nullopt.
std::optional<Packet> checkPacket(const Bytes &d) {
    if (d.size() < 32) return std::nullopt;
    Packet p{rd16(&d[2]), rd16(&d[4]), rd16(&d[6]), rd32(&d[8]), {}};
    EXPECT_EQ(rd16(&d[0]), 1);
    EXPECT_EQ(d.size(), 32u + p.length);
    // The CRC covers the whole datagram with its own four bytes taken as 0, so they are cleared in
    // a copy before computing it.
    Bytes zeroed = d;
    std::memset(&zeroed[12], 0, 4);
    EXPECT_EQ(rd32(&d[12]), CRC32ccitt(zeroed.data(), int(zeroed.size())));
    EXPECT_EQ(d[19] & 1, 0);
    p.payload.assign(d.begin() + 32, d.end());
    return p;
}

// Collects datagrams until `count` frames are complete; returns the blocks in
// order of completion with their frame counters.
std::vector<std::pair<uint16_t, Bytes>> receiveFrames(int fd, size_t count, int timeoutMs = 5000) {
    // Frame counter, then packet index, then payload. The inner map sorts by index, so a frame is
    // joined correctly whatever order its packets came in.
    std::map<uint16_t, std::map<uint16_t, Bytes>> partial;
    std::vector<std::pair<uint16_t, Bytes>> done;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done.size() < count && std::chrono::steady_clock::now() < until) {
        // Waits in slices of 200 ms so that the deadline above is looked at even when nothing
        // arrives.
        auto d = recvDatagram(fd, 200);
        if (!d) continue;
        auto p = checkPacket(*d);
        if (!p) continue;
        auto &f = partial[p->counter];
        // A repeated packet overwrites its own entry and so does not count twice in the sum below.
        f[p->index] = p->payload;
        size_t have = 0;
        for (auto &[i, b] : f) have += b.size();
        // Each packet states the size of the whole frame, so completeness is seen from the byte
        // count, without knowing the number of packets.
        if (have == p->frameSize) {
            Bytes block;
            for (auto &[i, b] : f) block.insert(block.end(), b.begin(), b.end());
            done.emplace_back(p->counter, std::move(block));
            // Forgetting the finished frame lets its counter value start afresh after a wrap.
            partial.erase(p->counter);
        }
    }
    // May hold fewer than `count` frames when the time ran out; callers check the size.
    return done;
}

struct Header {
    uint16_t width, height, mode, counter, marker, colorW, colorH;
    uint8_t channels, colorCode, leading, trailing;
    uint32_t timeStamp, colorLength, rawCodes;
};

Header parseHeader(const Bytes &b) {
    // Starts from zeros, so a block too short for its header gives an all-zero result after the
    // failed check instead of a read past its end.
    Header h{};
    EXPECT_GE(b.size(), 64u);
    if (b.size() < 64) return h;
    EXPECT_EQ(rd16(&b[2]), 3);
    // The same range as in a request header: bytes 2..61, without the first two bytes and the CRC.
    EXPECT_EQ(rd16(&b[62]), crc16_ccitt(&b[2], 60));
    EXPECT_NE(rd16(&b[62]), 0xFFFF);
    h.width = rd16(&b[4]);
    h.height = rd16(&b[6]);
    h.channels = b[8];
    // The mode sits above the low three bits: 0x0020 gives mode 4.
    h.mode = rd16(&b[10]) >> 3;
    h.timeStamp = rd32(&b[12]);
    h.counter = rd16(&b[16]);
    h.leading = b[18];
    h.trailing = b[19];
    h.marker = rd16(&b[30]);
    h.colorCode = b[37];
    h.colorW = rd16(&b[38]);
    h.colorH = rd16(&b[40]);
    h.colorLength = rd32(&b[44]);
    h.rawCodes = rd32(&b[48]);
    return h;
}

// Bytes per pixel of each channel by image mode; 'C' a color channel in the
// header's color format, 'R' an RGB565 color channel, 'L' a raw channel with
// its metadata lines.
const char *const kLayout[26] = {
    "22", "221", "22C", "222", "2222", "222R", "2C", "2222", "2222", "2222", "22", "2222", "2",
    "22", "22", "22", "2", "2", "2", "2", "2", "221C", "C", "222", "LLLLLLLL", "LL",
};

// Adds up the 64-byte header and the channels of the mode's layout. For 40 x 30 pixels, mode 1
// ("221") gives 64 + 2400 + 2400 + 1200 = 6064 bytes.
size_t expectedSize(const Header &h) {
    size_t n = 64, pixels = size_t(h.width) * h.height;
    for (const char *c = kLayout[h.mode]; *c; ++c) {
        switch (*c) {
        case '1': n += pixels; break;
        case '2': n += 2 * pixels; break;
        // With height 41, one raw channel takes 2 * 40 * 41 = 3280 bytes, so mode 25 gives 64 + 2
        // * 3280 = 6624.
        case 'L': n += 2 * pixels; break; // header height includes the 11 metadata lines
        case 'R': n += 2u * h.colorW * h.colorH; break;
        // Color code 2 is JPEG, whose size varies from image to image and is therefore taken from
        // the header; otherwise the channel has two bytes per pixel.
        case 'C': n += h.colorCode == 2 ? h.colorLength : 2u * h.colorW * h.colorH; break;
        }
    }
    return n;
}

// Parses the JPEG header and compares the size and the three components; the pixels are not
// decompressed.
bool decodesAsJpeg(const uint8_t *data, size_t len, int w, int h) {
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    // libjpeg reads straight from this buffer, which has to stay alive until the destroy call.
    jpeg_mem_src(&c, data, (unsigned long)len);
    bool ok = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && int(c.image_width) == w &&
              int(c.image_height) == h && c.num_components == 3;
    jpeg_destroy_decompress(&c);
    return ok;
}

TEST(SimFrameBlock, EveryImageModeHasItsLayout) {
    // The camera is never started: blocks are built by direct calls, so nothing is sent to port 9.
    EthCamera cam(smallCamera(9));
    for (uint8_t mode = 0; mode < 26; ++mode) {
        SCOPED_TRACE(int(mode));
        Bytes b = cam.makeFrameBlock(mode);
        Header h = parseHeader(b);
        EXPECT_EQ(h.mode, mode);
        EXPECT_EQ(h.channels, std::strlen(kLayout[mode]));
        EXPECT_EQ(h.width, 40);
        const bool raw = mode == 24 || mode == 25;
        // The 11 extra lines are one leading line, a block of eight, and two single lines. The
        // trailing value 7 has a bit set for each of the last three groups.
        EXPECT_EQ(h.height, raw ? 30 + 11 : 30);
        EXPECT_EQ(h.leading, raw ? 1 : 0);
        EXPECT_EQ(h.trailing, raw ? 7 : 0);
        EXPECT_EQ(h.marker, 0xCC32);
        EXPECT_EQ(b.size(), expectedSize(h));
        const bool color = std::strchr(kLayout[mode], 'C') || std::strchr(kLayout[mode], 'R');
        // Modes without a color channel must leave the color size at 0.
        EXPECT_EQ(h.colorW, color ? 64 : 0);
        if (mode == 5) {
            EXPECT_EQ(h.colorCode, 1);
        }
        if (std::strchr(kLayout[mode], 'C')) {
            // Fatal, because the next check finds the image through the JPEG length.
            ASSERT_EQ(h.colorCode, 2);
            // In the modes with a 'C' the color channel comes last, so the image is the final
            // colorLength bytes of the block.
            EXPECT_TRUE(decodesAsJpeg(b.data() + b.size() - h.colorLength, h.colorLength, 64, 48));
        }
        if (mode == 24) {
            // Four bits per channel, channel 0 lowest: read from the right, the digits are 0, 1,
            // 2, 3, 4, 0, 1, 2.
            EXPECT_EQ(h.rawCodes, 0x21043210u); // codes 0..4, then 0..2
        }
    }
}

TEST(SimFrameBlock, RawChannelsCarryTheirMetadataLines) {
    EthCamera cam(smallCamera(9));
    Bytes b = cam.makeFrameBlock(25);
    // One line is 80 bytes and the pixels are 2400, so the markers below lie at 0, 2480, 3120 and
    // 3200, and channel 1 starts at 3280.
    const size_t w = 40, lineBytes = 2 * w, pixels = 2 * w * 30;
    // Channel 0: leading line, pixels, block of eight, line (bit 2), line (bit 0).
    const uint8_t *c0 = &b[64];
    EXPECT_EQ(le16(c0), 0x1000);
    EXPECT_EQ(le16(c0 + lineBytes + pixels), 0x2000);
    EXPECT_EQ(le16(c0 + 9 * lineBytes + pixels), 0x3000);
    EXPECT_EQ(le16(c0 + 10 * lineBytes + pixels), 0x4000);
    // Channel 1 (code 2) has high bits the receiver masks away.
    const uint8_t *c1 = c0 + 11 * lineBytes + pixels;
    EXPECT_EQ(le16(c1), 0x1000);
    // The mask keeps the top five bits and ignores the low eleven, which hold the changing part of
    // the pixel.
    EXPECT_EQ(le16(c1 + lineBytes) & 0xF800, 0xA800);
}

TEST(SimFrameBlock, DeviceAxesAndDistancesAgree) {
    EthCamera cam(smallCamera(9));
    Bytes b = cam.makeFrameBlock(9); // distance, X, Y, Z
    const size_t n = 40 * 30;
    // Channels are stored one after the other, so pixel i of channel c is value c * n + i behind
    // the 64-byte header.
    auto at = [&](size_t channel, size_t i) { return int16_t(le16(&b[64 + 2 * (channel * n + i)])); };
    int hits = 0;
    for (size_t i = 0; i < n; ++i) {
        // Distances are unsigned: 40000 comes out of `at` as -25536 and is turned back here.
        const double d = uint16_t(at(0, i));
        // Distance 0 marks a pixel without a hit, whose axes are not compared.
        if (d == 0) continue;
        ++hits;
        const double x = at(1, i), y = at(2, i), z = at(3, i);
        EXPECT_GT(x, 0); // the device's X looks forward
        // The tolerance allows for all four values being whole numbers.
        EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), d, 3.0);
    }
    // Without this, a block of nothing but zeros would skip each pixel and pass.
    EXPECT_GT(hits, int(n / 2));
    // Top rows lie above the optical axis: the device's Z points up; the
    // left columns have positive Y.
    EXPECT_GT(at(3, 0), 0);
    EXPECT_GT(at(2, 0), 0);
    // Index n - 1 is the bottom right pixel, below the optical axis.
    EXPECT_LT(at(3, n - 1), 0);
}

// The receiving socket is bound before the camera starts, so its port is known for the options and
// early datagrams queue up. Being declared first, it is also destroyed after the camera.
class SimStream : public ::testing::Test {
protected:
    void start(EthCameraOptions o) {
        cam = std::make_unique<EthCamera>(o);
        ASSERT_TRUE(cam->start());
    }
    orv::Socket rx = udpSocket();
    std::unique_ptr<EthCamera> cam;
};

TEST_F(SimStream, FramesReassembleWithConsecutiveCountersAndRisingTimeStamps) {
    EthCameraOptions o = smallCamera(boundPort(rx.get()));
    // Puts the wrap inside the four frames: 65534, 65535, 0, 1.
    o.firstFrameCounter = 65534;
    // A two-byte channel alone holds 2400 bytes and so needs at least three datagrams, which makes
    // reassembly do real work.
    o.packetPayload = 1000;
    start(o);
    auto frames = receiveFrames(rx.get(), 4);
    ASSERT_EQ(frames.size(), 4u);
    uint32_t lastStamp = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        Header h = parseHeader(frames[i].second);
        EXPECT_EQ(h.counter, frames[i].first);
        EXPECT_EQ(h.counter, uint16_t(65534 + i)); // wraps after 65535
        EXPECT_EQ(frames[i].second.size(), expectedSize(h));
        if (i) {
            EXPECT_GT(h.timeStamp, lastStamp);
        }
        lastStamp = h.timeStamp;
    }
}

TEST_F(SimStream, ImageModeRegisterAndDestinationSteerTheStream) {
    start(smallCamera(boundPort(rx.get())));
    // 4 << 3 is 0x20, so the register gets 0x0821, with the mode above the low three bits as in
    // the block header.
    Bytes w = encode(writeReq(reg::ImageMode, {uint16_t(0x0801 | 4 << 3)}));
    ASSERT_TRUE(udpExchange(cam->udpControlPort(), w));
    // Frames already under way may still be in the old mode.
    EXPECT_TRUE(eventually([&] {
        auto f = receiveFrames(rx.get(), 1);
        return !f.empty() && parseHeader(f[0].second).mode == 4;
    }));
    orv::Socket other = udpSocket();
    cam->setDataDestination({"127.0.0.1", boundPort(other.get())});
    // Nothing was ever sent to this new socket before, so one frame here proves the change took
    // effect.
    EXPECT_EQ(receiveFrames(other.get(), 1).size(), 1u);
    // Rate 0 stops the stream. At 50 frames per second one is due every 20 ms, so 150 ms of
    // silence means it has stopped; each failed attempt also drains one queued datagram.
    cam->writeRegister(reg::FrameRate, 0);
    EXPECT_TRUE(eventually([&] { return !recvDatagram(other.get(), 150); }));
}

TEST_F(SimStream, ColorModesSendDecodableImages) {
    EthCameraOptions o = smallCamera(boundPort(rx.get()));
    o.imageMode = 2;
    start(o);
    auto frames = receiveFrames(rx.get(), 1);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes &b = frames[0].second;
    Header h = parseHeader(b);
    ASSERT_EQ(h.colorCode, 2);
    // Mode 2 is "22C": the image follows the header and two channels of 2400 bytes, at offset
    // 4864.
    EXPECT_TRUE(decodesAsJpeg(b.data() + 64 + 4 * 40 * 30, h.colorLength, 64, 48));
}

TEST_F(SimStream, DatagramFaults) {
    EthCameraOptions o = smallCamera(boundPort(rx.get()));
    o.packetPayload = 600;
    start(o);
    auto &f = cam->faults();
    auto next = [&] { return recvDatagram(rx.get(), 1000); };
    // Call it after changing a fault setting, not before: it pauses the stream, drains what was
    // sent under the old setting until 100 ms pass in silence, then resumes, so the next datagram
    // already shows the new one.
    auto settle = [&] {
        // Let datagrams of the previous setting drain.
        f.streamPaused = true;
        while (recvDatagram(rx.get(), 100)) {
        }
        f.streamPaused = false;
    };

    // A rate of 1.0 hits every datagram, which keeps these checks free of chance.
    f.corruptRate = 1.0;
    settle();
    auto d = next();
    ASSERT_TRUE(d);
    Bytes zeroed = *d;
    std::memset(&zeroed[12], 0, 4);
    // The same computation as in checkPacket, here expected to disagree.
    EXPECT_NE(rd32(&(*d)[12]), CRC32ccitt(zeroed.data(), int(zeroed.size())));
    f.corruptRate = 0;

    f.oversizeRate = 1.0;
    settle();
    d = next();
    ASSERT_TRUE(d);
    // The header still announces the true payload; a full one of 600 bytes arrives as 32 + 600 +
    // 700 = 1332.
    EXPECT_EQ(d->size(), 32u + rd16(&(*d)[6]) + 700);
    f.oversizeRate = 0;

    f.undersizeRate = 1.0;
    settle();
    d = next();
    ASSERT_TRUE(d);
    // Shorter than the 32-byte header, so checkPacket would turn it away.
    EXPECT_EQ(d->size(), 20u);
    f.undersizeRate = 0;

    f.duplicateRate = 1.0;
    settle();
    auto a = next(), b = next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    f.duplicateRate = 0;

    // Reordered packets still make whole frames.
    f.reorderRate = 1.0;
    settle();
    bool outOfOrder = false;
    // Below every index, so the first packet cannot count as out of order.
    int last = -1;
    for (int i = 0; i < 6; ++i) {
        auto p = next();
        ASSERT_TRUE(p);
        if (int(rd16(&(*p)[4])) < last) outOfOrder = true;
        last = rd16(&(*p)[4]);
    }
    EXPECT_TRUE(outOfOrder);
    // The six datagrams taken above are missing from their frame, so one complete frame is enough
    // here.
    EXPECT_FALSE(receiveFrames(rx.get(), 2).empty());
    f.reorderRate = 0;

    f.dropRate = 1.0;
    settle();
    EXPECT_FALSE(next());
}

} // namespace
