// The serial frame format: request bytes, the stream scanner, register
// answers and image payloads.
#include "uart/frame_codec.h"

#include <velmarix/checksum.h>
#include <velmarix/uart.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orv::uart;
using Bytes = std::vector<uint8_t>;

// Frames that carry kDevice as transmitter are the ones the scanners below accept. The cases use
// transmitter 9 for a sender that is not ours.
constexpr uint8_t kDevice = 1;
constexpr uint8_t kHost = 2;

// A frame assembled here byte by byte, independent of the encoder.
Bytes frame(uint8_t transmitter, uint8_t command, const Bytes &payload, uint8_t receiver = kHost) {
    // Multi-byte fields go low byte first: a payload of 4000 bytes (0x0FA0) gives the length bytes
    // A0 0F.
    Bytes f = {0xEF, 0xA1, 0x01, transmitter, receiver, command, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    // The header check covers the six bytes from version to length and leaves the preamble out. It
    // lands at index 8, so a header is 9 bytes and a whole frame is the payload plus 11.
    f.push_back(crc7(&f[2], 6));
    f.insert(f.end(), payload.begin(), payload.end());
    // The second CRC covers the payload alone and is appended even when the payload is empty,
    // which makes the shortest frame 11 bytes.
    const uint16_t crc = crc16_ccitt(payload.data(), int(payload.size()));
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A value outside the listed results falls through to "?", which matches no expected list and so
// fails the test.
std::string name(ScanResult r) {
    switch (r) {
    case ScanResult::NeedMore: return "NeedMore";
    case ScanResult::Frame: return "Frame";
    case ScanResult::Foreign: return "Foreign";
    case ScanResult::BadVersion: return "BadVersion";
    case ScanResult::HeaderCrc: return "HeaderCrc";
    case ScanResult::PayloadCrc: return "PayloadCrc";
    case ScanResult::PayloadTimeOut: return "PayloadTimeOut";
    }
    return "?";
}

// Every result until the scanner needs more bytes; frames as "Frame:<first payload byte>".
std::vector<std::string> scanAll(FrameScanner &s) {
    // The loop ends only on NeedMore, so every other result has to move the scanner forward in its
    // buffer. An empty payload is shown as -1, which no real first byte (0 to 255) can produce.
    std::vector<std::string> out;
    Frame f;
    for (;;) {
        const ScanResult r = s.next(f);
        if (r == ScanResult::NeedMore) return out;
        std::string n = name(r);
        if (r == ScanResult::Frame) {
            n += ':';
            n += std::to_string(f.payload().empty() ? -1 : f.payload()[0]);
        }
        out.push_back(n);
    }
}

TEST(UartRequest, ReadRequestBytes) {
    const auto r = encodeReadRequest(kHost, kDevice, 0x0005);
    const Bytes head = {0xEF, 0xA1, 0x01, kHost, kDevice, 0x01, 0x02, 0x00};
    // 13 is the 9-byte header, 2 address bytes and 2 CRC bytes. The check is fatal because the
    // lines below index up to r[12].
    ASSERT_EQ(r.size(), 13u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r.begin()));
    EXPECT_EQ(r[8], crc7(head.data() + 2, 6));
    EXPECT_EQ(r[9], 0x05);
    EXPECT_EQ(r[10], 0x00);
    const uint8_t address[2] = {0x05, 0x00};
    const uint16_t crc = crc16_ccitt(address, 2);
    EXPECT_EQ(r[11], uint8_t(crc));
    EXPECT_EQ(r[12], uint8_t(crc >> 8));
}

TEST(UartRequest, WriteRequestCarriesAddressAndValueLittleEndian) {
    const auto w = encodeWriteRequest(kHost, kDevice, 0x1234, 0xBEEF);
    // The receiver is passed explicitly because frame() defaults to kHost, while a request travels
    // from host to device. 0x1234 becomes 34 12 and 0xBEEF becomes EF BE.
    const Bytes expected = frame(kHost, 2, {0x34, 0x12, 0xEF, 0xBE}, kDevice);
    EXPECT_EQ(Bytes(w.begin(), w.end()), expected);
}

// The results list is exact and ordered: skipped noise must add no entry, and each rejected header
// or payload must add exactly one.
struct ScanCase {
    const char *what;
    Bytes stream;
    std::vector<std::string> results;
};

class UartScanner : public ::testing::TestWithParam<ScanCase> {};

// The same results whether the bytes come at once or one by one.
TEST_P(UartScanner, FindsFramesInTheStream) {
    const ScanCase &c = GetParam();
    FrameScanner whole(kDevice);
    whole.append(c.stream);
    EXPECT_EQ(scanAll(whole), c.results) << c.what;

    // Scanning to exhaustion after every single byte puts a NeedMore at each possible split. A
    // scanner that dropped or reported something too early on a partial header or payload would
    // give a different list here than in the run above.
    FrameScanner trickle(kDevice);
    std::vector<std::string> got;
    for (uint8_t b : c.stream) {
        trickle.append({&b, 1});
        for (auto &r : scanAll(trickle)) got.push_back(r);
    }
    EXPECT_EQ(got, c.results) << c.what << " (byte by byte)";
}

// The payload is a read answer for register 5 with value 0x1234 when first is 1. The tests also
// use first as a tag, since scanAll prints it. The whole frame is 16 bytes.
Bytes answer(uint8_t first) { return frame(kDevice, 4, {first, 5, 0, 0x34, 0x12}); }

// A frame whose payload holds the start of a frame that announces 4000 bytes.
Bytes imageWithFakeHeader() {
    Bytes payload = {1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 80, 80, 0, 0};
    // The header CRC of the inner frame is correct, so a scanner that searched inside an accepted
    // payload would believe it and wait for 4000 bytes instead of reporting the answer that
    // follows.
    Bytes fake = {0xEF, 0xA1, 0x01, kDevice, kHost, 4, 0xA0, 0x0F};
    fake.push_back(crc7(&fake[2], 6));
    payload.insert(payload.end(), fake.begin(), fake.end());
    return frame(kDevice, 3, payload);
}

Bytes withBadCrc7(Bytes f) {
    // Index 8 is the header CRC. The frame is a copy, so the caller's bytes stay as they were.
    f[8] ^= 0x01;
    return f;
}

Bytes withBadCrc16(Bytes f) {
    // The last byte is the high half of the payload CRC. The header stays valid, so the fault
    // shows only after the whole payload has arrived.
    f.back() ^= 0x40;
    return f;
}

// A sound-looking header that announces 4000 bytes, with a real frame after it.
Bytes falseLengthThenFrame() {
    Bytes fake = {0xEF, 0xA1, 0x01, kDevice, kHost, 4, 0xA0, 0x0F};
    fake.push_back(crc7(&fake[2], 6));
    // The false header needs 4002 bytes behind it, payload plus CRC, and gets 16 + 4000 = 4016.
    // The check can therefore run and fail, after which the scanner must go back into the claimed
    // payload, because the real answer starts right behind the false header.
    return cat({fake, answer(1), Bytes(4000, 0x55)});
}

// The cases pin down where scanning resumes. After a bad version it may not skip the next bytes:
// in EF A1 EF A1 the third byte is read as a version, yet it also starts the real frame. A sound
// foreign frame is the opposite: it is skipped as a whole, so the preamble in its payload yields
// no result of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartScanner,
    ::testing::Values(
        ScanCase{"noise with lone preamble bytes", cat({{0x00, 0xEF, 0x13, 0xA1, 0xA1, 0xEF, 0xEF}, answer(1)}),
                 {"Frame:1"}},
        ScanCase{"foreign transmitter, then ours", cat({frame(9, 4, {1, 5, 0, 7, 7}), answer(1)}),
                 {"Foreign", "Frame:1"}},
        ScanCase{"doubled preamble", cat({{0xEF, 0xA1}, answer(1)}), {"BadVersion", "Frame:1"}},
        ScanCase{"wrong version", cat({{0xEF, 0xA1, 0x02, 0, 0}, answer(1)}), {"BadVersion", "Frame:1"}},
        ScanCase{"header CRC wrong", cat({withBadCrc7(answer(2)), answer(1)}), {"HeaderCrc", "Frame:1"}},
        ScanCase{"payload CRC wrong", cat({withBadCrc16(answer(2)), answer(1)}), {"PayloadCrc", "Frame:1"}},
        ScanCase{"preamble inside a payload", cat({imageWithFakeHeader(), answer(1)}), {"Frame:1", "Frame:1"}},
        ScanCase{"preamble inside a foreign payload",
                 cat({frame(9, 3, {0xEF, 0xA1, 0x01, kDevice, kHost, 4, 0xFF, 0xFF, 0x00}), answer(2)}),
                 {"Foreign", "Frame:2"}},
        ScanCase{"false length does not swallow the next frame", falseLengthThenFrame(),
                 {"PayloadCrc", "Frame:1"}},
        ScanCase{"empty payload", frame(kDevice, 4, {}), {"Frame:-1"}}));

