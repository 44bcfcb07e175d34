// Control messages of the Ethernet devices (also carried over USB bulk
// endpoints): a 64-byte big-endian header,
// optionally followed by a payload. Encoding of requests and checking of
// responses; both are pure functions (no sockets).
#pragma once

#include <velmarix/eth.h>

#include "core/handle.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv {
inline constexpr uint32_t kEthHeaderSize = 64;
// A UDP response is one datagram of at most this many bytes.
inline constexpr uint32_t kEthMaxUdpResponse = 1500;
// Largest payload a TCP response may announce. Device flash images are far
// smaller; a larger length field is treated as garbage rather than allocated.
inline constexpr uint32_t kEthMaxTcpPayload = 64u * 1024u * 1024u;

inline constexpr uint8_t kEthPreamble0 = 0xA1;
inline constexpr uint8_t kEthPreamble1 = 0xEC;
inline constexpr uint8_t kEthProtocolVersion = 3;

// Device answer codes (byte 5 of a response) that have a meaning of their own.
enum : uint8_t {
    kEthAnswerOk = 0,
    kEthAnswerIllegalRead = 15,
    kEthAnswerIllegalWrite = 16,
    kEthAnswerRegisterEnd = 17,
    kEthAnswerLengthExceedsMax = 250,
    kEthAnswerHeaderCrc = 251,
    kEthAnswerDataCrc = 252,
    kEthAnswerLengthZero = 253,
    kEthAnswerLengthNonZero = 254,
    kEthAnswerUnknownCommand = 255,
};
} // namespace orv

bool orvEthIsFlashUpdateCommand(uint8_t command);
// Commands whose requests always carry a data CRC (flags 0).
bool orvEthIsFlashReadCommand(uint8_t command);

// Encodes a request. *message is malloc'ed (64 + payload bytes, zero-filled)
// and the caller frees it. For WriteRegister, data is an array of uint32_t
// register values and dataLength the byte count (2 per register).
ORV_Status ORVtoByteStream_1(ORV_EthCommand command, ORV_EthSubCommand subCommand, uint32_t address, const void *data,
                             uint32_t dataLength, uint8_t crcControlEnabled, uint8_t **message,
                             uint32_t *messageLength, uint8_t callbackAddressLength, const uint8_t *callbackIpAddr,
                             uint8_t callbackIpAddrLength, uint16_t callbackPort, uint32_t packetNumber,
                             uint32_t totalSize, uint32_t fileCrc);
// The same without callback address and flash fields.
ORV_Status ORVtoByteStream(ORV_EthCommand command, ORV_EthSubCommand subCommand, uint32_t address, const void *data,
                           uint32_t dataLength, uint8_t crcControlEnabled, uint8_t **message,
                           uint32_t *messageLength);

// Checks a 64-byte response header against the 64-byte request that was sent.
// On success: *length = payload bytes announced, *flags, and *dataCrc when
// the payload carries a CRC (length > 0, flags bit 0 clear; else left alone).
ORV_Status ORVparseControlHeader(const uint8_t *request, const uint8_t *response, uint32_t *length, uint16_t *flags,
                                 uint32_t *dataCrc, ORV_InfoEventInst *infoEventInst);

// Verifies a received payload against the header's data CRC (when used).
ORV_Status orvEthCheckPayloadCrc(std::span<const uint8_t> payload, uint16_t flags, uint32_t dataCrc,
                                 ORV_InfoEventInst *infoEventInst);

// Checks one whole UDP response datagram (header and payload) against the
// request. On success with a payload, *payload is malloc'ed (caller frees);
// payload and payloadLength may be null when no payload is expected.
ORV_Status orvEthCheckUdpResponse(const uint8_t *request, std::span<const uint8_t> datagram, uint8_t **payload,
                                  uint32_t *payloadLength, ORV_InfoEventInst *infoEventInst);

inline uint16_t orvGetBe16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t orvGetBe32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void orvPutBe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void orvPutBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
