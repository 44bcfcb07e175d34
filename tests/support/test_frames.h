// Builds frames for the serialization and recording tests and compares them
// field by field.
#pragma once

#include <velmarix/frame.h>
#include <velmarix/serialize.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orv_test {

// The caller owns the copy and must release it with free. Empty input gives null, not a zero-sized
// block, so an entry without data has a null pointer and length 0.
inline uint8_t *mallocCopy(const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) return nullptr;
    auto *p = static_cast<uint8_t *>(std::malloc(bytes.size()));
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

struct MetaSpec {
    uint32_t id;
    std::vector<uint8_t> data;
};

// No byte count is given here: makeFrame works it out from xRes, yRes and the low four bits of
// dataFormat. A zero resolution gives a channel whose data stays null.
struct ChannelSpec {
    int32_t id;
    uint16_t xRes, yRes;
    int32_t dataFormat;
    std::vector<MetaSpec> metadata;
};

// A frame with the given channels; pixel bytes follow a pattern seeded by
// the frame counter and channel index so that mix-ups show.
inline ORV_Frame *makeFrame(uint32_t frameCounter, uint32_t timeStamp, const std::vector<ChannelSpec> &channels) {
    auto *f = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    f->firmwareVersionMajor = 3;
    f->firmwareVersionMinor = 14;
    f->firmwareVersionPatch = 15;
    f->temperature1 = 31.5f;
    f->temperature2 = -2.25f;
    f->temperature3 = 255.0f;
    f->frameCounter = frameCounter;
    f->timeStamp = timeStamp;
    // Wraps at 256: frame 40 gives 280, stored as 24.
    f->sequenceCounter = static_cast<uint8_t>(frameCounter * 7);
    if (!channels.empty()) {
        f->channels = static_cast<ORV_Channel **>(std::calloc(channels.size(), sizeof(ORV_Channel *)));
        // The count is a single byte, so at most 255 channels may be asked for.
        f->channelsLen = static_cast<uint8_t>(channels.size());
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        const ChannelSpec &s = channels[i];
        auto *c = static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel)));
        c->id = s.id;
        c->xRes = s.xRes;
        c->yRes = s.yRes;
        c->dataFormat = s.dataFormat;
        c->unit = ORV_UnitMillimeter;
        c->integrationTime = 1000 + static_cast<uint32_t>(i);
        c->modulationFrequency = 20000000;
        // The low four bits of the format serve as bytes per pixel: 4 x 3 pixels with a 2 there
        // need 24 bytes.
        c->dataLen = static_cast<uint32_t>(s.xRes) * s.yRes * (static_cast<uint32_t>(s.dataFormat) & 0xF);
        if (c->dataLen) {
            c->data = static_cast<uint8_t *>(std::malloc(c->dataLen));
            // Byte 10 of channel 1 in frame 5 is 310 + 17 + 5 = 332, cut to 76. Since 31 is odd,
            // 256 bytes in a row all differ before the pattern repeats.
            for (uint32_t b = 0; b < c->dataLen; ++b) c->data[b] = static_cast<uint8_t>(b * 31 + i * 17 + frameCounter);
        }
        if (!s.metadata.empty()) {
            c->metadata = static_cast<ORV_Metadata **>(std::calloc(s.metadata.size(), sizeof(ORV_Metadata *)));
            c->metadataLen = static_cast<uint32_t>(s.metadata.size());
            for (size_t m = 0; m < s.metadata.size(); ++m) {
                auto *md = static_cast<ORV_Metadata *>(std::calloc(1, sizeof(ORV_Metadata)));
                md->id = s.metadata[m].id;
                md->data = mallocCopy(s.metadata[m].data);
                md->dataLen = static_cast<uint32_t>(s.metadata[m].data.size());
                c->metadata[m] = md;
            }
        }
        f->channels[i] = c;
    }
    return f;
}

