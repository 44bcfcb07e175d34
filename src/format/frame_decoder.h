// The frame block of Ethernet devices: a 64-byte big-endian header followed by
// the channels of its image mode (ORVparseFrame in velmarix/decode.h decodes
// it). The header reader is shared with tools that inspect captured blocks.
#pragma once

#include <velmarix/decode.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv {

inline constexpr size_t kEthFrameHeaderSize = 64;
inline constexpr uint16_t kEthFrameHeaderVersion = 3;
// Values of the extension marker (bytes 30 and 31).
inline constexpr uint16_t kEthExtensionMarker = 0x3331;
inline constexpr uint16_t kEthExtensionMarkerColorLen = 0xCC32;
// A stored header checksum of this value is never accepted.
inline constexpr uint16_t kEthChecksumInvalid = 0xFFFF;

// Bits of the trailing-line flags (byte 19) of modes 24 and 25.
inline constexpr uint8_t kTrailingLine = 0x01;
inline constexpr uint8_t kTrailingBlock = 0x02;
inline constexpr uint8_t kTrailingLine2 = 0x04;

// The header fields, in host order. Fields of the extension are 0 when the
// marker announces none; the color data length is 0 unless the marker is
// kEthExtensionMarkerColorLen.
struct EthFrameHeader {
    uint16_t version;
    uint16_t width;
    uint16_t height;
    uint8_t channelCount;
    ORV_EthImgMode imgMode; // bits 15..3 of bytes 10 and 11
    uint32_t timeStamp;
    uint16_t frameCounter;
    uint8_t leadingLine;
    uint8_t trailingFlags;
    uint8_t temperature1;
    uint8_t temperature2;
    uint16_t firmwareVersion;
    uint16_t extensionMarker;
    bool hasExtension;
    uint16_t integrationTime;
    uint16_t modulationFrequency; // units of 10 kHz
    uint8_t temperature3;
    uint8_t colorFormatCode;
    uint16_t colorWidth;
    uint16_t colorHeight;
    uint8_t sequenceCounter;
    uint32_t colorDataLen;
    uint32_t rawFormatCodes;
    uint16_t storedChecksum;
    uint16_t computedChecksum; // CRC-16 over bytes 2 to 61
};

// Reads the header of a block of at least kEthFrameHeaderSize bytes.
EthFrameHeader readEthFrameHeader(const uint8_t *block);

// A temperature byte in degrees Celsius (offset 50); 255 (none) stays 255.
float ethTemperature(uint8_t value);

// The 4-bit raw format code of a channel; channels past the eighth have none
// in the header and read as code 0.
uint8_t ethRawFormatCode(uint32_t rawFormatCodes, unsigned channelIndex);

// Channel data prepared while a block was still arriving: `data` (from
// malloc) holds the block's bytes [offset, offset + size) unchanged.
struct EthChannelCopy {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t *data = nullptr;
};

// The stretches of a block of `blockLen` bytes that its decoder will copy
// unchanged into channels, from the block's first kEthFrameHeaderSize bytes
// alone. Writes at most `out.size()` of them and returns how many; 0 when the
// header is not sound or the handle's settings change the data.
size_t planEthChannelCopies(ORV_WrapperInst *handle, const uint8_t *header, uint32_t blockLen,
                            std::span<EthChannelCopy> out);

// ORVparseFrame that takes the data of a channel from `copies` instead of
// copying it out of the block when an entry holds exactly that stretch; a
// taken entry's data is set to null (the frame owns it), the others stay the
// caller's.
ORV_Status parseEthFrameWithCopies(ORV_WrapperInst *handle, const uint8_t *block, uint32_t blockLen,
                                   ORV_Frame **frame, std::span<EthChannelCopy> copies);

} // namespace orv
