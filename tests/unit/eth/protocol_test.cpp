// Control messages: request encoding and the checks applied to responses.
#include "format/control_protocol.h"

#include <velmarix/checksum.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the control messages in both directions: requests are encoded and read back at fixed byte
// offsets, then turned into device answers, damaged and passed to the response checks. encode()
// gives the request and answer() a matching response with valid checksums; a test changes what it
// needs and compares the returned status and the reported event. Events travel through capture()
// into the global gEvents, which the constructor of Sink empties, so a Sink has to be created
// before the call whose events are examined.
struct Event {
    ORV_Status status;
    std::string text;
};
std::vector<Event> gEvents;

// Ignores the handle argument, which Sink leaves zeroed. The text is copied into a std::string, so
// the pointer need not outlive the call.
void capture(void *, ORV_Status status, const char *text) { gEvents.push_back({status, text}); }

struct Sink {
    ORV_InfoEventInst inst{};
    Sink() {
        inst.infoEventEx = capture;
        inst.verbosity = 10;
        gEvents.clear();
    }
};

using Bytes = std::vector<uint8_t>;

// The encoder allocates the message and the caller owns it, so it is copied into a vector and
// released with free(). The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value; if encoding fails with m and n untouched, the result is empty and free(nullptr)
// does nothing.
Bytes encode(ORV_EthCommand command, uint32_t address, const void *data, uint32_t length, uint8_t crc,
             ORV_EthSubCommand sub = 0) {
    uint8_t *m = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(ORVtoByteStream(command, sub, address, data, length, crc, &m, &n), ORV_StatusOk);
    Bytes out(m, m + n);
    std::free(m);
    return out;
}

uint32_t be32(const Bytes &m, size_t at) { return orvGetBe32(m.data() + at); }
uint16_t be16(const Bytes &m, size_t at) { return orvGetBe16(m.data() + at); }

// The CRC covers bytes 2 to 61, so neither the two preamble bytes nor the CRC field itself takes
// part. Call it after the last change to the header, since a later change makes the stored value
// stale.
void sealHeader(Bytes &m) { orvPutBe16(m.data() + 62, crc16_ccitt(m.data() + 2, 60)); }

// A device's answer to `request`: echoes the identifying fields, carries the
// payload with its CRC, and a valid header CRC.
Bytes answer(const Bytes &request, const Bytes &payload = {}, uint8_t status = 0) {
    Bytes r(64, 0);
    // Bytes 0 to 4 are preamble, version, command and subcommand, and bytes 12 to 15 the address.
    // The parser compares them with the request.
    std::memcpy(r.data(), request.data(), 5);
    std::memcpy(r.data() + 12, request.data() + 12, 4);
    r[5] = status;
    orvPutBe32(r.data() + 8, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) orvPutBe32(r.data() + 58, CRC32ccitt(payload.data(), static_cast<int>(payload.size())));
    // Must follow the data CRC, because bytes 58 to 61 lie in the sealed range. The payload can be
    // appended later, as the header CRC does not cover it.
    sealHeader(r);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

TEST(EthEncode, WriteRegisterCarriesLow16BitsBigEndianAndCrcByFlag) {
    const uint32_t values[3] = {0x12345678, 0xABCD, 0x1};
    // Length 6 counts bytes on the wire, two per value, not the 12 bytes of the array: 0x12345678
    // goes out as 56 78, 0xABCD as AB CD and 1 as 00 01, giving 64 + 6 = 70 bytes.
    const Bytes plain = encode(ORV_EthCommandWriteRegister, 0x0241, values, 6, 0);
    ASSERT_EQ(plain.size(), 70u);
    EXPECT_EQ(plain[0], 0xA1);
    EXPECT_EQ(plain[1], 0xEC);
    EXPECT_EQ(plain[2], 3);
    EXPECT_EQ(plain[3], ORV_EthCommandWriteRegister);
    EXPECT_EQ(be32(plain, 8), 6u);
    EXPECT_EQ(Bytes(plain.begin() + 12, plain.begin() + 16), (Bytes{0x02, 0x41, 0, 0}));
    EXPECT_EQ(Bytes(plain.begin() + 64, plain.end()), (Bytes{0x56, 0x78, 0xAB, 0xCD, 0x00, 0x01}));
    // The flag is the inverse of the crc argument: crc 0 gives flags 1 and a data CRC field of
    // zero, crc 1 gives flags 0 and a filled field. The header CRC is present in both.
    EXPECT_EQ(be16(plain, 6), 1);
    EXPECT_EQ(be32(plain, 58), 0u);
    EXPECT_EQ(be16(plain, 62), crc16_ccitt(plain.data() + 2, 60));

    const Bytes checked = encode(ORV_EthCommandWriteRegister, 0x0241, values, 6, 1);
    EXPECT_EQ(be16(checked, 6), 0);
    EXPECT_EQ(be32(checked, 58), CRC32ccitt(checked.data() + 64, 6));
    EXPECT_EQ(be16(checked, 62), crc16_ccitt(checked.data() + 2, 60));
}

TEST(EthEncode, ReadRegisterHasNoPayloadButAnnouncesTheBytesWanted) {
    const Bytes m = encode(ORV_EthCommandReadRegister, 0x1234, nullptr, 8, 0);
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 16), (Bytes{0x12, 0x34, 0, 0}));
    EXPECT_EQ(be32(m, 8), 8u);
    // Empty callback part: byte 16 = 4, address and port zero; all else zero.
    EXPECT_EQ(m[16], 4);
    for (size_t i = 17; i < 62; ++i) EXPECT_EQ(m[i], 0) << i;
}