// Three channels of different formats, one carrying two metadata entries.
inline ORV_Frame *makeRichFrame(uint32_t frameCounter, uint32_t timeStamp, uint16_t xRes = 8, uint16_t yRes = 4) {
    // One metadata entry has three bytes and the other none, so both the copied and the null
    // result of mallocCopy occur in one frame.
    return makeFrame(frameCounter, timeStamp,
                     {{ORV_ChannelIdDistance, xRes, yRes, ORV_DataFormatUInt16, {}},
                      {ORV_ChannelIdAmplitude, xRes, yRes, ORV_DataFormatFloat32,
                       {{ORV_MetadataIdLeadingLine, {1, 2, 3}}, {ORV_MetadataIdTrailingBlock, {}}}},
                      {ORV_ChannelIdColor, xRes, yRes, ORV_DataFormatRgb24, {}}});
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for
// the failure. Lengths are asserted before the loops and memcmp calls that rely on them, while
// plain fields use EXPECT so that one run can list several differences.
inline void expectSameFrame(const ORV_Frame *a, const ORV_Frame *b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->firmwareVersionMajor, b->firmwareVersionMajor);
    EXPECT_EQ(a->firmwareVersionMinor, b->firmwareVersionMinor);
    EXPECT_EQ(a->firmwareVersionPatch, b->firmwareVersionPatch);
    // Compared as bits, so a NaN matches the same NaN and 0.0 does not match -0.0.
    EXPECT_EQ(std::memcmp(&a->temperature1, &b->temperature1, 4), 0);
    EXPECT_EQ(std::memcmp(&a->temperature2, &b->temperature2, 4), 0);
    EXPECT_EQ(std::memcmp(&a->temperature3, &b->temperature3, 4), 0);
    EXPECT_EQ(a->frameCounter, b->frameCounter);
    EXPECT_EQ(a->timeStamp, b->timeStamp);
    EXPECT_EQ(a->sequenceCounter, b->sequenceCounter);
    ASSERT_EQ(a->channelsLen, b->channelsLen);
    for (uint32_t i = 0; i < a->channelsLen; ++i) {
        const ORV_Channel *x = a->channels[i], *y = b->channels[i];
        EXPECT_EQ(x->id, y->id);
        EXPECT_EQ(x->xRes, y->xRes);
        EXPECT_EQ(x->yRes, y->yRes);
        EXPECT_EQ(x->dataFormat, y->dataFormat);
        EXPECT_EQ(x->unit, y->unit);
        EXPECT_EQ(x->integrationTime, y->integrationTime);
        EXPECT_EQ(x->modulationFrequency, y->modulationFrequency);
        ASSERT_EQ(x->dataLen, y->dataLen);
        // Channels without data may hold null, which memcmp must not be given even for length 0.
        if (x->dataLen) {
            EXPECT_EQ(std::memcmp(x->data, y->data, x->dataLen), 0);
        }
        ASSERT_EQ(x->metadataLen, y->metadataLen);
        for (uint32_t m = 0; m < x->metadataLen; ++m) {
            EXPECT_EQ(x->metadata[m]->id, y->metadata[m]->id);
            ASSERT_EQ(x->metadata[m]->dataLen, y->metadata[m]->dataLen);
            if (x->metadata[m]->dataLen) {
                EXPECT_EQ(std::memcmp(x->metadata[m]->data, y->metadata[m]->data, x->metadata[m]->dataLen), 0);
            }
        }
    }
}

// What a frame carries, as one comparable text: counter, time stamp (and the
// sequence counter when asked) and every channel with its data. Appended piece
// by piece: GCC 12 warns (-Wrestrict) on chains of string operator+.
inline std::string frameSummary(const ORV_Frame *frame, bool withSequence = false) {
    // Frame 7 at 1280000 with sequence 49 starts as 7@1280000#49. Data format, unit, integration
    // time, modulation frequency and metadata are left out, so frames that differ only there give
    // equal texts.
    std::string s = std::to_string(frame->frameCounter);
    s += '@';
    s += std::to_string(frame->timeStamp);
    if (withSequence) {
        s += '#';
        s += std::to_string(frame->sequenceCounter);
    }
    for (uint8_t c = 0; c < frame->channelsLen; ++c) {
        const ORV_Channel *ch = frame->channels[c];
        s += '|';
        s += std::to_string(ch->id);
        s += ':';
        s += std::to_string(ch->xRes);
        s += 'x';
        s += std::to_string(ch->yRes);
        s += ':';
        // The bytes go in raw and may include zeros, so compare the whole std::string, not its
        // c_str().
        s.append(reinterpret_cast<const char *>(ch->data), ch->dataLen);
    }
    return s;
}

// Sizes the buffer from the first call, then checks that the second reports the same length.
// ASSERT would need a void function, so after a failure the test goes on and the buffer is still
// returned. The frame stays the caller's to free.
inline std::vector<uint8_t> serialize(ORV_Frame *frame) {
    uint32_t len = 0;
    EXPECT_EQ(ORVgetSerializedLength(frame, &len), ORV_StatusOk);
    std::vector<uint8_t> out(len);
    EXPECT_EQ(ORVserializeFrame(frame, out.data(), &len), ORV_StatusOk);
    EXPECT_EQ(len, out.size());
    return out;
}

} // namespace orv_test
