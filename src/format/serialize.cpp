// Frames as one contiguous byte block. The writer produces format version 3;
// the reader also takes the versions 1 and 2 found in older recordings.
//
// Every length in a block is untrusted: each field is checked against the
// bytes that remain before anything is allocated for it, so a lying length
// ends in OutOfMemory ("supply more bytes") and never in a huge allocation.
#include <velmarix/frame.h>
#include <velmarix/serialize.h>

#include "support/guard.h"

#include <bit>
#include <cstdlib>
#include <cstring>

// Turns a frame into a flat block and back with two cursors that pass over the block once, front
// to back. For writing, serializedLength validates the frame and sums its size before Writer
// copies the fields, so the sum and the write order must change together. For reading, deserialize
// takes the fixed header and hands the same Reader to the channel loop for the block's version,
// which continues where the header ended. FrameBuild owns the half-built frame until the last
// field is read.
static_assert(std::endian::native == std::endian::little, "blocks are little-endian and copied as such");

namespace {

// 2 preamble, 1 version, 3 firmware, 12 temperatures, 4 frame counter, 4 time stamp and 1 channel
// count. The sequence counter follows the channels and is not included.
constexpr uint32_t kV3HeaderLen = 27;        // preamble .. channelsLen
constexpr uint32_t kV3ChannelHeaderLen = 28; // id .. dataLen
constexpr uint32_t kOldHeaderLen = 28;       // versions 1 and 2: preamble .. channelsLen
constexpr uint32_t kMinInput = 43;           // anything shorter is taken as incomplete

// Checks the frame's arrays and sums the version 3 length in 64 bits.
ORV_Status serializedLength(const ORV_Frame *frame, uint64_t *length) {
    // 27 header bytes plus the trailing sequence counter; without channels the channel array may
    // be null.
    if (frame->channelsLen == 0) {
        *length = 28;
        return ORV_StatusOk;
    }
    if (!frame->channels) return ORV_StatusInvalidParameter;
    uint64_t total = kV3HeaderLen + 1;
    for (uint32_t c = 0; c < frame->channelsLen; ++c) {
        const ORV_Channel *channel = frame->channels[c];
        if (!channel) return ORV_StatusInvalidParameter;
        if (channel->dataLen && !channel->data) return ORV_StatusInvalidParameter;
        if (channel->metadataLen && !channel->metadata) return ORV_StatusInvalidParameter;
        // 28 header bytes and the 4-byte metadata count. A channel with 10 data bytes and one
        // metadata record of 3 adds 32 + 10 + 8 + 3 = 53, so a frame with only that channel takes
        // 81 bytes.
        total += 32 + uint64_t{channel->dataLen};
        for (uint32_t m = 0; m < channel->metadataLen; ++m) {
            const ORV_Metadata *meta = channel->metadata[m];
            if (!meta || (meta->dataLen && !meta->data)) return ORV_StatusInvalidParameter;
            total += 8 + uint64_t{meta->dataLen};
        }
    }
    // Lengths are reported in 32 bits, so a larger sum is refused before the callers cast it.
    if (total > UINT32_MAX) return ORV_StatusOutOfMemory;
    *length = total;
    return ORV_StatusOk;
}

// A bare write cursor without bounds checks: the capacity must be compared with serializedLength
// before the first write.
struct Writer {
    uint8_t *at;
    void u8(uint8_t v) { *at++ = v; }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void f32(float v) { put(&v, 4); }
    void put(const void *src, size_t n) {
        // A field of length 0 may come with a null pointer, which memcpy must not be given even
        // for 0 bytes.
        if (n) std::memcpy(at, src, n);
        at += n;
    }
};

// Reads from a bounded block; every take checks what remains first.
struct Reader {
    const uint8_t *base;
    uint32_t size;
    uint32_t pos = 0;

