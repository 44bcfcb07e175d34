// Pixel-wise arithmetic on channels: accumulate UInt16 images into an SInt32
// channel, subtract a background, divide to average, threshold, narrow the
// result back to UInt16, and turn a color image into gray.
//
// A channel's element count is xRes * yRes. Its buffer comes from the client
// or from a decoder, so every function first checks that `dataLen` holds that
// many elements; a shorter (or missing) buffer is refused with
// InvalidParameter instead of being read or written past its end.
#include <velmarix/frame.h>

#include "support/guard.h"

#include <cstdlib>
#include <cstring>

namespace {

uint64_t elementCount(const ORV_Channel *channel) {
    return static_cast<uint64_t>(channel->xRes) * channel->yRes;
}

// True when the channel's buffer holds its elements of `elementSize` bytes.
bool holdsElements(const ORV_Channel *channel, unsigned elementSize) {
    const uint64_t bytes = elementCount(channel) * elementSize;
    if (bytes == 0) return true;
    return channel->data != nullptr && channel->dataLen >= bytes;
}

bool sameResolution(const ORV_Channel *a, const ORV_Channel *b) {
    return a->xRes == b->xRes && a->yRes == b->yRes;
}

// Elements are read and written through memcpy: channel buffers carry no
// alignment promise.
template <typename T>
T loadAt(const uint8_t *data, uint64_t i) {
    T v;
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    return v;
}

template <typename T>
void storeAt(uint8_t *data, uint64_t i, T v) {
    std::memcpy(data + i * sizeof(T), &v, sizeof(T));
}

// target[i] = target[i] +/- source[i] modulo 2^32, SInt32 target and UInt16
// source of one resolution; `result` may be the target itself.
ORV_Status combine(const ORV_Channel *target, const ORV_Channel *source, uint8_t *result, bool subtract) {
    const uint64_t n = elementCount(target);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t a = loadAt<uint32_t>(target->data, i);
        const uint32_t b = loadAt<uint16_t>(source->data, i);
        storeAt<uint32_t>(result, i, subtract ? a - b : a + b);
    }
    return ORV_StatusOk;
}

// Common checks of the in-place and the copying forms of add and subtract.
ORV_Status checkCombine(const ORV_Channel *target, const ORV_Channel *source) {
    if (!target || !source || !sameResolution(target, source)) return ORV_StatusInvalidParameter;
    if (target->dataFormat != ORV_DataFormatSInt32 || source->dataFormat != ORV_DataFormatUInt16)
        return ORV_StatusNotSupported;
    if (!holdsElements(target, 4) || !holdsElements(source, 2)) return ORV_StatusInvalidParameter;
    return ORV_StatusOk;
}

ORV_Status combineInPlace(ORV_Channel *target, ORV_Channel *source, bool subtract) {
    const ORV_Status status = checkCombine(target, source);
    if (status != ORV_StatusOk) return status;
    return combine(target, source, target->data, subtract);
}

unsigned elementSizeOf(ORV_DataFormat format) {
    switch (format) {
    case ORV_DataFormatUInt16: return 2;
    case ORV_DataFormatSInt32: return 4;
    default: return 0;
    }
}

// BT.601 luma, rounded to nearest: (299 R + 587 G + 114 B) / 1000.
inline uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

} // namespace

ORV_Status ORVaddChannelInPlace(ORV_Channel *target, ORV_Channel *source) {
    return orv::guard([&] { return combineInPlace(target, source, false); });
}

ORV_Status ORVsubtChannelInPlace(ORV_Channel *target, ORV_Channel *source) {
    return orv::guard([&] { return combineInPlace(target, source, true); });
}

ORV_Status ORVsubtChannel(ORV_Channel *minuend, ORV_Channel *subtrahend, ORV_Channel **result) {
    return orv::guard([&]() -> ORV_Status {
        if (!result) return ORV_StatusInvalidParameter;
        *result = nullptr;
        ORV_Status status = checkCombine(minuend, subtrahend);
        if (status != ORV_StatusOk) return status;
        ORV_Channel *clone = nullptr;
        status = ORVcloneChannel(minuend, &clone);
        if (status != ORV_StatusOk) return status;
        combine(minuend, subtrahend, clone->data, true);
        *result = clone;
        return ORV_StatusOk;
    });
}

// SInt32 elements are divided as signed numbers, truncating toward zero
// (-7 / 2 = -3): a background-subtracted sum may be negative, and its average
// should be too.
ORV_Status ORVdivideChannelByNumber(ORV_Channel *channel, uint32_t divisor, ORV_Channel **result) {
    return orv::guard([&]() -> ORV_Status {
        if (!result) return ORV_StatusInvalidParameter;
        *result = nullptr;
        if (!channel || divisor == 0) return ORV_StatusInvalidParameter;
        const unsigned size = elementSizeOf(channel->dataFormat);
        if (size == 0) return ORV_StatusNotSupported;
        if (!holdsElements(channel, size)) return ORV_StatusInvalidParameter;
        ORV_Channel *clone = nullptr;
        const ORV_Status status = ORVcloneChannel(channel, &clone);
        if (status != ORV_StatusOk) return status;
        const uint64_t n = elementCount(channel);
        if (size == 2) {
            for (uint64_t i = 0; i < n; ++i)
                storeAt<uint16_t>(clone->data, i, static_cast<uint16_t>(loadAt<uint16_t>(channel->data, i) / divisor));
        } else {
            for (uint64_t i = 0; i < n; ++i) {
                const int64_t v = loadAt<int32_t>(channel->data, i);
                storeAt<int32_t>(clone->data, i, static_cast<int32_t>(v / static_cast<int64_t>(divisor)));
            }
        }
        *result = clone;
        return ORV_StatusOk;
    });
}

