// Decodes the frame blocks of Ethernet devices into frames. The block comes
// from the network: every length and offset is checked against the block
// before it is used.
#include "format/frame_decoder.h"

#include "core/events.h"
#include "support/guard.h"
#include "format/frame_decoder_convert.h"
#include "format/frame_decoder_modes.h"

#include <velmarix/checksum.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace orv {

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace

// Only reads fields; version and checksum are judged by the callers. The block has to hold at
// least the 64 bytes read here. Extension fields stay zero when neither marker is present, so a
// color channel then has no size and the integration time is 0.
EthFrameHeader readEthFrameHeader(const uint8_t *block) {
    EthFrameHeader h{};
    h.version = be16(block + 2);
    h.width = be16(block + 4);
    h.height = be16(block + 6);
    h.channelCount = block[8];
    h.imgMode = static_cast<ORV_EthImgMode>(be16(block + 10) >> 3);
    h.timeStamp = be32(block + 12);
    h.frameCounter = be16(block + 16);
    h.leadingLine = block[18];
    h.trailingFlags = block[19];
    h.temperature1 = block[26];
    h.temperature2 = block[27];
    h.firmwareVersion = be16(block + 28);
    h.extensionMarker = be16(block + 30);
    h.hasExtension = h.extensionMarker == kEthExtensionMarker || h.extensionMarker == kEthExtensionMarkerColorLen;
    if (h.hasExtension) {
        h.integrationTime = be16(block + 32);
        h.modulationFrequency = be16(block + 34);
        h.temperature3 = block[36];
        h.colorFormatCode = block[37];
        h.colorWidth = be16(block + 38);
        h.colorHeight = be16(block + 40);
        h.sequenceCounter = block[42];
        if (h.extensionMarker == kEthExtensionMarkerColorLen) h.colorDataLen = be32(block + 44);
    }
    h.rawFormatCodes = be32(block + 48);
    h.storedChecksum = be16(block + 62);
    h.computedChecksum = crc16_ccitt(block + 2, 60);
    return h;
}

// The byte carries an offset of 50, so 75 means 25.0. 255 is passed on as 255.0 rather than as
// 205.0, which keeps it recognizable.
float ethTemperature(uint8_t value) { return value == 255 ? 255.0f : static_cast<float>(value) - 50.0f; }

// Four bits per channel, lowest first: 0x21 gives 1 for channel 0 and 2 for channel 1. From index
// 8 on the shift would reach 32 bits, which is undefined, so these channels get code 0.
uint8_t ethRawFormatCode(uint32_t rawFormatCodes, unsigned channelIndex) {
    return channelIndex < 8 ? static_cast<uint8_t>((rawFormatCodes >> (4 * channelIndex)) & 0xFu) : 0;
}