TEST(UartScanner, KeepsAPartialFrameForLater) {
    const Bytes f = answer(1);
    FrameScanner s(kDevice);
    // Ten bytes are the 9-byte header and the first payload byte. The header can be judged
    // already, but it must stay buffered until the other six bytes arrive. This plain test shares
    // its suite name with the parameterised one, which GoogleTest registers as Cases/UartScanner.
    s.append({f.data(), 10});
    EXPECT_TRUE(scanAll(s).empty());
    EXPECT_EQ(s.buffered(), 10u);
    s.append({f.data() + 10, f.size() - 10});
    EXPECT_EQ(scanAll(s), std::vector<std::string>{"Frame:1"});
    EXPECT_EQ(s.buffered(), 0u);
}

// A sound header announcing 65535 bytes in front of two frames: with a clock
// the header is dropped once its payload time has passed and both frames are
// found behind it; without one the scanner keeps waiting for the payload.
TEST(UartScanner, DropsAHeaderWhosePayloadNeverComes) {
    Bytes falseHeader = {0xEF, 0xA1, 0x01, kDevice, kHost, 3, 0xFF, 0xFF};
    falseHeader.push_back(crc7(&falseHeader[2], 6));
    const Bytes bytes = cat({falseHeader, answer(1), answer(2)});

    FrameScanner s(kDevice, 921600);
    const uint32_t limit = s.payloadTimeLimit(0xFFFF);
    // At 10 bits per byte on the line, 65535 payload bytes and 2 CRC bytes take 655370 / 921600 s,
    // about 711.1 ms. The limit must be above that, or a genuine frame of full length would be
    // dropped while still arriving.
    EXPECT_GT(limit, 711u) << "at least the line time of 65537 bytes";
    EXPECT_LT(limit, 2000u);
    s.append(bytes);
    // The waiting period starts at this time, with the first scan that sees the header, so the
    // full limit is left. One tick before the end the header is still kept, and at exactly 1000 +
    // limit it is dropped.
    s.setTime(1000);
    EXPECT_TRUE(scanAll(s).empty());
    EXPECT_EQ(s.payloadTimeLeft(), limit);
    s.setTime(1000 + limit - 1);
    EXPECT_TRUE(scanAll(s).empty());
    EXPECT_EQ(s.payloadTimeLeft(), 1u);
    s.setTime(1000 + limit);
    EXPECT_EQ(scanAll(s), (std::vector<std::string>{"PayloadTimeOut", "Frame:1", "Frame:2"}));
    // UINT32_MAX means that no payload is being waited for.
    EXPECT_EQ(s.payloadTimeLeft(), UINT32_MAX);

    // The baud rate alone starts no timeout: setTime is never called here, so all 41 bytes stay
    // buffered.
    FrameScanner unclocked(kDevice, 921600);
    unclocked.append(bytes);
    EXPECT_TRUE(scanAll(unclocked).empty());
    EXPECT_EQ(unclocked.buffered(), bytes.size());
}

