// Element conversions of the frame decoder. They run over every pixel of every
// frame on the receive thread, so each is a branch-free operation applied to
// fixed-size blocks that the compiler turns into vector code, with a scalar
// loop for the rest.
#include "stream/frame_decoder_convert.h"

#include <cstring>

namespace orv {
namespace {

struct NegateOp {
    static uint16_t apply(uint16_t v) { return static_cast<uint16_t>(0u - v); }
};
struct SignExtend12Op {
    static uint16_t apply(uint16_t v) {
        const uint16_t fill = static_cast<uint16_t>(0u - ((v >> 11) & 1u));
        return static_cast<uint16_t>(v | (fill & 0xF000u));
    }
};
struct SignExtend11Op {
    static uint16_t apply(uint16_t v) {
        const uint16_t fill = static_cast<uint16_t>(0u - ((v >> 10) & 1u));
        return static_cast<uint16_t>(v | (fill & 0xF800u));
    }
};
struct Mask11Op {
    static uint16_t apply(uint16_t v) { return static_cast<uint16_t>(v & 0x07FFu); }
};

template <typename Op>
void convertBlocks(uint8_t *dst, const uint8_t *src, size_t bytes) {
    constexpr size_t kBlock = 32; // values per block: a few vector registers
    const size_t count = bytes / 2;
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        uint16_t v[kBlock];
        std::memcpy(v, src + 2 * i, sizeof v);
        for (size_t k = 0; k < kBlock; ++k) v[k] = Op::apply(v[k]);
        std::memcpy(dst + 2 * i, v, sizeof v);
    }
    for (; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        v = Op::apply(v);
        std::memcpy(dst + 2 * i, &v, 2);
    }
    if (bytes & 1) dst[bytes - 1] = src[bytes - 1];
}

} // namespace

void convertPixels(PixelConversion conversion, uint8_t *dst, const uint8_t *src, size_t bytes) {
    if (bytes == 0) return;
    switch (conversion) {
    case PixelConversion::Copy: std::memcpy(dst, src, bytes); return;
    case PixelConversion::Negate: convertBlocks<NegateOp>(dst, src, bytes); return;
    case PixelConversion::SignExtend12: convertBlocks<SignExtend12Op>(dst, src, bytes); return;
    case PixelConversion::SignExtend11: convertBlocks<SignExtend11Op>(dst, src, bytes); return;
    case PixelConversion::Mask11: convertBlocks<Mask11Op>(dst, src, bytes); return;
    }
}

} // namespace orv