namespace {

constexpr uint8_t kEventLevel = 9;
constexpr uint8_t kPayloadEventLevel = 10;

struct FrameDeleter {
    void operator()(ORV_Frame *f) const { ORVfreeFrame(&f); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;

// What the decoder takes from the handle, read once per frame so that a frame
// is decoded with one consistent setting even when the client changes it.
struct DecodeSettings {
    ORV_InfoEventInst *sink = nullptr;
    bool decodeJpeg = false;
    uint16_t testPattern = 0;
};

DecodeSettings settingsOf(ORV_WrapperInst *handle) {
    DecodeSettings s;
    if (!handle) return s;
    s.sink = handle->infoEventInst;
    // The flag is a plain byte that a client may change meanwhile, so it is read through
    // atomic_ref; relaxed order is enough because nothing else is read on the strength of it.
    if (handle->jpgInst) s.decodeJpeg = std::atomic_ref<uint8_t>(*handle->jpgInst).load(std::memory_order_relaxed) != 0;
    s.testPattern = handle->testPattern.load(std::memory_order_relaxed);
    return s;
}

// Walks one block from front to back. offset_ starts behind the header and moves past each piece
// once it has been taken; fits() is asked before payload is read, so offset_ never exceeds
// blockLen_. decode checks the header and loops over the channels; decodeChannel works out the
// byte count and calls fillChannelData for the pixels and takeMetadataLine for the extra lines of
// the raw modes. An object is good for a single decode, as nothing resets offset_.
class BlockDecoder {
public:
    BlockDecoder(const DecodeSettings &settings, const uint8_t *block, uint32_t blockLen,
                 std::span<EthChannelCopy> copies = {})
        : s_(settings), block_(block), blockLen_(blockLen), copies_(copies) {}

    ORV_Status decode(ORV_Frame **out);

private:
    ORV_Status fail(ORV_Status status, const char *text, int32_t number = 0) const {
        orv::event(s_.sink, kEventLevel, status, text, number);
        return status;
    }
    ORV_Status tooShort() const {
        return fail(ORV_StatusOutOfMemory, "Parsing frame: data too short", static_cast<int32_t>(blockLen_));
    }
    // The 64-bit sum cannot wrap: offset_ is at most blockLen_, and the lengths are products of
    // 16-bit sizes and small factors or a 32-bit field.
    bool fits(uint64_t length) const { return offset_ + length <= blockLen_; }

    ORV_Status decodeChannel(ORV_Frame &frame, unsigned index);
    // Copies `length` payload bytes at the offset into a new metadata record of
    // the channel and advances the offset.
    ORV_Status takeMetadataLine(ORV_Channel &channel, uint32_t id, uint64_t length);
    ORV_Status fillChannelData(ORV_Channel &channel, uint64_t consumed);

    const DecodeSettings &s_;
    // Takes the prepared copy of [offset_, offset_ + size), if there is one.
    uint8_t *takeCopy(uint64_t size);

    const uint8_t *block_;
    uint32_t blockLen_;
    std::span<EthChannelCopy> copies_;
    EthFrameHeader h_{};
    bool rawMode_ = false;
    uint64_t offset_ = kEthFrameHeaderSize;
};

ORV_Status BlockDecoder::decode(ORV_Frame **out) {
    if (blockLen_ < kEthFrameHeaderSize) return tooShort();

    FramePtr frame(static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame))));
    if (!frame) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate a");

    h_ = readEthFrameHeader(block_);
    if (h_.version != kEthFrameHeaderVersion)
        return fail(ORV_StatusInvalidVersion, "Parsing frame: Version not supported");
    // A stored value of kEthChecksumInvalid is refused even if the computed checksum happens to
    // equal it.
    if (h_.storedChecksum == kEthChecksumInvalid || h_.storedChecksum != h_.computedChecksum)
        return fail(ORV_StatusCrcError, "Parsing frame: CRC check failed");
    rawMode_ = isRawImgMode(h_.imgMode);

    // Packed as 5, 5 and 6 bits: 0x1083 is version 2.2.3.
    frame->firmwareVersionMajor = static_cast<uint8_t>(h_.firmwareVersion >> 11);
    frame->firmwareVersionMinor = static_cast<uint8_t>((h_.firmwareVersion >> 6) & 0x1F);
    frame->firmwareVersionPatch = static_cast<uint8_t>(h_.firmwareVersion & 0x3F);
    frame->temperature1 = ethTemperature(h_.temperature1);
    frame->temperature2 = ethTemperature(h_.temperature2);
    // Without an extension the device reports no third temperature at all.
    frame->temperature3 = h_.hasExtension ? ethTemperature(h_.temperature3) : 0.0f;
    frame->frameCounter = h_.frameCounter;
    frame->timeStamp = h_.timeStamp;
    frame->sequenceCounter = h_.sequenceCounter;

