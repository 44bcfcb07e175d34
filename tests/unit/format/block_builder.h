// Builds Ethernet frame blocks for the decoder tests: header fields in the
// device's big-endian layout, channel payloads appended in order, and the
// header checksum computed here independently of the library.
#pragma once

#include <velmarix/velmarix.h>

#include "core/handle.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace decode_test {

// CRC-16/XMODEM, bit by bit.
inline uint16_t crc16(const uint8_t *data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

struct BlockBuilder {
    uint16_t version = 3;
    uint16_t width = 4;
    uint16_t height = 3;
    uint8_t channelCount = 0;
    uint16_t modeWord = 0; // bytes 10 and 11: mode << 3
    uint32_t timeStamp = 0;
    uint16_t frameCounter = 0;
    uint8_t leadingLine = 0;
    uint8_t trailingFlags = 0;
    uint8_t temperature1 = 255, temperature2 = 255;
    uint16_t firmwareVersion = 0;
    uint16_t marker = 0;
    uint16_t integrationTime = 0;
    uint16_t modulationFrequency = 0;
    uint8_t temperature3 = 0;
    uint8_t colorFormatCode = 0;
    uint16_t colorWidth = 0, colorHeight = 0;
    uint8_t sequenceCounter = 0;
    uint32_t colorDataLen = 0;
    uint32_t rawFormatCodes = 0;
    uint16_t spare = 0;            // bytes 52 and 53, not interpreted by the decoder
    int checksumOverride = -1;     // >= 0: stored instead of the computed checksum
    std::vector<uint8_t> payload;

    BlockBuilder &mode(int m, uint8_t channels) {
        modeWord = static_cast<uint16_t>(m << 3);
        channelCount = channels;
        return *this;
    }
    BlockBuilder &bytes(const std::vector<uint8_t> &b) {
        payload.insert(payload.end(), b.begin(), b.end());
        return *this;
    }
    // Values in host (little-endian) order, as the device sends pixels.
    BlockBuilder &values16(const std::vector<uint16_t> &v) {
        for (uint16_t x : v) {
            payload.push_back(static_cast<uint8_t>(x));
            payload.push_back(static_cast<uint8_t>(x >> 8));
        }
        return *this;
    }
    BlockBuilder &filled(size_t count, uint8_t value) {
        payload.insert(payload.end(), count, value);
        return *this;
    }

    std::vector<uint8_t> header() const {
        std::vector<uint8_t> h(64, 0);
        auto put16 = [&](size_t at, uint16_t v) {
            h[at] = static_cast<uint8_t>(v >> 8);
            h[at + 1] = static_cast<uint8_t>(v);
        };
        auto put32 = [&](size_t at, uint32_t v) {
            put16(at, static_cast<uint16_t>(v >> 16));
            put16(at + 2, static_cast<uint16_t>(v));
        };
        put16(2, version);
        put16(4, width);
        put16(6, height);
        h[8] = channelCount;
        put16(10, modeWord);
        put32(12, timeStamp);
        put16(16, frameCounter);
        h[18] = leadingLine;
        h[19] = trailingFlags;
        h[26] = temperature1;
        h[27] = temperature2;
        put16(28, firmwareVersion);
        put16(30, marker);
        put16(32, integrationTime);
        put16(34, modulationFrequency);
        h[36] = temperature3;
        h[37] = colorFormatCode;
        put16(38, colorWidth);
        put16(40, colorHeight);
        h[42] = sequenceCounter;
        put32(44, colorDataLen);
        put32(48, rawFormatCodes);
        put16(52, spare);
        put16(62, checksumOverride >= 0 ? static_cast<uint16_t>(checksumOverride) : crc16(h.data() + 2, 60));
        return h;
    }

    std::vector<uint8_t> build() const {
        // Sized once and filled by copies: GCC 12 at -O2 misreads an insert
        // at the end of the header as out of bounds (-Warray-bounds).
        const std::vector<uint8_t> h = header();
        std::vector<uint8_t> block(h.size() + payload.size());
        std::copy(h.begin(), h.end(), block.begin());
        std::copy(payload.begin(), payload.end(), block.begin() + static_cast<std::ptrdiff_t>(h.size()));
        return block;
    }
};

// Events a handle's sink delivered, with the text as shown to clients.
struct Event {
    ORV_Status status;
    std::string text;
};

// A handle with only what the decoder reads: event sink, JPEG switch, test
// pattern.
struct TestHandle {
    ORV_WrapperInst handle{};
    ORV_InfoEventInst sink{};
    uint8_t jpegSwitch = 0;
    std::vector<Event> events;

    explicit TestHandle(bool jpeg = false, uint16_t testPattern = 0) {
        sink.handle = this;
        sink.infoEventEx = [](void *self, ORV_Status status, const char *text) {
            static_cast<TestHandle *>(self)->events.push_back({status, text});
        };
        sink.verbosity = 10;
        handle.infoEventInst = &sink;
        jpegSwitch = jpeg ? 1 : 0;
        handle.jpgInst = &jpegSwitch;
        handle.testPattern = testPattern;
    }
    TestHandle(const TestHandle &) = delete;
    TestHandle &operator=(const TestHandle &) = delete;
    ORV_WrapperInst *get() { return &handle; }
};

// Owns a decoded frame.
struct FrameHolder {
    ORV_Frame *frame = nullptr;
    FrameHolder() = default;
    FrameHolder(const FrameHolder &) = delete;
    FrameHolder &operator=(const FrameHolder &) = delete;
    ~FrameHolder() {
        if (frame) ORVfreeFrame(&frame);
    }
    ORV_Frame *operator->() const { return frame; }
    ORV_Channel &channel(unsigned i) const { return *frame->channels[i]; }
};

inline ORV_Status parse(ORV_WrapperInst *handle, std::vector<uint8_t> block, FrameHolder &out) {
    return ORVparseFrame(handle, block.data(), static_cast<uint32_t>(block.size()), &out.frame);
}

inline std::vector<uint16_t> values16(const ORV_Channel &c) {
    std::vector<uint16_t> v(c.dataLen / 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(c.data[2 * i] | (c.data[2 * i + 1] << 8));
    return v;
}

} // namespace decode_test