    uint32_t remaining() const { return size - pos; }
    // Takes 64 bits so that a product such as count * 8 is compared in full, not cut to 32 bits
    // first.
    bool has(uint64_t n) const { return n <= remaining(); }
    // This and the reads below advance without a check of their own; the caller asks has() for the
    // whole group first.
    uint8_t u8() { return base[pos++]; }
    uint16_t u16() { return take<uint16_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    float f32() { return take<float>(); }
    template <typename T>
    T take() {
        T v;
        std::memcpy(&v, base + pos, sizeof v);
        pos += sizeof v;
        return v;
    }
    // A malloc'ed copy of the next n bytes (null for 0); false when out of memory.
    bool copy(uint32_t n, uint8_t **out) {
        *out = nullptr;
        // malloc(0) may return null, which the check below would take for out of memory.
        if (n == 0) return true;
        *out = static_cast<uint8_t *>(std::malloc(n));
        if (!*out) return false;
        std::memcpy(*out, base + pos, n);
        pos += n;
        return true;
    }
};

// Releases a frame under construction on every early return.
struct FrameBuild {
    ORV_Frame *frame = nullptr;
    ~FrameBuild() {
        if (frame) ORVfreeFrame(&frame);
    }
    ORV_Frame *release() {
        ORV_Frame *f = frame;
        frame = nullptr;
        return f;
    }
};

// A new channel at `index` of the frame, owned by the frame, with the fields
// every version starts a channel with (the caller checked their length); null
// when out of memory.
ORV_Channel *readChannelHeader(Reader &in, ORV_Frame *frame, uint32_t index) {
    auto *channel = static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel)));
    if (!channel) return nullptr;
    // Attached before anything else can fail, so that freeing the frame on an early return reaches
    // the channel too.
    frame->channels[index] = channel;
    channel->id = static_cast<ORV_ChannelId>(in.u32());
    channel->xRes = in.u16();
    channel->yRes = in.u16();
    channel->dataFormat = static_cast<ORV_DataFormat>(in.u32());
    channel->unit = static_cast<ORV_Unit>(in.u32());
    channel->integrationTime = in.u32();
    channel->modulationFrequency = in.u32();
    return channel;
}

// The fixed part of a channel is checked as one group, then each variable part on its own. On
// failure the frame keeps what was read so far, and FrameBuild in deserialize frees it.
ORV_Status readChannelsV3(Reader &in, ORV_Frame *frame) {
    for (uint32_t c = 0; c < frame->channelsLen; ++c) {
        if (!in.has(kV3ChannelHeaderLen)) return ORV_StatusOutOfMemory;
        ORV_Channel *channel = readChannelHeader(in, frame, c);
        if (!channel) return ORV_StatusOutOfMemory;
        const uint32_t dataLen = in.u32();
        if (!in.has(dataLen)) return ORV_StatusOutOfMemory;
        if (!in.copy(dataLen, &channel->data)) return ORV_StatusOutOfMemory;
        // Set only after the copy succeeded; until then the zeroed channel says null data with
        // length 0.
        channel->dataLen = dataLen;
        if (!in.has(4)) return ORV_StatusOutOfMemory;
        const uint32_t metadataLen = in.u32();
        if (metadataLen == 0) continue;
        // Each entry takes at least 8 bytes: a count that cannot fit is a cut block.
        if (!in.has(uint64_t{metadataLen} * 8)) return ORV_StatusOutOfMemory;
        channel->metadata = static_cast<ORV_Metadata **>(std::calloc(metadataLen, sizeof(ORV_Metadata *)));
        if (!channel->metadata) return ORV_StatusOutOfMemory;
        // The array is zeroed, so the count may be set before the records exist: an early return
        // leaves null entries, not stray pointers.
        channel->metadataLen = metadataLen;
        for (uint32_t m = 0; m < metadataLen; ++m) {
            // The check before the loop covers only the 8 fixed bytes per record; the data of
            // earlier records may have used up that room.
            if (!in.has(8)) return ORV_StatusOutOfMemory;
            auto *meta = static_cast<ORV_Metadata *>(std::calloc(1, sizeof(ORV_Metadata)));
            if (!meta) return ORV_StatusOutOfMemory;
            channel->metadata[m] = meta;
            meta->id = in.u32();
            const uint32_t len = in.u32();
            if (!in.has(len)) return ORV_StatusOutOfMemory;
            if (!in.copy(len, &meta->data)) return ORV_StatusOutOfMemory;
            meta->dataLen = len;
        }
    }
    if (!in.has(1)) return ORV_StatusOutOfMemory;
    frame->sequenceCounter = in.u8();
    return ORV_StatusOk;
}