    if (h_.channelCount > 0) {
        frame->channels = static_cast<ORV_Channel **>(std::calloc(h_.channelCount, sizeof(ORV_Channel *)));
        if (!frame->channels) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate b");
    }
    for (unsigned j = 0; j < h_.channelCount; ++j) {
        ORV_Status status = decodeChannel(*frame, j);
        if (status != ORV_StatusOk) return status;
    }

    // A test pattern skips the rotation because fillChannelData then leaves the channel ids
    // unexchanged.
    if (s_.testPattern != 0) {
        ORVinsertTestPattern(frame.get(), s_.testPattern);
    } else {
        // The axis exchange stored the coordinates as Z, X, Y; put them back in
        // the order X, Y, Z.
        unsigned first = 0;
        bool rotate = false;
        if (h_.imgMode == ORV_EthImgModeXYZ || h_.imgMode == ORV_EthImgModeXYZAmp || h_.imgMode == ORV_EthImgModeXYZColor) {
            rotate = frame->channelsLen >= 3;
        } else if (h_.imgMode == ORV_EthImgModeDistXYZ) {
            first = 1;
            rotate = frame->channelsLen >= 4;
        }
        // Moves the first of the three to the end: Z, X, Y becomes X, Y, Z. For DistXYZ the
        // channel at index 0 stays in front. The counts tested above keep the range inside the
        // array.
        if (rotate) std::rotate(frame->channels + first, frame->channels + first + 1, frame->channels + first + 3);
    }

    // Left-over bytes do not fail the frame: it is still returned, and two events give both
    // lengths, one number each.
    if (offset_ != blockLen_) {
        orv::event(s_.sink, kPayloadEventLevel, ORV_StatusRuntimeError,
                           "Parsing frame: Unexpected payload length i:", static_cast<int32_t>(offset_));
        orv::event(s_.sink, kPayloadEventLevel, ORV_StatusRuntimeError,
                           "Parsing frame: Unexpected payload length dataLen:", static_cast<int32_t>(blockLen_));
    }
    *out = frame.release();
    return ORV_StatusOk;
}