struct AnswerCase {
    Bytes payload;
    bool ok;
    uint8_t kind;
    uint16_t address;
    uint16_t value;
    uint8_t result;
};

TEST(UartRegisterAnswer, ShortAnswersAreIgnored) {
    // A read answer (kind 1) needs 5 bytes: kind, address and a 16-bit value. A write answer (kind
    // 2) needs 4, ending in a result byte. The field that a kind lacks is expected to be 0, and an
    // unknown kind is refused even at full length.
    const AnswerCase cases[] = {
        {{1, 0x05, 0x00, 0x34, 0x12}, true, 1, 5, 0x1234, 0},
        {{2, 0x05, 0x00, 17}, true, 2, 5, 0, 17},
        {{1, 0x05, 0x00, 0x34}, false, 0, 0, 0, 0}, // the value would run into the CRC bytes
        {{1, 0x05, 0x00}, false, 0, 0, 0, 0},
        {{2, 0x05, 0x00}, false, 0, 0, 0, 0},
        {{2}, false, 0, 0, 0, 0},
        {{}, false, 0, 0, 0, 0},
        {{3, 0x05, 0x00, 0, 0}, false, 0, 0, 0, 0},
    };
    for (const AnswerCase &c : cases) {
        RegisterAnswer a;
        EXPECT_EQ(parseRegisterAnswer(c.payload, a), c.ok) << c.payload.size() << " bytes";
        // The other fields are compared only after a successful parse; for refused answers their
        // expected values are mere fillers.
        if (!c.ok) continue;
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.address, c.address);
        EXPECT_EQ(a.value, c.value);
        EXPECT_EQ(a.result, c.result);
    }
}

