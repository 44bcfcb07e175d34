// CRC-16/XMODEM, CRC-32 (ISO HDLC) and CRC-7/MMC.
//
// All tables are built at compile time from their polynomials. CRC-32 runs over
// every datagram of the frame stream: on processors with a carry-less multiply
// it folds 64 bytes per step; elsewhere it processes eight bytes per step with
// seven extra tables derived from the byte table, over four lanes at once.
// CRC-16 and CRC-7 only cover short headers and stay bytewise.
#include <velmarix/checksum.h>

#include "support/crc32_internal.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORV_CRC32_CLMUL 1
#endif

namespace {

constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
        t[i] = crc;
    }
    return t;
}

// Slice k holds the register contribution of a byte followed by k zero bytes.
constexpr unsigned kCrc32Slices = 8;
using Crc32Table = std::array<uint32_t, 256>;
using Crc32Tables = std::array<Crc32Table, kCrc32Slices>;

constexpr Crc32Tables makeCrc32Tables() {
    Crc32Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        t[0][i] = crc;
    }
    for (unsigned k = 1; k < kCrc32Slices; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

// Long buffers run as kLanes independent lanes of kLaneBytes each, so that the
// processor overlaps their table look-ups; the lane registers are then merged.
// Merging needs the register advanced over kLaneBytes zero bytes, a linear map
// that four byte-indexed tables apply.
constexpr unsigned kLanes = 4; // unrolled by hand in crc32Run
constexpr size_t kLaneBytes = 128;
using Crc32ShiftTables = std::array<Crc32Table, 4>;

constexpr Crc32ShiftTables makeCrc32ShiftTables(const Crc32Table &t0) {
    std::array<uint32_t, 32> basis{};
    for (unsigned bit = 0; bit < 32; ++bit) {
        uint32_t reg = 1u << bit;
        for (size_t n = 0; n < kLaneBytes; ++n) reg = (reg >> 8) ^ t0[reg & 0xFFu];
        basis[bit] = reg;
    }
    Crc32ShiftTables z{};
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            uint32_t v = 0;
            for (unsigned b = 0; b < 8; ++b)
                if (i & (1u << b)) v ^= basis[8 * k + b];
            z[k][i] = v;
        }
    return z;
}

// Entry i is (i * x^7) mod (x^7 + x^3 + 1): the remainder after shifting the
// 7-bit register left by one and XOR-ing in the next byte.
constexpr std::array<uint8_t, 256> makeCrc7Table() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i << 7;
        for (int bit = 14; bit >= 7; --bit)
            if (v & (1u << bit)) v ^= 0x89u << (bit - 7);
        t[i] = static_cast<uint8_t>(v & 0x7Fu);
    }
    return t;
}

constexpr auto kCrc16 = makeCrc16Table();
constexpr Crc32Tables kCrc32 = makeCrc32Tables();
constexpr Crc32ShiftTables kCrc32Shift = makeCrc32ShiftTables(kCrc32[0]);
constexpr auto kCrc7 = makeCrc7Table();

static_assert(kCrc16[1] == 0x1021 && kCrc16[255] == 0x1EF0);
static_assert(kCrc32[0][1] == 0x77073096u && kCrc32[0][255] == 0x2D02EF8Du);
static_assert(kCrc7[1] == 0x09); // x^7 mod (x^7 + x^3 + 1)

static_assert(std::endian::native == std::endian::little,
              "the eight-byte CRC-32 step loads little-endian words");

inline uint16_t crc16Step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ byte) & 0xFFu]);
}

inline uint16_t crc16Run(const uint8_t *data, int length, uint16_t crc) {
    if (data == nullptr) return crc;
    for (int i = 0; i < length; ++i) crc = crc16Step(crc, data[i]);
    return crc;
}

