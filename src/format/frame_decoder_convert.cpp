// Element conversions of the frame decoder. They run over every pixel of every
// frame on the receive thread, so each is a branch-free operation applied to
// vectors of sixteen values at a time, with a scalar loop for the rest.
#include "format/frame_decoder_convert.h"

#include <cstring>

namespace orv {
namespace {

// Sixteen 16-bit lanes. Without wider registers the compiler splits them into
// two SSE2 vectors; the AVX2 clones below use one register.
typedef uint16_t Lanes __attribute__((vector_size(32)));
typedef int16_t SignedLanes __attribute__((vector_size(32)));

// Each operation exists for a vector of lanes (in place, so that no vector
// crosses a call) and for a single value.
struct NegateOp {
    static void apply(Lanes &v) { v = 0 - v; }
    static uint16_t apply(uint16_t v) { return static_cast<uint16_t>(0u - v); }
};
// The sign bit of the packed value, moved to bit 15 and spread over the word
// by an arithmetic shift, selects the bits to set.
template <unsigned SignBit>
struct SignExtendOp {
    static constexpr unsigned kShift = 15 - SignBit;
    static constexpr uint16_t kHigh = static_cast<uint16_t>(0xFFFFu << SignBit << 1);
    static void apply(Lanes &v) {
        const SignedLanes spread = reinterpret_cast<SignedLanes>(v << kShift) >> 15;
        v |= reinterpret_cast<Lanes>(spread) & kHigh;
    }
    static uint16_t apply(uint16_t v) { return static_cast<uint16_t>((v & (1u << SignBit)) ? v | kHigh : v); }
};
struct Mask11Op {
    static void apply(Lanes &v) { v &= 0x07FF; }
    static uint16_t apply(uint16_t v) { return static_cast<uint16_t>(v & 0x07FFu); }
};

template <typename Op>
[[gnu::always_inline]] inline void convertBlocks(uint8_t *dst, const uint8_t *src, size_t bytes) {
    size_t i = 0;
    for (; i + sizeof(Lanes) <= bytes; i += sizeof(Lanes)) {
        Lanes v;
        std::memcpy(&v, src + i, sizeof v); // unaligned loads and stores
        Op::apply(v);
        std::memcpy(dst + i, &v, sizeof v);
    }
    for (; i + 2 <= bytes; i += 2) {
        uint16_t v;
        std::memcpy(&v, src + i, 2);
        v = Op::apply(v);
        std::memcpy(dst + i, &v, 2);
    }
    if (i < bytes) dst[i] = src[i];
}

// One copy of each loop for processors with AVX2 and one for the rest, picked
// when the library loads. ThreadSanitizer's runtime is not ready when the
// loader runs the selectors, so sanitized builds keep the plain loops.
#if defined(__SANITIZE_THREAD__)
#define ORV_CLONES
#else
#define ORV_CLONES [[gnu::target_clones("avx2", "default")]]
#endif
#define ORV_CONVERSION_LOOP(name, Op)                                      \
    ORV_CLONES void name(uint8_t *dst, const uint8_t *src, size_t bytes) { \
        convertBlocks<Op>(dst, src, bytes);                                \
    }
ORV_CONVERSION_LOOP(negate, NegateOp)
ORV_CONVERSION_LOOP(signExtend12, SignExtendOp<11>)
ORV_CONVERSION_LOOP(signExtend11, SignExtendOp<10>)
ORV_CONVERSION_LOOP(mask11, Mask11Op)
#undef ORV_CONVERSION_LOOP
#undef ORV_CLONES

} // namespace

void convertPixels(PixelConversion conversion, uint8_t *dst, const uint8_t *src, size_t bytes) {
    if (bytes == 0) return;
    switch (conversion) {
    case PixelConversion::Copy: std::memcpy(dst, src, bytes); return;
    case PixelConversion::Negate: negate(dst, src, bytes); return;
    case PixelConversion::SignExtend12: signExtend12(dst, src, bytes); return;
    case PixelConversion::SignExtend11: signExtend11(dst, src, bytes); return;
    case PixelConversion::Mask11: mask11(dst, src, bytes); return;
    }
}

} // namespace orv