TEST(UartRegisterAnswer, ShortAnswerInAFrameNeverReadsTheCrc) {
    // A 3-byte read answer: its two CRC bytes follow where a value would be.
    FrameScanner s(kDevice);
    s.append(frame(kDevice, 4, {1, 5, 0}));
    Frame f;
    // Both CRCs are right, so the scanner has to deliver this frame. Refusing the short answer is
    // left to the parser, which must go by the payload length.
    ASSERT_EQ(s.next(f), ScanResult::Frame);
    RegisterAnswer a;
    EXPECT_FALSE(parseRegisterAnswer(f.payload(), a));
}

Bytes imageHeader(uint8_t w, uint8_t h, uint16_t mode, uint8_t version = 1) {
    // The mode sits above the low three bits of a 16-bit word: mode 12 becomes 0x0060, sent as 60
    // 00. The 15 header bytes end with the firmware word, here 0x1A65.
    const uint16_t m = uint16_t(mode << 3);
    const uint16_t firmware = (3 << 11) | (9 << 6) | 0x25; // bit 5 is not part of the patch here
    return {version, w, h, uint8_t(m), uint8_t(m >> 8), 0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 75, 255,
            uint8_t(firmware), uint8_t(firmware >> 8)};
}

struct FrameDeleter {
    // ORVfreeFrame takes the address of the pointer, which here is the deleter's own parameter.
    // unique_ptr does not call the deleter for null, so failed decodes free nothing.
    void operator()(ORV_Frame *f) const { ORVfreeFrame(&f); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;

FramePtr decode(const Bytes &payload, ORV_Status expected) {
    ORV_Frame *f = nullptr;
    EXPECT_EQ(decodeImagePayload(payload, &f), expected);
    // A failed decode must leave the pointer null, so the returned FramePtr is empty and callers
    // may ignore it.
    if (expected != ORV_StatusOk) {
        EXPECT_EQ(f, nullptr);
    }
    return FramePtr(f);
}

TEST(UartImage, FourByTwoModeZeroRowsBottomFirst) {
    // Each channel has 4 x 2 pixels of 2 bytes, 16 bytes in all. The value c * 100 + i names both
    // channel and byte position, so a swapped channel or row shows up at once.
    Bytes p = imageHeader(4, 2, 0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 16; ++i) p.push_back(uint8_t(c * 100 + i));
    FramePtr f = decode(p, ORV_StatusOk);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->timeStamp, 0x12345678u);
    EXPECT_EQ(f->frameCounter, 0x0102u);
    // The raw byte 75 reads as 25 degrees, an offset of 50, while 255 is passed through without
    // the offset.
    EXPECT_FLOAT_EQ(f->temperature1, 25.0f);
    EXPECT_FLOAT_EQ(f->temperature2, 255.0f);
    EXPECT_FLOAT_EQ(f->temperature3, 0.0f);
    EXPECT_EQ(f->sequenceCounter, 0);
    EXPECT_EQ(f->firmwareVersionMajor, 3);
    EXPECT_EQ(f->firmwareVersionMinor, 9);
    // The low bits 0x25 are 100101 in binary. The patch is the lowest five, which gives 5.
    EXPECT_EQ(f->firmwareVersionPatch, 5);
    ASSERT_EQ(f->channelsLen, 2);
    const ORV_ChannelId ids[2] = {ORV_ChannelIdDistance, ORV_ChannelIdAmplitude};
    const ORV_Unit units[2] = {ORV_UnitMillimeter, ORV_UnitUnitLess};
    for (int c = 0; c < 2; ++c) {
        const ORV_Channel *ch = f->channels[c];
        EXPECT_EQ(ch->id, ids[c]);
        EXPECT_EQ(ch->unit, units[c]);
        EXPECT_EQ(ch->dataFormat, ORV_DataFormatUInt16);
        EXPECT_EQ(ch->xRes, 4);
        EXPECT_EQ(ch->yRes, 2);
        EXPECT_EQ(ch->integrationTime, 0u);
        EXPECT_EQ(ch->modulationFrequency, 0u);
        EXPECT_EQ(ch->metadataLen, 0u);
        ASSERT_EQ(ch->dataLen, 16u);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(ch->data[8 + i], uint8_t(c * 100 + i)) << "first payload row becomes the second row";
            EXPECT_EQ(ch->data[i], uint8_t(c * 100 + 8 + i));
        }
    }
}