inline uint32_t crc32Step(uint32_t crc, uint8_t byte) {
    return (crc >> 8) ^ kCrc32[0][(crc ^ byte) & 0xFFu];
}

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight bytes at once (slicing-by-8): the register is folded into the first
// four bytes, then every byte looks up its contribution over the bytes after it.
inline uint32_t crc32Step8(uint32_t crc, uint64_t word) {
    const auto &t = kCrc32;
    const uint32_t lo = static_cast<uint32_t>(word) ^ crc;
    const uint32_t hi = static_cast<uint32_t>(word >> 32);
    return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
           t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

inline uint32_t crc32ShiftLane(uint32_t crc) {
    const auto &z = kCrc32Shift;
    return z[0][crc & 0xFF] ^ z[1][(crc >> 8) & 0xFF] ^ z[2][(crc >> 16) & 0xFF] ^ z[3][crc >> 24];
}

uint32_t crc32TableRun(uint32_t crc, const uint8_t *p, size_t n) {
    constexpr size_t kBlock = kLanes * kLaneBytes;
    while (n >= kBlock) {
        // The register over lane j, started from zero, is the part of the
        // block's register that lane j contributes before the later lanes.
        // Named registers, so that they stay in processor registers.
        uint32_t a = crc, b = 0, c = 0, d = 0;
        for (size_t i = 0; i < kLaneBytes; i += 8) {
            a = crc32Step8(a, load64(p + i));
            b = crc32Step8(b, load64(p + kLaneBytes + i));
            c = crc32Step8(c, load64(p + 2 * kLaneBytes + i));
            d = crc32Step8(d, load64(p + 3 * kLaneBytes + i));
        }
        crc = crc32ShiftLane(crc32ShiftLane(crc32ShiftLane(a) ^ b) ^ c) ^ d;
        p += kBlock;
        n -= kBlock;
    }
    while (n >= 8) {
        crc = crc32Step8(crc, load64(p));
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = crc32Step(crc, *p++);
    return crc;
}

#ifdef ORV_CRC32_CLMUL
// Folding. With a 16-byte block loaded little-endian, bit b of the 128-bit
// value is the coefficient of x^(127-b) of the block's polynomial (the CRC is
// bit-reflected). Moving a block D bits further along the message multiplies it
// by x^D; modulo the polynomial that is its low quadword times x^(D+64) plus
// its high quadword times x^D, each a 64 x 32-bit carry-less product that lands
// inside the next block's 128 bits. Once the message is folded into one block
// that is congruent to it, the tables finish the CRC of those 16 bytes.

// x^n mod P, bit d standing for x^d.
constexpr uint32_t xPowModP(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
    }
    return static_cast<uint32_t>(r);
}

// The multiplier for x^n in the reflected operand layout: x * (x^(n-1) mod P),
// whose term x^(d+1) sits at bit 63-d, so that a product with a reflected
// quadword comes out aligned with a 128-bit block.
constexpr uint64_t foldConstant(unsigned n) {
    const uint32_t r = xPowModP(n - 1);
    uint64_t k = 0;
    for (unsigned d = 0; d < 32; ++d)
        if (r & (1u << d)) k |= 1ull << (63 - d);
    return k;
}

constexpr uint64_t kFold512Lo = foldConstant(512 + 64), kFold512Hi = foldConstant(512);
constexpr uint64_t kFold128Lo = foldConstant(128 + 64), kFold128Hi = foldConstant(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) uint32_t crc32ClmulRun(uint32_t crc, const uint8_t *p, size_t n) {
    if (n < 64) return crc32TableRun(crc, p, n);
    auto load = [](const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
    // A register value equals zero register with the value XOR-ed into the
    // first four bytes.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
    while (n >= 64) {
        x0 = fold(x0, k512, load(p));
        x1 = fold(x1, k512, load(p + 16));
        x2 = fold(x2, k512, load(p + 32));
        x3 = fold(x3, k512, load(p + 48));
        p += 64;
        n -= 64;
    }
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    x1 = fold(x0, k128, x1);
    x2 = fold(x1, k128, x2);
    x3 = fold(x2, k128, x3);
    while (n >= 16) {
        x3 = fold(x3, k128, load(p));
        p += 16;
        n -= 16;
    }
    uint8_t block[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), x3);
    crc = crc32TableRun(0, block, sizeof block);
    return crc32TableRun(crc, p, n);
}

bool detectClmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}
#endif