ORV_Status ORVthresholdInPlace(ORV_Channel *channel, int32_t threshold, bool absolute) {
    return orv::guard([&]() -> ORV_Status {
        if (!channel) return ORV_StatusInvalidParameter;
        const unsigned size = elementSizeOf(channel->dataFormat);
        if (size == 0) return ORV_StatusNotSupported;
        if (!holdsElements(channel, size)) return ORV_StatusInvalidParameter;
        const uint64_t n = elementCount(channel);
        if (size == 2) {
            // Unsigned comparison; unsigned values are their own magnitude, so
            // `absolute` changes nothing here.
            const uint32_t limit = static_cast<uint32_t>(threshold);
            for (uint64_t i = 0; i < n; ++i)
                storeAt<uint16_t>(channel->data, i, loadAt<uint16_t>(channel->data, i) > limit ? 1 : 0);
        } else {
            // 64-bit, so that the negated threshold of INT32_MIN is exact.
            const int64_t upper = threshold;
            const int64_t lower = -upper;
            for (uint64_t i = 0; i < n; ++i) {
                const int64_t v = loadAt<int32_t>(channel->data, i);
                const bool set = v > upper || (absolute && v < lower);
                storeAt<int32_t>(channel->data, i, set ? 1 : 0);
            }
        }
        return ORV_StatusOk;
    });
}

ORV_Status ORVchangeDataFormat(ORV_Channel *channel, ORV_DataFormat dataFormat) {
    return orv::guard([&]() -> ORV_Status {
        if (!channel) return ORV_StatusInvalidParameter;
        if (channel->dataFormat != ORV_DataFormatSInt32) return ORV_StatusNotSupported;
        if (dataFormat == ORV_DataFormatSInt32) return ORV_StatusOk;
        if (dataFormat != ORV_DataFormatUInt16) return ORV_StatusNotSupported;
        if (!holdsElements(channel, 4)) return ORV_StatusInvalidParameter;
        const uint64_t n = elementCount(channel);
        uint8_t *narrow = nullptr;
        if (n > 0) {
            narrow = static_cast<uint8_t *>(std::malloc(n * 2));
            if (!narrow) return ORV_StatusOutOfMemory;
            // The low 16 bits, without saturation.
            for (uint64_t i = 0; i < n; ++i)
                storeAt<uint16_t>(narrow, i, static_cast<uint16_t>(loadAt<uint32_t>(channel->data, i)));
        }
        std::free(channel->data);
        channel->data = narrow;
        channel->dataLen = static_cast<uint32_t>(n * 2);
        channel->dataFormat = ORV_DataFormatUInt16;
        return ORV_StatusOk;
    });
}

// The gray channel keeps every property of the color channel (id, unit,
// times, metadata) except its data: one UInt8 luma byte per pixel. Rgb565
// pixels are 16-bit words with red in the top five bits; their components are
// widened to eight bits by repeating their top bits.
ORV_Status ORVcolorToBw(ORV_Channel *channel, ORV_Channel **result) {
    return orv::guard([&]() -> ORV_Status {
        if (!result) return ORV_StatusInvalidParameter;
        *result = nullptr;
        if (!channel) return ORV_StatusInvalidParameter;
        const bool rgb565 = channel->dataFormat == ORV_DataFormatRgb565;
        if (!rgb565 && channel->dataFormat != ORV_DataFormatRgb24) return ORV_StatusInvalidParameter;
        if (!holdsElements(channel, rgb565 ? 2 : 3)) return ORV_StatusInvalidParameter;
        const uint64_t n = elementCount(channel);
        uint8_t *gray = nullptr;
        if (n > 0) {
            gray = static_cast<uint8_t *>(std::malloc(n));
            if (!gray) return ORV_StatusOutOfMemory;
        }
        const uint8_t *src = channel->data;
        for (uint64_t i = 0; i < n; ++i) {
            unsigned r, g, b;
            if (rgb565) {
                const uint16_t p = loadAt<uint16_t>(src, i);
                const unsigned r5 = p >> 11, g6 = (p >> 5) & 0x3F, b5 = p & 0x1F;
                r = (r5 << 3) | (r5 >> 2);
                g = (g6 << 2) | (g6 >> 4);
                b = (b5 << 3) | (b5 >> 2);
            } else {
                r = src[3 * i];
                g = src[3 * i + 1];
                b = src[3 * i + 2];
            }
            gray[i] = luma(r, g, b);
        }
        ORV_Channel *clone = nullptr;
        const ORV_Status status = ORVcloneChannelNoMemcpy(channel, &clone, gray);
        if (status != ORV_StatusOk) {
            std::free(gray);
            return status;
        }
        clone->dataFormat = ORV_DataFormatUInt8;
        clone->dataLen = static_cast<uint32_t>(n);
        *result = clone;
        return ORV_StatusOk;
    });
}
