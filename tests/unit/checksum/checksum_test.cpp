/*
 * Checks the CRC-7, CRC-16 and CRC-32 functions and the byte packing helpers. Known check values
 * come first; slow bit-by-bit references, which share no table with the tested code, then confirm
 * the CRC-16 and CRC-32 tables and the CRC-32 engines. The engines and step functions work on the
 * raw register, so a checksum can be split into pieces if the register is carried on, and for
 * CRC-32 the inversion comes once at the end. The packing tests write and read through a running
 * offset, which has to be reset before reading back.
 */
#include <velmarix/checksum.h>

#include "support/crc32_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The nine ASCII digits are the usual input for CRC check values. There is no terminating zero, so
// a length of 9 covers the whole array.
const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit-at-a-time references, independent of the tables under test.
uint32_t referenceCrc32Update(uint32_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Low bit first, with the polynomial in its reflected form. The register is neither preset
        // nor inverted here, so the result can be compared with the engines and fed back in for
        // more data.
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Starts with all ones and inverts at the end, so empty input gives ~0xFFFFFFFF = 0.
uint32_t referenceCrc32(const uint8_t *p, size_t n) { return ~referenceCrc32Update(0xFFFFFFFFu, p, n); }

uint16_t referenceCrc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // High bit first: the byte enters at the top of the register, and the casts drop what the
        // shift moves above bit 15. For the byte 1, 0x0100 becomes 0x8000 after seven steps and
        // 0x1021 after the eighth.
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
    }
    return crc;
}

TEST(Checksum, StandardCheckValues) {
    EXPECT_EQ(crc16_ccitt(kDigits, 9), 0x31C3);
    EXPECT_EQ(CRC32ccitt(kDigits, 9), 0xCBF43926u);
    EXPECT_EQ(crc7(kDigits, 9), 0x75);
}

// A negative length counts as empty. A continued CRC then returns its start value, here 0xBEEF,
// and a null pointer is accepted with a count of 0.
TEST(Checksum, EmptyAndNegativeLengths) {
    EXPECT_EQ(crc16_ccitt(kDigits, 0), 0);
    EXPECT_EQ(crc16_ccitt(kDigits, -5), 0);
    EXPECT_EQ(crc16_ccitt_ext(kDigits, -1, 0xBEEF), 0xBEEF);
    EXPECT_EQ(CRC32ccitt(kDigits, 0), 0u);
    EXPECT_EQ(CRC32ccitt(kDigits, -1), 0u);
    EXPECT_EQ(crc7(kDigits, -1), 0);
    EXPECT_EQ(crc16_ccitt_in_16bit(nullptr, 0), 0);
}

TEST(Checksum, Crc16VariantsAgree) {
    // Continued over two pieces.
    const uint16_t first = crc16_ccitt(kDigits, 4);
    // The first result serves as the start value for the rest, which works because this CRC has no
    // final XOR.
    EXPECT_EQ(crc16_ccitt_ext(kDigits + 4, 5, first), crc16_ccitt(kDigits, 9));
    // Words high byte first.
    const uint16_t words[] = {0x3132, 0x3334};
    // The count is in words, so 2 covers the four bytes '1' to '4'.
    EXPECT_EQ(crc16_ccitt_in_16bit(words, 2), crc16_ccitt(kDigits, 4));
    // Initial value and final XOR.
    EXPECT_EQ(CRCCCITT(kDigits, 9, 0, 0), 0x31C3);
    EXPECT_EQ(CRCCCITT(kDigits, 9, 0xFFFF, 0), 0x29B1);    // CRC-16/CCITT-FALSE
    EXPECT_EQ(CRCCCITT(kDigits, 9, 0xFFFF, 0xFFFF), 0xD64E); // CRC-16/GENIBUS
}

TEST(Checksum, TablesMatchBitwiseDefinition) {
    for (unsigned i = 0; i < 256; ++i) {
        const uint8_t byte = static_cast<uint8_t>(i);
        // A one-byte CRC that starts from zero is the table entry itself.
        ASSERT_EQ(crc16tab[i], referenceCrc16(&byte, 1)) << i;
        uint32_t reg = i;
        for (int b = 0; b < 8; ++b) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
        ASSERT_EQ(crc32tab_ccitt[i], reg) << i;
        // A CRC-7 has seven bits, so the top bit of an entry must be clear.
        ASSERT_LT(crc7tab[i], 0x80) << i;
    }
    EXPECT_EQ(crc32tab_ccitt[255], 0x2D02EF8Du);
    EXPECT_EQ(crc7tab[1], 0x09);
}

// Both CRC-32 engines (tables everywhere, carry-less multiply where the
// processor has it) against the bitwise reference.
class Crc32Engine : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the engine is not called on a
        // processor without the instruction.
        if (GetParam() && !orv::crc32HasClmul()) GTEST_SKIP() << "no carry-less multiply";
    }
    uint32_t update(uint32_t crc, const uint8_t *p, size_t n) const {
        return GetParam() ? orv::crc32ClmulUpdate(crc, p, n) : orv::crc32TableUpdate(crc, p, n);
    }
};

