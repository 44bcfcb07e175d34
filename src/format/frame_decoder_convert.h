// Element conversions applied while channel data is copied out of a frame
// block: axis negation and the widening of packed raw sensor values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

// Operations on 16-bit values in host (little-endian) order.
enum class PixelConversion : uint8_t {
    Copy,         // unchanged
    Negate,       // two's complement; -32768 stays -32768
    SignExtend12, // bit 11 set: bits 15..12 set
    SignExtend11, // bit 10 set: bits 15..11 set
    Mask11,       // keep bits 10..0
};

// Copies `bytes` bytes from `src` to `dst`, converting each 16-bit value. The
// buffers must not overlap and need no alignment; an odd last byte is copied.
void convertPixels(PixelConversion conversion, uint8_t *dst, const uint8_t *src, size_t bytes);

} // namespace orv