// Takes one channel in block order: leading line, pixels, trailing lines. Works out how many bytes
// the pixels occupy and moves offset_ past them after fillChannelData has accepted them.
ORV_Status BlockDecoder::decodeChannel(ORV_Frame &frame, unsigned index) {
    auto *channel = static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel)));
    if (!channel) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate c");
    // From here on the frame owns the channel and releases it on failure.
    frame.channels[index] = channel;
    frame.channelsLen = static_cast<uint8_t>(index + 1);

    const auto channelIndex = static_cast<uint8_t>(index);
    channel->id = ORVETHgetChannelId(h_.imgMode, channelIndex);
    const bool color = channel->id == ORV_ChannelIdColor;
    channel->xRes = color ? h_.colorWidth : h_.width;
    channel->yRes = color ? h_.colorHeight : h_.height;
    channel->integrationTime = h_.integrationTime;
    channel->modulationFrequency = uint32_t{h_.modulationFrequency} * 10000u;
    channel->dataFormat = ORVETHgetDataFormat(h_.imgMode, channelIndex, h_.colorFormatCode,
                                              ethRawFormatCode(h_.rawFormatCodes, index));
    channel->unit = ORVETHgetUnit(h_.imgMode, channelIndex);

    const uint64_t lineLen = uint64_t{h_.width} * 2;
    uint64_t consumed;
    if (channel->dataFormat == ORV_DataFormatJpeg) {
        consumed = h_.colorDataLen;
    } else if (rawMode_) {
        // Counts rows of width * 2 bytes, the trailing block being eight of them. A height of 180
        // with a leading line and a trailing block gives 9 lines and leaves 171 pixel rows.
        const unsigned lines = (h_.leadingLine == 1 ? 1u : 0u) + ((h_.trailingFlags & kTrailingLine) ? 1u : 0u) +
                               ((h_.trailingFlags & kTrailingBlock) ? 8u : 0u) +
                               ((h_.trailingFlags & kTrailingLine2) ? 1u : 0u);
        if (lines > 0) {
            // Four slots are enough: there is at most one leading line, one trailing block and two
            // trailing lines.
            channel->metadata = static_cast<ORV_Metadata **>(std::calloc(4, sizeof(ORV_Metadata *)));
            if (!channel->metadata) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate d");
        }
        if (h_.leadingLine == 1) {
            ORV_Status status = takeMetadataLine(*channel, ORV_MetadataIdLeadingLine, lineLen);
            if (status != ORV_StatusOk) return status;
        }
        // The metadata lines are counted in the header's height; a height
        // smaller than its lines leaves no pixel rows.
        channel->yRes = static_cast<uint16_t>(channel->yRes > lines ? channel->yRes - lines : 0);
        consumed = uint64_t{channel->xRes} * channel->yRes * 2;
    } else {
        // The low four bits of the format are used as bytes per pixel: 320 x 240 with 2 there
        // takes 153600 bytes.
        consumed = uint64_t{channel->xRes} * channel->yRes * static_cast<unsigned>(channel->dataFormat & 0x0F);
    }

    ORV_Status status = fillChannelData(*channel, consumed);
    if (status != ORV_StatusOk) return status;
    offset_ += consumed;

    if (rawMode_) {
        struct Trailing {
            uint8_t flag;
            uint32_t id;
            uint64_t length;
        };
        // The array order is the order in which the pieces are taken from the block, so it must
        // not be rearranged.
        const Trailing trailing[] = {{kTrailingBlock, ORV_MetadataIdTrailingBlock, lineLen * 8},
                                     {kTrailingLine2, ORV_MetadataIdTrailingLine2, lineLen},
                                     {kTrailingLine, ORV_MetadataIdTrailingLine, lineLen}};
        for (const Trailing &t : trailing) {
            if (!(h_.trailingFlags & t.flag)) continue;
            status = takeMetadataLine(*channel, t.id, t.length);
            if (status != ORV_StatusOk) return status;
        }
    }
    return ORV_StatusOk;
}

// Needs channel.metadata allocated with a free slot. The record is entered there before its data
// is allocated, so a failure leaves it to the frame's release, and dataLen is set only when the
// bytes are in place.
ORV_Status BlockDecoder::takeMetadataLine(ORV_Channel &channel, uint32_t id, uint64_t length) {
    if (!fits(length)) return tooShort();
    auto *record = static_cast<ORV_Metadata *>(std::calloc(1, sizeof(ORV_Metadata)));
    if (!record) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate d");
    channel.metadata[channel.metadataLen++] = record;
    record->id = id;
    if (length > 0) {
        record->data = static_cast<uint8_t *>(std::malloc(length));
        if (!record->data) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate d");
        std::memcpy(record->data, block_ + offset_, length);
        record->dataLen = static_cast<uint32_t>(length);
    }
    offset_ += length;
    return ORV_StatusOk;
}

// Offset and size both have to match exactly. The entry is set to null as its buffer passes to the
// channel, so a buffer still found in the list after decoding was not used. Entries without data
// are skipped, and the channel is then copied the usual way.
uint8_t *BlockDecoder::takeCopy(uint64_t size) {
    for (EthChannelCopy &copy : copies_) {
        if (copy.data && copy.offset == offset_ && copy.size == size) return std::exchange(copy.data, nullptr);
    }
    return nullptr;
}

// How a channel's elements are changed on their way out of the block (the
// axis exchange and the raw formats); the channel's id becomes the library's.
PixelConversion conversionOf(ORV_ChannelId id, ORV_DataFormat dataFormat) {
    // Expects the device's id, before the axis exchange: device X becomes Z unchanged, device Y
    // and Z become X and Y with the sign turned. The ids go first, so a coordinate channel ignores
    // its format here.
    switch (id) {
    case ORV_ChannelIdX: return PixelConversion::Copy;
    case ORV_ChannelIdY:
    case ORV_ChannelIdZ: return PixelConversion::Negate;
    default: break;
    }
    switch (dataFormat) {
    case ORV_DataFormatUInt16Variant7: return PixelConversion::SignExtend12;
    case ORV_DataFormatUInt16Variant6: return PixelConversion::SignExtend11;
    case ORV_DataFormatUInt16Variant8: return PixelConversion::Mask11;
    default: return PixelConversion::Copy;
    }
}