// Old channels have no metadata, and the sequence counter was already read with the header, so
// nothing follows the last channel's data. Version 2 has 28 bytes before the data; version 1 lacks
// the 4-byte length and has 24.
ORV_Status readChannelsOld(Reader &in, ORV_Frame *frame, uint8_t version) {
    const uint32_t headerLen = version == 2 ? 28 : 24;
    for (uint32_t c = 0; c < frame->channelsLen; ++c) {
        if (!in.has(headerLen)) return ORV_StatusOutOfMemory;
        ORV_Channel *channel = readChannelHeader(in, frame, c);
        if (!channel) return ORV_StatusOutOfMemory;
        // Version 1 carries no length: the element size is the format's low nibble.
        const uint64_t dataLen = version == 2 ? in.u32()
                                              : uint64_t{channel->xRes} * channel->yRes *
                                                    (static_cast<uint32_t>(channel->dataFormat) & 0xFu);
        // The version 1 product can reach 65535 * 65535 * 15, which needs 64 bits; once it passes
        // this check it fits the 32-bit block size, so the casts below lose nothing. A 320 x 240
        // version 1 channel with low nibble 2 needs 153600 bytes.
        if (!in.has(dataLen)) return ORV_StatusOutOfMemory;
        if (!in.copy(static_cast<uint32_t>(dataLen), &channel->data)) return ORV_StatusOutOfMemory;
        channel->dataLen = static_cast<uint32_t>(dataLen);
    }
    return ORV_StatusOk;
}

// On success blockLen changes from the bytes offered to the bytes consumed, so a caller can step
// to a following block. On failure neither out nor blockLen is written.
ORV_Status deserialize(ORV_Frame **out, const uint8_t *block, uint32_t *blockLen) {
    Reader in{block, *blockLen};
    // Comes before the preamble test, so short input of any content asks for more bytes. It also
    // covers the fixed header of 27 or 28 bytes, which is read below without further checks.
    if (in.size < kMinInput) return ORV_StatusOutOfMemory;
    if (in.u16() != ORV_SERIALIZE_PREAMBLE) return ORV_StatusInvalidParameter;
    const uint8_t version = in.u8();
    if (version < 1 || version > 3) return ORV_StatusInvalidVersion;

    FrameBuild build;
    build.frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    if (!build.frame) return ORV_StatusOutOfMemory;
    ORV_Frame *frame = build.frame;
    frame->firmwareVersionPatch = in.u8();
    frame->firmwareVersionMinor = in.u8();
    frame->firmwareVersionMajor = in.u8();
    uint8_t channelsLen = 0;
    if (version == 3) {
        frame->temperature1 = in.f32();
        frame->temperature2 = in.f32();
        frame->temperature3 = in.f32();
        frame->frameCounter = in.u32();
        frame->timeStamp = in.u32();
        channelsLen = in.u8();
    } else {
        // Older blocks hold whole-degree temperatures as unsigned integers.
        frame->temperature1 = static_cast<float>(in.u32());
        frame->temperature2 = static_cast<float>(in.u32());
        frame->temperature3 = static_cast<float>(in.u32());
        frame->frameCounter = in.u32();
        frame->timeStamp = in.u32();
        frame->sequenceCounter = in.u8();
        channelsLen = in.u8();
        static_assert(kOldHeaderLen == 28);
    }
    if (channelsLen) {
        // The count is a single byte, so at most 255 pointers are allocated before any channel is
        // checked. Zeroed slots mark the channels not read yet.
        frame->channels = static_cast<ORV_Channel **>(std::calloc(channelsLen, sizeof(ORV_Channel *)));
        if (!frame->channels) return ORV_StatusOutOfMemory;
        frame->channelsLen = channelsLen;
    }
    const ORV_Status status = version == 3 ? readChannelsV3(in, frame) : readChannelsOld(in, frame, version);
    if (status != ORV_StatusOk) return status;
    *out = build.release();
    *blockLen = in.pos;
    return ORV_StatusOk;
}

} // namespace

