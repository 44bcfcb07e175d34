// The frame block of Ethernet devices: a 64-byte big-endian header followed by
// the channels of its image mode (ORVparseFrame in velmarix/decode.h decodes
// it). The header reader is shared with tools that inspect captured blocks.
#pragma once

#include <velmarix/decode.h>

#include <cstddef>
#include <cstdint>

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

} // namespace orv