TEST(EthEncode, FlagsRuleForFlashCommands) {
    struct Case {
        ORV_EthCommand command;
        uint16_t flags;
    } cases[] = {{131, 0}, {132, 1}, {125, 0}, {143, 0}, {ORV_EthCommandKeepAlive, 1}, {ORV_EthCommandReset, 1}};
    // The crc argument is 0 in each case, so a flags value of 0 comes from the command alone: 131,
    // 125 and 143 force the data CRC, the other three leave it off.
    for (const Case &c : cases) EXPECT_EQ(be16(encode(c.command, 0, nullptr, 0, 0), 6), c.flags) << int(c.command);
}

TEST(EthEncode, FlashUpdateCarriesAddressCallbackAndTransferFields) {
    const uint8_t payload[5] = {9, 8, 7, 6, 5};
    const uint8_t callback[4] = {127, 0, 0, 2};
    uint8_t *m = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ORVtoByteStream_1(ORV_EthCommandFlashUpdateAddressed, 2, 0x00A1B2C3, payload, 5, 0, &m, &n, 4, callback,
                                4, 0xBEEF, 7, 5000, 0xDEADBEEF),
              ORV_StatusOk);
    const Bytes b(m, m + n);
    std::free(m);
    ASSERT_EQ(b.size(), 69u);
    EXPECT_EQ(b[4], 2);
    EXPECT_EQ(be32(b, 12), 0x00A1B2C3u);
    EXPECT_EQ(b[16], 4);
    EXPECT_EQ(Bytes(b.begin() + 17, b.begin() + 21), Bytes(callback, callback + 4));
    EXPECT_EQ(be16(b, 21), 0xBEEF);
    EXPECT_EQ(be32(b, 23), 7u);
    EXPECT_EQ(be32(b, 27), 5000u);
    EXPECT_EQ(be32(b, 31), 0xDEADBEEFu);
    EXPECT_EQ(be16(b, 6), 0); // flash updates always carry the data CRC
    EXPECT_EQ(be32(b, 58), CRC32ccitt(payload, 5));
    for (size_t i = 35; i < 58; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(EthEncode, RejectsMissingOutputsAndPayload) {
    uint8_t *m = nullptr;
    uint32_t n = 99;
    EXPECT_EQ(ORVtoByteStream(ORV_EthCommandReset, 0, 0, nullptr, 0, 0, nullptr, &n), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVtoByteStream(ORV_EthCommandWriteRegister, 0, 0, nullptr, 2, 0, &m, &n), ORV_StatusInvalidParameter);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m, nullptr);
}

struct HeaderCase {
    const char *name;
    void (*mutate)(Bytes &);
    ORV_Status status;
    const char *text; // expected event text (with its number suffix)
};