ORV_Status ORVgetSerializedLength(ORV_Frame *frame, uint32_t *frameSerializedLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !frameSerializedLen) return ORV_StatusInvalidParameter;
        uint64_t length = 0;
        const ORV_Status status = serializedLength(frame, &length);
        if (status == ORV_StatusOk) *frameSerializedLen = static_cast<uint32_t>(length);
        return status;
    });
}

// frameSerializedLen holds the buffer's capacity on entry and the bytes written on success. When a
// check fails, both it and the buffer stay untouched, because all checks come before the first
// write.
ORV_Status ORVserializeFrame(ORV_Frame *frame, uint8_t *frameSerialized, uint32_t *frameSerializedLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !frameSerialized || !frameSerializedLen) return ORV_StatusInvalidParameter;
        uint64_t length = 0;
        const ORV_Status status = serializedLength(frame, &length);
        if (status != ORV_StatusOk) return status;
        if (length > *frameSerializedLen) return ORV_StatusOutOfMemory;

        Writer out{frameSerialized};
        out.u16(ORV_SERIALIZE_PREAMBLE);
        out.u8(ORV_SERIALIZE_VERSION);
        out.u8(frame->firmwareVersionPatch);
        out.u8(frame->firmwareVersionMinor);
        out.u8(frame->firmwareVersionMajor);
        out.f32(frame->temperature1);
        out.f32(frame->temperature2);
        out.f32(frame->temperature3);
        out.u32(frame->frameCounter);
        out.u32(frame->timeStamp);
        out.u8(frame->channelsLen);
        for (uint32_t c = 0; c < frame->channelsLen; ++c) {
            const ORV_Channel *channel = frame->channels[c];
            out.u32(static_cast<uint32_t>(channel->id));
            out.u16(channel->xRes);
            out.u16(channel->yRes);
            out.u32(static_cast<uint32_t>(channel->dataFormat));
            out.u32(static_cast<uint32_t>(channel->unit));
            out.u32(channel->integrationTime);
            out.u32(channel->modulationFrequency);
            out.u32(channel->dataLen);
            out.put(channel->data, channel->dataLen);
            out.u32(channel->metadataLen);
            for (uint32_t m = 0; m < channel->metadataLen; ++m) {
                const ORV_Metadata *meta = channel->metadata[m];
                out.u32(meta->id);
                out.u32(meta->dataLen);
                out.put(meta->data, meta->dataLen);
            }
        }
        out.u8(frame->sequenceCounter);
        *frameSerializedLen = static_cast<uint32_t>(out.at - frameSerialized);
        return ORV_StatusOk;
    });
}

// The caller owns the returned frame. Once the arguments pass the null check, *frame is cleared,
// so a failed read leaves null there and not an older pointer.
ORV_Status ORVdeserializeFrame(ORV_Frame **frame, uint8_t *frameSerialized, uint32_t *frameSerializedLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !frameSerialized || !frameSerializedLen) return ORV_StatusInvalidParameter;
        *frame = nullptr;
        return deserialize(frame, frameSerialized, frameSerializedLen);
    });
}