TEST(UartImage, ChannelCountRules) {
    struct Case {
        uint16_t mode;
        size_t channelBytes;
        uint8_t channels;
    };
    // With 3 x 2 pixels a channel takes 12 bytes. Modes 5 and 1 have no channels here, and the
    // header alone still decodes as Ok with an empty channel list.
    for (const Case &c : {Case{0, 2 * 12, 2}, Case{12, 12, 1}, Case{5, 0, 0}, Case{1, 0, 0}}) {
        Bytes p = imageHeader(3, 2, c.mode);
        p.resize(p.size() + c.channelBytes, 7);
        FramePtr f = decode(p, ORV_StatusOk);
        ASSERT_TRUE(f) << c.mode;
        EXPECT_EQ(f->channelsLen, c.channels) << c.mode;
    }
    for (uint16_t mode : {0, 12}) {
        for (uint8_t i = 0; i < 3; ++i) {
            // Mode 0 has channels at index 0 and 1, mode 12 only at index 0. Past the last channel
            // the queries return 0.
            const bool has = i == 0 || (mode == 0 && i == 1);
            EXPECT_EQ(ORVUARTgetChannelId(mode, i) != 0, has);
            EXPECT_EQ(ORVUARTgetDataFormat(mode, i) != 0, has);
        }
    }
    EXPECT_EQ(ORVUARTgetChannelId(3, 0), 0);
    EXPECT_EQ(ORVUARTgetUnit(3, 0), 0);
}

TEST(UartImage, ShortOrForeignPayloadsAreRejected) {
    // A full payload is 15 + 32 = 47 bytes. The refused ones are one byte short of that, one byte
    // short of the header, and empty.
    Bytes full = imageHeader(4, 2, 0);
    full.resize(full.size() + 32, 1);
    Bytes oneShort(full.begin(), full.end() - 1);
    decode(oneShort, ORV_StatusOutOfMemory);
    decode(Bytes(full.begin(), full.begin() + 14), ORV_StatusOutOfMemory);
    decode({}, ORV_StatusOutOfMemory);
    Bytes v2 = imageHeader(4, 2, 0, 2);
    // The length is complete, so only the version can be the reason for refusal. The version found
    // is still reported through the third argument.
    v2.resize(v2.size() + 32, 1);
    ORV_Frame *f = nullptr;
    uint8_t version = 0;
    EXPECT_EQ(decodeImagePayload(v2, &f, &version), ORV_StatusInvalidVersion);
    EXPECT_EQ(version, 2);
}

TEST(UartImage, CrcBytesNeverBecomePixels) {
    // The payload lacks two bytes of channel data; the frame's CRC follows.
    Bytes p = imageHeader(4, 2, 0);
    p.resize(p.size() + 30, 1);
    FrameScanner s(kDevice);
    s.append(frame(kDevice, 3, p));
    Frame f;
    ASSERT_EQ(s.next(f), ScanResult::Frame);
    // The payload must be 45 bytes, without the CRC. Counting the two CRC bytes would give exactly
    // the 47 that the decoder needs and turn them into the last pixel.
    EXPECT_EQ(f.payload().size(), p.size());
    decode(Bytes(f.payload().begin(), f.payload().end()), ORV_StatusOutOfMemory);
}

} // namespace
