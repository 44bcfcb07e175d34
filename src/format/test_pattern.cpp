// The synthetic test pattern that replaces the image data of decoded frames so
// that a client can be tested without a camera scene.
#include "support/guard.h"

#include <velmarix/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

unsigned elementSize(ORV_DataFormat format) { return static_cast<unsigned>(format) & 0x0Fu; }

// A resolution change of a pattern: scale both sides, or set a fixed size.
struct Resize {
    unsigned scale = 1;
    uint16_t width = 0; // fixed size when non-zero
    uint16_t height = 0;
};

Resize resizeOf(uint16_t pattern) {
    switch (pattern) {
    case 3: return {2, 0, 0};
    case 4: return {3, 0, 0};
    case 5: return {4, 0, 0};
    case 6: return {1, 320, 240};
    case 7: return {1, 640, 480};
    default: return {};
    }
}

bool isRamp(uint16_t pattern) { return pattern == 1 || pattern >= 8; }

// Gives the channel a new zeroed buffer of `dataLen` bytes and its new
// resolution. A size that does not fit the channel's fields is no change.
bool replaceData(ORV_Channel &channel, uint64_t width, uint64_t height, uint64_t dataLen, ORV_Status &status) {
    if (width > UINT16_MAX || height > UINT16_MAX || dataLen > UINT32_MAX) return false;
    uint8_t *data = nullptr;
    if (dataLen > 0) {
        data = static_cast<uint8_t *>(std::calloc(dataLen, 1));
        if (!data) {
            status = ORV_StatusOutOfMemory;
            return false;
        }
    }
    std::free(channel.data);
    channel.data = data;
    channel.dataLen = static_cast<uint32_t>(dataLen);
    channel.xRes = static_cast<uint16_t>(width);
    channel.yRes = static_cast<uint16_t>(height);
    return true;
}

void resize(ORV_Channel &channel, const Resize &r, ORV_Status &status) {
    if (r.width != 0) {
        const unsigned size = elementSize(channel.dataFormat);
        if (size == 0) return; // a variable-length format keeps its resolution
        replaceData(channel, r.width, r.height, uint64_t{size} * r.width * r.height, status);
    } else if (r.scale > 1) {
        replaceData(channel, uint64_t{channel.xRes} * r.scale, uint64_t{channel.yRes} * r.scale,
                    uint64_t{channel.dataLen} * r.scale * r.scale, status);
    }
}

template <typename T>
void fill(uint8_t *data, uint64_t count, bool ramp, uint32_t constant) {
    for (uint64_t i = 0; i < count; ++i) {
        const T value = static_cast<T>(ramp ? i : constant);
        std::memcpy(data + i * sizeof(T), &value, sizeof(T));
    }
}

// Red grows to the right, green downwards, blue along the diagonal.
void gradient(ORV_Channel &channel, ORV_Status &status) {
    const uint64_t width = channel.xRes, height = channel.yRes;
    const uint64_t needed = width * height * 3;
    if (channel.dataLen < needed) {
        // An undecoded JPEG is shorter than its image.
        if (needed > UINT32_MAX) return;
        auto *data = static_cast<uint8_t *>(std::calloc(needed, 1));
        if (!data) {
            status = ORV_StatusOutOfMemory;
            return;
        }
        std::free(channel.data);
        channel.data = data;
        channel.dataLen = static_cast<uint32_t>(needed);
    }
    channel.dataFormat = ORV_DataFormatRgb24;
    uint8_t *p = channel.data;
    for (uint64_t j = 0; j < height; ++j) {
        const auto green = static_cast<uint8_t>(j * 255 / height);
        const auto blueRow = static_cast<uint8_t>(j * 128 / height);
        for (uint64_t k = 0; k < width; ++k) {
            *p++ = static_cast<uint8_t>(k * 255 / width);
            *p++ = green;
            *p++ = static_cast<uint8_t>(static_cast<uint8_t>(k * 128 / width) + blueRow);
        }
    }
}

void fillChannel(ORV_Channel &channel, bool ramp, uint32_t constant, ORV_Status &status) {
    if (channel.dataFormat == ORV_DataFormatRgb24 || channel.dataFormat == ORV_DataFormatJpeg) {
        gradient(channel, status);
        return;
    }
    const unsigned size = elementSize(channel.dataFormat);
    if (size == 0 || !channel.data) return;
    // Never beyond the buffer, whatever the resolution claims.
    const uint64_t count = std::min<uint64_t>(uint64_t{channel.xRes} * channel.yRes, channel.dataLen / size);
    switch (channel.dataFormat) {
    case ORV_DataFormatUInt8: fill<uint8_t>(channel.data, count, ramp, constant); break;
    case ORV_DataFormatUInt16:
    case ORV_DataFormatSInt16:
    case ORV_DataFormatRgb565:
    case ORV_DataFormatUInt16Variant6:
    case ORV_DataFormatUInt16Variant7:
    case ORV_DataFormatUInt16Variant8:
    case ORV_DataFormatUInt16Variant9: fill<uint16_t>(channel.data, count, ramp, constant); break;
    case ORV_DataFormatUInt32:
    case ORV_DataFormatSInt32: fill<uint32_t>(channel.data, count, ramp, constant); break;
    case ORV_DataFormatFloat32: fill<float>(channel.data, count, ramp, constant); break;
    case ORV_DataFormatFloat64: fill<double>(channel.data, count, ramp, constant); break;
    default: break;
    }
}

} // namespace

extern "C" ORV_Status ORVinsertTestPattern(ORV_Frame *frame, uint16_t testPattern) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame) return ORV_StatusInvalidParameter;
        if (testPattern == 0 || !frame->channels) return ORV_StatusOk;
        ORV_Status status = ORV_StatusOk;
        const Resize r = resizeOf(testPattern);
        const bool ramp = isRamp(testPattern);
        const uint32_t constant = frame->frameCounter % 100;
        for (unsigned i = 0; i < frame->channelsLen; ++i) {
            ORV_Channel *channel = frame->channels[i];
            if (!channel) continue;
            resize(*channel, r, status);
            fillChannel(*channel, ramp, constant, status);
        }
        return status;
    });
}