// Checks that the payload is there, exchanges the channel id and produces the data: a prepared
// copy, a zeroed buffer for the test pattern, a decoded JPEG or a converted copy. It does not move
// offset_; decodeChannel does so afterwards with the same consumed.
ORV_Status BlockDecoder::fillChannelData(ORV_Channel &channel, uint64_t consumed) {
    const bool pattern = s_.testPattern != 0;
    const bool jpeg = channel.dataFormat == ORV_DataFormatJpeg && s_.decodeJpeg;
    // consumed counts bytes in the block, size counts bytes in the channel. They differ for a JPEG
    // that gets decoded: 640 x 480 needs 921600 bytes whatever the compressed length.
    const uint64_t size = jpeg ? uint64_t{channel.xRes} * channel.yRes * 3 : consumed;
    // Has to be taken before the exchange below: afterwards device X would carry the id Z and be
    // negated.
    const PixelConversion conversion = conversionOf(channel.id, channel.dataFormat);
    // The device's axes are exchanged into the library's: Z = device X,
    // X = -device Y, Y = -device Z.
    const ORV_ChannelId id = channel.id;
    if (!pattern) {
        if (id == ORV_ChannelIdX) channel.id = ORV_ChannelIdZ;
        else if (id == ORV_ChannelIdY) channel.id = ORV_ChannelIdX;
        else if (id == ORV_ChannelIdZ) channel.id = ORV_ChannelIdY;
    }

    // The pattern replaces the data later, but the payload must still be
    // there: the block's own bytes are what justify a channel of this size
    // (a short block claiming a huge resolution is damage, not a frame).
    if (!fits(consumed)) return tooShort();
    if (size > UINT32_MAX) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate d");
    const bool decodeJpeg = jpeg && !pattern && id != ORV_ChannelIdX && id != ORV_ChannelIdY && id != ORV_ChannelIdZ;
    if (size == 0) {
        if (decodeJpeg) channel.dataFormat = ORV_DataFormatRgb24; // an empty image is still one
        return ORV_StatusOk;
    }
    // Only unchanged bytes can come from a prepared copy. The buffer takes the place of one from
    // malloc, so it has to be releasable in the same way.
    if (!pattern && !jpeg && conversion == PixelConversion::Copy) {
        if (uint8_t *ready = takeCopy(size)) {
            channel.data = ready;
            channel.dataLen = static_cast<uint32_t>(size);
            return ORV_StatusOk;
        }
    }
    // Zeroed where not every byte gets written: a pattern may leave bytes
    // untouched and a JPEG may be smaller than the channel.
    channel.data = static_cast<uint8_t *>(pattern || jpeg ? std::calloc(size, 1) : std::malloc(size));
    if (!channel.data) return fail(ORV_StatusOutOfMemory, "Parsing frame: Could not allocate d");
    channel.dataLen = static_cast<uint32_t>(size);
    if (pattern) return ORV_StatusOk; // the table's id stays

    const uint8_t *src = block_ + offset_;
    if (decodeJpeg) {
        channel.dataFormat = ORV_DataFormatRgb24;
        // An undecodable image is still delivered, as black.
        if (ORVdecodeJpgToRgb24(nullptr, const_cast<uint8_t *>(src), static_cast<uint32_t>(consumed), channel.data,
                                channel.dataLen) != ORV_StatusOk)
            std::memset(channel.data, 0, size);
        return ORV_StatusOk;
    }
    convertPixels(conversion, channel.data, src, size);
    return ORV_StatusOk;
}

} // namespace
} // namespace orv