// No case reseals the header after its change, so those that alter bytes covered by the header CRC
// also break it, yet expect their own error: the field and status checks come before the CRC
// check. The preamble and address texts show the bytes read as little-endian: A1 EC gives 0xeca1,
// and 12 34 00 gives 0x003412, or 0x003512 once byte 13 is 0x35.
const HeaderCase kHeaderCases[] = {
    {"preamble", [](Bytes &r) { r[1] = 0xED; }, ORV_StatusRuntimeError,
     "Eth: parseControlHeader: Preamble is 0xeda1. Expected 0xeca1"},
    {"version", [](Bytes &r) { r[2] = 2; }, ORV_StatusRuntimeError, "Eth: parseControlHeader: Version is 2. Expected 3"},
    {"command", [](Bytes &r) { r[3] = 4; }, ORV_StatusRuntimeError, "Eth: parseControlHeader: Cmd is 4. Expected 3"},
    {"subcommand", [](Bytes &r) { r[4] = 1; }, ORV_StatusRuntimeError,
     "Eth: parseControlHeader: SubCmd is 1. Expected 0"},
    {"address", [](Bytes &r) { r[13] = 0x35; }, ORV_StatusRuntimeError,
     "Eth: parseControlHeader: Data is 0x003512. Expected 0x003412"},
    {"illegal read", [](Bytes &r) { r[5] = 15; }, ORV_StatusIllegalOperation,
     "Device response: Illegal read/write  (15)"},
    {"illegal write, bad crc ignored", [](Bytes &r) { r[5] = 16; r[62] ^= 0xFF; }, ORV_StatusIllegalOperation,
     "Device response: Illegal read/write  (16)"},
    {"register end", [](Bytes &r) { r[5] = 17; }, ORV_StatusInvalidParameter,
     "Device response: Register end reached  (17)"},
    {"length max", [](Bytes &r) { r[5] = 250; }, ORV_StatusRuntimeError, "Device response: Length exceeds max  (250)"},
    {"header crc", [](Bytes &r) { r[5] = 251; }, ORV_StatusRuntimeError, "Device response: header crc error  (251)"},
    {"data crc", [](Bytes &r) { r[5] = 252; }, ORV_StatusRuntimeError, "Device response: Data crc error  (252)"},
    {"length 0", [](Bytes &r) { r[5] = 253; }, ORV_StatusRuntimeError,
     "Device response: Invalid length equal 0  (253)"},
    {"length > 0", [](Bytes &r) { r[5] = 254; }, ORV_StatusRuntimeError,
     "Device response: Invalid length greater than 0  (254)"},
    {"unknown command", [](Bytes &r) { r[5] = 255; }, ORV_StatusRuntimeError,
     "Device response: unknown command  (255)"},
    {"other code", [](Bytes &r) { r[5] = 99; }, ORV_StatusUnknown, "Control header: Unrecognized error  (99)"},
    {"header crc mismatch", [](Bytes &r) { r[40] ^= 1; }, ORV_StatusCrcError,
     "Control header: The header CRC check failed"},
};

TEST(EthResponse, HeaderChecksGiveTheirStatusAndEvent) {
    const Bytes request = encode(ORV_EthCommandReadRegister, 0x1234, nullptr, 2, 0);
    for (const HeaderCase &c : kHeaderCases) {
        Sink sink;
        Bytes r = answer(request);
        c.mutate(r);
        uint32_t length = 0, crc = 0;
        uint16_t flags = 0;
        EXPECT_EQ(ORVparseControlHeader(request.data(), r.data(), &length, &flags, &crc, &sink.inst), c.status)
            << c.name;
        ASSERT_EQ(gEvents.size(), 1u) << c.name;
        EXPECT_EQ(gEvents[0].text, c.text) << c.name;
    }
}

