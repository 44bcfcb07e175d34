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

inline constexpr uint32_t ORV_EthHeaderSize = 64;
// A UDP response is one datagram of at most this many bytes.
inline constexpr uint32_t ORV_EthMaxUdpResponse = 1500;
// Largest payload a TCP response may announce. Device flash images are far
// smaller; a larger length field is treated as garbage rather than allocated.
inline constexpr uint32_t ORV_EthMaxTcpPayload = 64u * 1024u * 1024u;

inline constexpr uint8_t ORV_EthPreamble0 = 0xA1;
inline constexpr uint8_t ORV_EthPreamble1 = 0xEC;
inline constexpr uint8_t ORV_EthProtocolVersion = 3;

// Device answer codes (byte 5 of a response) that have a meaning of their own.
enum : uint8_t {
    ORV_EthAnswerOk = 0,
    ORV_EthAnswerIllegalRead = 15,
    ORV_EthAnswerIllegalWrite = 16,
    ORV_EthAnswerRegisterEnd = 17,
    ORV_EthAnswerLengthExceedsMax = 250,
    ORV_EthAnswerHeaderCrc = 251,
    ORV_EthAnswerDataCrc = 252,
    ORV_EthAnswerLengthZero = 253,
    ORV_EthAnswerLengthNonZero = 254,
    ORV_EthAnswerUnknownCommand = 255,
};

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