// Set during static initialisation; a CRC computed before then (zero-initialised
// false) simply takes the table engine, which gives the same result.
const bool kHaveClmul =
#ifdef ORV_CRC32_CLMUL
    detectClmul();
#else
    false;
#endif

inline uint32_t crc32Run(uint32_t crc, const uint8_t *p, size_t n) {
#ifdef ORV_CRC32_CLMUL
    if (kHaveClmul) return crc32ClmulRun(crc, p, n);
#endif
    return crc32TableRun(crc, p, n);
}

inline uint8_t crc7Step(uint8_t crc, uint8_t byte) {
    return kCrc7[static_cast<uint8_t>((crc << 1) ^ byte)];
}

} // namespace

// The exported tables are plain C arrays; expand the compile-time tables into
// their initialisers.
#define ORV_T4(T, i) T[(i)], T[(i) + 1], T[(i) + 2], T[(i) + 3]
#define ORV_T16(T, i) ORV_T4(T, i), ORV_T4(T, (i) + 4), ORV_T4(T, (i) + 8), ORV_T4(T, (i) + 12)
#define ORV_T64(T, i) ORV_T16(T, i), ORV_T16(T, (i) + 16), ORV_T16(T, (i) + 32), ORV_T16(T, (i) + 48)
#define ORV_T256(T) ORV_T64(T, 0), ORV_T64(T, 64), ORV_T64(T, 128), ORV_T64(T, 192)

extern "C" {

const uint16_t crc16tab[256] = {ORV_T256(kCrc16)};
const uint64_t crc32tab_ccitt[256] = {ORV_T256(kCrc32[0])};
const uint8_t crc7tab[256] = {ORV_T256(kCrc7)};

uint16_t crc16_ccitt(const uint8_t *data, int length) { return crc16Run(data, length, 0); }

uint16_t crc16_ccitt_ext(const uint8_t *data, int length, uint16_t initial) {
    return crc16Run(data, length, initial);
}

uint16_t crc16_ccitt_in_16bit(const uint16_t *values, int count) {
    uint16_t crc = 0;
    if (values == nullptr) return crc;
    for (int i = 0; i < count; ++i) {
        crc = crc16Step(crc, static_cast<uint8_t>(values[i] >> 8));
        crc = crc16Step(crc, static_cast<uint8_t>(values[i]));
    }
    return crc;
}

uint16_t CRCCCITT(const uint8_t *data, int length, uint16_t initial, uint16_t finalXor) {
    return static_cast<uint16_t>(crc16Run(data, length, initial) ^ finalXor);
}

uint32_t CRC32ccitt(const uint8_t *data, int length) {
    if (data == nullptr || length <= 0) return 0;
    return ~crc32Run(0xFFFFFFFFu, data, static_cast<size_t>(length));
}

uint32_t crc32_block(uint32_t crc, const uint8_t *data, uint32_t length) {
    if (data == nullptr) return crc;
    return crc32Run(crc, data, length);
}

uint32_t crc32_byte(uint32_t crc, uint8_t byte) { return crc32Step(crc, byte); }

uint8_t crc7(const uint8_t *data, int length) {
    uint8_t crc = 0;
    if (data == nullptr) return crc;
    for (int i = 0; i < length; ++i) crc = crc7Step(crc, data[i]);
    return crc;
}

uint8_t crc7_byte(uint8_t crc, uint8_t byte) { return crc7Step(crc, byte); }

} // extern "C"

namespace orv {

uint32_t crc32TableUpdate(uint32_t crc, const uint8_t *data, size_t length) {
    return crc32TableRun(crc, data, length);
}

uint32_t crc32ClmulUpdate(uint32_t crc, const uint8_t *data, size_t length) {
#ifdef ORV_CRC32_CLMUL
    return crc32ClmulRun(crc, data, length);
#else
    return crc32TableRun(crc, data, length);
#endif
}

bool crc32HasClmul() { return kHaveClmul; }

} // namespace orv