TEST(EthResponse, GoodHeaderReportsLengthFlagsAndCrc) {
    Sink sink;
    const Bytes request = encode(ORV_EthCommandReadRegister, 1, nullptr, 4, 0);
    const Bytes r = answer(request, {1, 2, 3, 4});
    uint32_t length = 0, crc = 0;
    uint16_t flags = 7;
    ASSERT_EQ(ORVparseControlHeader(request.data(), r.data(), &length, &flags, &crc, &sink.inst), ORV_StatusOk);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(crc, be32(r, 58));
    EXPECT_TRUE(gEvents.empty());
    EXPECT_EQ(ORVparseControlHeader(request.data(), r.data(), nullptr, &flags, &crc, &sink.inst),
              ORV_StatusInvalidParameter);
}

TEST(EthResponse, UdpDatagramChecks) {
    const Bytes request = encode(ORV_EthCommandReadRegister, 1, nullptr, 4, 0);
    const Bytes good = answer(request, {0xAA, 0xBB, 0xCC, 0xDD});
    struct Case {
        const char *name;
        Bytes datagram;
        ORV_Status status;
        const char *text;
    };
    Bytes lying = good; // length field says 4, datagram has 6 more bytes
    lying.insert(lying.end(), {0, 0});
    Bytes badCrc = good;
    // Byte 65 is the second payload byte. The header and its CRC stay valid, so just the data CRC
    // check can fail.
    badCrc[65] ^= 1;
    Bytes noCrc = badCrc; // flags bit 0: the data CRC is not used
    orvPutBe16(noCrc.data() + 6, 1);
    // The flags lie in the sealed range, so without a new header CRC the datagram would fail the
    // header check instead.
    sealHeader(noCrc);
    // A good datagram has 64 + 4 = 68 bytes. The number in brackets is the size of the whole
    // datagram, and the empty one is reported without a number.
    const Case cases[] = {
        {"empty", {}, ORV_StatusRuntimeError, "UDP receive: The datagram has the wrong size"},
        {"short header", Bytes(good.begin(), good.begin() + 63), ORV_StatusRuntimeError,
         "UDP receive: The datagram has the wrong size  (63)"},
        {"payload cut", Bytes(good.begin(), good.begin() + 66), ORV_StatusRuntimeError,
         "UDP receive: The datagram has the wrong size  (66)"},
        {"length lies", lying, ORV_StatusRuntimeError, "UDP receive: The datagram has the wrong size  (70)"},
        {"data crc", badCrc, ORV_StatusCrcError, "TCP receive: Data CRC mismatch"},
        {"crc not used", noCrc, ORV_StatusOk, nullptr},
        {"good", good, ORV_StatusOk, nullptr},
    };
    for (const Case &c : cases) {
        Sink sink;
        // A non-null marker: on failure the function has to replace it with null, and a pointer
        // left at 1 would show.
        uint8_t *payload = reinterpret_cast<uint8_t *>(1);
        uint32_t length = 0;
        EXPECT_EQ(orvEthCheckUdpResponse(request.data(), c.datagram, &payload, &length, &sink.inst), c.status)
            << c.name;
        if (c.text) {
            ASSERT_FALSE(gEvents.empty()) << c.name;
            EXPECT_EQ(gEvents.back().text, c.text) << c.name;
            EXPECT_EQ(payload, nullptr) << c.name;
        } else {
            ASSERT_NE(payload, nullptr) << c.name;
            EXPECT_EQ(length, 4u);
            EXPECT_EQ(Bytes(payload, payload + length), Bytes(c.datagram.begin() + 64, c.datagram.end()));
            // On success the payload is a separate block that the caller owns and releases with
            // free().
            std::free(payload);
        }
    }
}

TEST(EthResponse, PayloadWithoutOutputsIsRefused) {
    Sink sink;
    // Null data is accepted here because the length is 0; with length 2 the encoder refuses it.
    const Bytes request = encode(ORV_EthCommandWriteRegister, 1, nullptr, 0, 0);
    const Bytes r = answer(request, {1, 2});
    EXPECT_EQ(orvEthCheckUdpResponse(request.data(), r, nullptr, nullptr, &sink.inst), ORV_StatusInvalidParameter);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].text, "UDP receive: data or dataLen missing");
    // Without a payload no outputs are needed.
    EXPECT_EQ(orvEthCheckUdpResponse(request.data(), answer(request), nullptr, nullptr, &sink.inst), ORV_StatusOk);
}

} // namespace