namespace orv {

// Works out from the header alone which channels are plain copies of block bytes, so that the
// caller can prepare them. Entries come back with data null; the caller attaches the buffers and
// passes the list to parseEthFrameWithCopies. Returns 0 where the decoder would refuse the header,
// and for raw modes and test patterns.
size_t planEthChannelCopies(ORV_WrapperInst *handle, const uint8_t *header, uint32_t blockLen,
                            std::span<EthChannelCopy> out) {
    if (!header || blockLen < kEthFrameHeaderSize) return 0;
    const DecodeSettings settings = settingsOf(handle);
    if (settings.testPattern != 0) return 0;
    const EthFrameHeader h = readEthFrameHeader(header);
    if (h.version != kEthFrameHeaderVersion || h.storedChecksum == kEthChecksumInvalid ||
        h.storedChecksum != h.computedChecksum || isRawImgMode(h.imgMode))
        return 0;
    // The walk of BlockDecoder::decodeChannel for modes without metadata lines.
    size_t count = 0;
    uint64_t offset = kEthFrameHeaderSize;
    for (unsigned j = 0; j < h.channelCount && count < out.size(); ++j) {
        const auto index = static_cast<uint8_t>(j);
        const ORV_ChannelId id = ORVETHgetChannelId(h.imgMode, index);
        const bool color = id == ORV_ChannelIdColor;
        const ORV_DataFormat format =
            ORVETHgetDataFormat(h.imgMode, index, h.colorFormatCode, ethRawFormatCode(h.rawFormatCodes, j));
        // This arithmetic has to stay the same as in decodeChannel; if offset or size differ,
        // takeCopy finds no match and the prepared buffer goes unused.
        const uint64_t consumed = format == ORV_DataFormatJpeg
                                      ? h.colorDataLen
                                      : uint64_t{color ? h.colorWidth : h.width} * (color ? h.colorHeight : h.height) *
                                            static_cast<unsigned>(format & 0x0F);
        // Stops at a channel the block cannot hold, which the decoder will refuse; this also makes
        // the casts to 32 bits below lossless.
        if (offset + consumed > blockLen) break;
        if (format != ORV_DataFormatJpeg && consumed > 0 && conversionOf(id, format) == PixelConversion::Copy)
            out[count++] = EthChannelCopy{static_cast<uint32_t>(offset), static_cast<uint32_t>(consumed), nullptr};
        offset += consumed;
    }
    return count;
}

ORV_Status parseEthFrameWithCopies(ORV_WrapperInst *handle, const uint8_t *block, uint32_t blockLen,
                                   ORV_Frame **frame, std::span<EthChannelCopy> copies) {
    return guard([&]() -> ORV_Status {
        if (!frame) return ORV_StatusInvalidParameter;
        *frame = nullptr;
        if (!block) return ORV_StatusInvalidParameter;
        // The settings are read anew here, so a test pattern switched on since
        // planEthChannelCopies ran leaves the prepared copies untaken.
        const DecodeSettings settings = settingsOf(handle);
        return BlockDecoder(settings, block, blockLen, copies).decode(frame);
    });
}

} // namespace orv

// Decodes without prepared copies, so channel data is allocated and filled here. handle may be
// null, which means no events, no JPEG decoding and no test pattern. *frame stays null when
// decoding fails.
extern "C" ORV_Status ORVparseFrame(ORV_WrapperInst *handle, uint8_t *data, uint32_t dataLen, ORV_Frame **frame) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame) return ORV_StatusInvalidParameter;
        *frame = nullptr;
        if (!data) return ORV_StatusInvalidParameter;
        const orv::DecodeSettings settings = orv::settingsOf(handle);
        return orv::BlockDecoder(settings, data, dataLen).decode(frame);
    });
}