TEST_P(Crc32Engine, MatchesBytewiseReference) {
    std::mt19937 rng(1234);
    // The 8 spare bytes leave room for start offsets of up to 7 in front of the longest run.
    std::vector<uint8_t> buffer(8 + 5000);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
    for (uint32_t start : {0xFFFFFFFFu, 0u, 0x9E3779B9u}) {
        // Every short length at every alignment: the word and byte tails.
        for (size_t offset = 0; offset < 8; ++offset)
            for (size_t length = 0; length <= 80; ++length)
                ASSERT_EQ(update(start, buffer.data() + offset, length),
                          referenceCrc32Update(start, buffer.data() + offset, length))
                    << "offset " << offset << " length " << length;
        // Long buffers run in blocks (lanes or folds): lengths around and
        // across block edges, with tails of every size.
        for (size_t length = 81; length <= 5000; length += 37)
            ASSERT_EQ(update(start, buffer.data() + length % 8, length),
                      referenceCrc32Update(start, buffer.data() + length % 8, length))
                << "length " << length;
        // Starting at offset 1 puts these block-sized runs and their neighbours on an odd address.
        for (size_t length : {127, 128, 129, 383, 384, 511, 512, 513, 767, 768, 1024, 1536, 4096})
            ASSERT_EQ(update(start, buffer.data() + 1, length),
                      referenceCrc32Update(start, buffer.data() + 1, length))
                << "length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Crc32Engine, ::testing::Bool(),
                         [](const auto &engine) { return engine.param ? "Clmul" : "Tables"; });

TEST(Checksum, Crc32PublicEntryMatchesReference) {
    std::vector<uint8_t> data(70000);
    std::mt19937 rng(99);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    // 70000 does not fit in 16 bits, so a length cut to that width would show.
    for (size_t length : {1u, 15u, 63u, 64u, 1472u, 70000u})
        EXPECT_EQ(CRC32ccitt(data.data(), static_cast<int>(length)), referenceCrc32(data.data(), length)) << length;
}

TEST(Checksum, Crc32BlockAndByteStepsCompose) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t reg = 0xFFFFFFFFu;
    // The pieces are 333 + 1 + 666 = 1000 bytes. The register passes between them uninverted, and
    // a block of length 0 must return it unchanged.
    reg = crc32_block(reg, data.data(), 333);
    reg = crc32_byte(reg, data[333]);
    reg = crc32_block(reg, data.data() + 334, 666);
    EXPECT_EQ(~reg, referenceCrc32(data.data(), data.size()));
    EXPECT_EQ(crc32_block(0x12345678u, data.data(), 0), 0x12345678u);
}

TEST(Checksum, Crc7StepsCompose) {
    uint8_t crc = 0;
    for (uint8_t b : kDigits) crc = crc7_byte(crc, b);
    EXPECT_EQ(crc, 0x75);
}

TEST(BytePacking, RoundTripAdvancesOffset) {
    uint8_t buffer[32] = {};
    uint32_t offset = 0;
    ORVbitConverterFromUInt16(buffer, &offset, 0xA1B2);
    ORVbitConverterFromUInt32(buffer, &offset, 0xC3D4E5F6u);
    ORVbitConverterFromFloat4(buffer, &offset, -1.5f);
    // 2 + 4 + 4 bytes so far; the single byte and the stream of three then bring the offset to 14.
    EXPECT_EQ(offset, 10u);
    ORVbitConverterFromUInt08(buffer, &offset, 0x7F);
    const uint8_t bytes[] = {9, 8, 7};
    ORVbitConverterFromStream(buffer, &offset, bytes, 3);
    EXPECT_EQ(offset, 14u);
    // Host order, little-endian, no padding.
    EXPECT_EQ(buffer[0], 0xB2);
    EXPECT_EQ(buffer[1], 0xA1);
    EXPECT_EQ(buffer[2], 0xF6);
    EXPECT_EQ(buffer[5], 0xC3);

    offset = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    float f = 0;
    uint8_t u8 = 0;
    uint8_t back[3] = {};
    ORVbitConverterToUInt16(buffer, &offset, &u16);
    ORVbitConverterToUInt32(buffer, &offset, &u32);
    ORVbitConverterToFloat4(buffer, &offset, &f);
    EXPECT_EQ(offset, 10u);
    ORVbitConverterToUInt08(buffer, &offset, &u8);
    ORVbitConverterToStream(buffer, &offset, back, 3);
    EXPECT_EQ(offset, 14u);
    EXPECT_EQ(u16, 0xA1B2);
    EXPECT_EQ(u32, 0xC3D4E5F6u);
    // Exact comparison is fine because -1.5 has an exact float form and only its bytes are moved.
    EXPECT_EQ(f, -1.5f);
    EXPECT_EQ(u8, 0x7F);
    EXPECT_EQ(0, std::memcmp(back, bytes, 3));
}

TEST(BytePacking, UnalignedOffset) {
    uint8_t buffer[16] = {};
    uint32_t offset = 3;
    // Offset 3 is not a multiple of four; the value fills bytes 3 to 6, lowest byte first.
    ORVbitConverterFromUInt32(buffer, &offset, 0x01020304u);
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(buffer[3], 0x04);
    EXPECT_EQ(buffer[6], 0x01);
    offset = 3;
    uint32_t v = 0;
    ORVbitConverterToUInt32(buffer, &offset, &v);
    EXPECT_EQ(v, 0x01020304u);
}

} // namespace
