// Encoding of control requests and checking of control responses.
#include "format/control_protocol.h"

#include "core/events.h"

#include <velmarix/checksum.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace orv;

namespace {

// Offsets in the 64-byte header.
constexpr size_t kOffFlags = 6;
constexpr size_t kOffLength = 8;
// Register commands use the first two of these four bytes and addressed flash commands all four; a
// response has to repeat them (see ORVparseControlHeader).
constexpr size_t kOffAddress = 12;
// Variable layout from here: one length byte, the callback address, a 2-byte port and, for flash
// updates, three 4-byte fields. With a 4-byte address the port is at 21 and the flash fields are
// at 23 to 34.
constexpr size_t kOffCallback = 16;
// Bytes 58 to 61 lie inside the span of the header CRC, so the data CRC has to be in place before
// the header CRC is computed.
constexpr size_t kOffDataCrc = 58;
constexpr size_t kOffHeaderCrc = 62;
// Bytes 2..61 are covered by the header CRC.
constexpr int kHeaderCrcSpan = 60;

// Leaves out the two preamble bytes and the CRC field itself: the span ends at byte 61 and the
// result is stored at 62.
uint16_t headerCrc(const uint8_t *header) { return crc16_ccitt(header + 2, kHeaderCrcSpan); }

struct AnswerText {
    uint8_t code;
    const char *text;
    ORV_Status status;
};

// Codes missing from this table end as ORV_StatusUnknown. Illegal read and illegal write share a
// text; the answer code sent as the event's number tells them apart.
constexpr AnswerText kAnswers[] = {
    {kEthAnswerIllegalRead, "Device response: Illegal read/write", ORV_StatusIllegalOperation},
    {kEthAnswerIllegalWrite, "Device response: Illegal read/write", ORV_StatusIllegalOperation},
    {kEthAnswerRegisterEnd, "Device response: Register end reached", ORV_StatusInvalidParameter},
    {kEthAnswerLengthExceedsMax, "Device response: Length exceeds max", ORV_StatusRuntimeError},
    {kEthAnswerHeaderCrc, "Device response: header crc error", ORV_StatusRuntimeError},
    {kEthAnswerDataCrc, "Device response: Data crc error", ORV_StatusRuntimeError},
    {kEthAnswerLengthZero, "Device response: Invalid length equal 0", ORV_StatusRuntimeError},
    {kEthAnswerLengthNonZero, "Device response: Invalid length greater than 0", ORV_StatusRuntimeError},
    {kEthAnswerUnknownCommand, "Device response: unknown command", ORV_StatusRuntimeError},
};

// A mismatch between response and request: the text is bounded to 100 bytes.
__attribute__((format(printf, 2, 3))) ORV_Status mismatch(ORV_InfoEventInst *sink, const char *format, ...) {
    char text[100];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    orv::event(sink, orv::level::kTransport, ORV_StatusRuntimeError, text, 0);
    return ORV_StatusRuntimeError;
}

// Reading flash area 25 has no name of its own among the exported commands.
constexpr uint8_t kFlashReadArea25 = ORV_EthCommandFlashUpdateArea25 + 100;

} // namespace

// A command listed here gets three things from ORVtoByteStream_1: a payload, a CRC whatever
// crcControlEnabled says, and the packet number, total size and file CRC behind the port. A new
// update command has to be added here, or it would be encoded without its data.
bool orvEthIsFlashUpdateCommand(uint8_t command) {
    switch (command) {
    case ORV_EthCommandFlashUpdateArea11:
    case ORV_EthCommandFlashUpdateFirmware:
    case ORV_EthCommandFlashUpdateAddressed:
    case ORV_EthCommandFlashUpdateArea21:
    case ORV_EthCommandFlashUpdateWiggling:
    case ORV_EthCommandFlashUpdateArea23:
    case ORV_EthCommandFlashUpdateGeomModel:
    case ORV_EthCommandFlashUpdateArea25:
    case ORV_EthCommandFlashUpdateArea31:
    case ORV_EthCommandFlashUpdateArea32:
    case ORV_EthCommandFlashUpdateArea41:
    case ORV_EthCommandFlashUpdateIntrinsicColor:
    case ORV_EthCommandFlashUpdateArea43:
        return true;
    default:
        return false;
    }
}

// Only the CRC choice depends on this list; the requests themselves carry no payload, so their
// data CRC field stays zero.
bool orvEthIsFlashReadCommand(uint8_t command) {
    switch (command) {
    case ORV_EthCommandFlashReadArea11:
    case ORV_EthCommandFlashReadFirmware:
    case ORV_EthCommandFlashReadAddressed:
    case ORV_EthCommandFlashReadArea21:
    case ORV_EthCommandFlashReadWiggling:
    case ORV_EthCommandFlashReadArea23:
    case ORV_EthCommandFlashReadGeomModel:
    case kFlashReadArea25:
    case ORV_EthCommandFlashReadArea31:
    case ORV_EthCommandFlashReadArea41:
    case ORV_EthCommandFlashReadIntrinsicColor:
    case ORV_EthCommandFlashReadArea43:
        return true;
    default:
        return false;
    }
}

// Computes the sizes first, fills a zeroed buffer front to back and adds the two CRCs last. The
// outputs are cleared before the remaining checks and set only at the end, so a failure leaves
// *message null and *messageLength 0 whenever both pointers were given.
ORV_Status ORVtoByteStream_1(ORV_EthCommand command, ORV_EthSubCommand subCommand, uint32_t address, const void *data,
                             uint32_t dataLength, uint8_t crcControlEnabled, uint8_t **message,
                             uint32_t *messageLength, uint8_t callbackAddressLength, const uint8_t *callbackIpAddr,
                             uint8_t callbackIpAddrLength, uint16_t callbackPort, uint32_t packetNumber,
                             uint32_t totalSize, uint32_t fileCrc) {
    if (!message || !messageLength) return ORV_StatusInvalidParameter;
    *messageLength = 0;
    *message = nullptr;

    const bool flashUpdate = orvEthIsFlashUpdateCommand(command);
    const bool withCrc = crcControlEnabled || flashUpdate || orvEthIsFlashReadCommand(command);
    const bool withPayload = command == ORV_EthCommandWriteRegister || flashUpdate;
    const uint32_t payloadLength = withPayload ? dataLength : 0;
    if (payloadLength > 0 && !data) return ORV_StatusInvalidParameter;
    // The callback part must end before the data CRC: 17 + n + port + flash fields.
    const size_t addressBytes = callbackIpAddr ? callbackIpAddrLength : 4;
    // This allows addresses of up to 27 bytes: 16 + 1 + 27 + 2 + 12 = 58, which just reaches the
    // data CRC. The 12 flash bytes are counted for every command, also when they are not written.
    if (kOffCallback + 1 + addressBytes + 2 + 12 > kOffDataCrc) return ORV_StatusInvalidParameter;
    // Keeps the 32-bit sum below from wrapping, which would allocate a buffer smaller than the
    // payload.
    if (payloadLength > UINT32_MAX - kEthHeaderSize) return ORV_StatusInvalidParameter;

    const uint32_t total = kEthHeaderSize + payloadLength;
    auto *m = static_cast<uint8_t *>(std::calloc(total, 1));
    if (!m) return ORV_StatusOutOfMemory;

    m[0] = kEthPreamble0;
    m[1] = kEthPreamble1;
    m[2] = kEthProtocolVersion;
    m[3] = command;
    m[4] = subCommand;
    m[5] = 0;
    // Bit 0 works inverted: 0 means the payload CRC is in use, 1 means it is not.
    orvPutBe16(m + kOffFlags, withCrc ? 0 : 1);
    // This is dataLength and not payloadLength: a request without payload still announces the
    // length it was given, while only the 64 header bytes are sent.
    orvPutBe32(m + kOffLength, dataLength);

    switch (command) {
    case ORV_EthCommandReadRegister:
    case ORV_EthCommandWriteRegister:
        // Registers have 16-bit addresses: 0x1234 is stored as 0x12, 0x34, and bytes 14 and 15
        // stay zero.
        m[12] = static_cast<uint8_t>(address >> 8);
        m[13] = static_cast<uint8_t>(address);
        break;
    case ORV_EthCommandFlashUpdateAddressed:
    case ORV_EthCommandFlashReadAddressed:
        orvPutBe32(m + kOffAddress, address);
        break;
    case ORV_EthCommandDiscovery:
        m[12] = static_cast<uint8_t>(address >> 8);
        m[13] = static_cast<uint8_t>(address);
        break;
    default:
        break;
    }

    size_t pos = kOffCallback;
    if (callbackIpAddr) {
        m[pos++] = callbackAddressLength;
        std::memcpy(m + pos, callbackIpAddr, callbackIpAddrLength);
        pos += callbackIpAddrLength;
    } else {
        // Without an address the field is still laid out as four zero bytes, so the port lands at
        // 21 as it does for an IPv4 address.
        m[pos++] = 4;
        pos += 4;
    }
    orvPutBe16(m + pos, callbackPort);
    pos += 2;
    if (flashUpdate) {
        orvPutBe32(m + pos, packetNumber);
        orvPutBe32(m + pos + 4, totalSize);
        orvPutBe32(m + pos + 8, fileCrc);
    }

    uint8_t *payload = m + kEthHeaderSize;
    if (command == ORV_EthCommandWriteRegister) {
        const auto *values = static_cast<const uint32_t *>(data);
        // Each uint32_t gives its low 16 bits: a dataLength of 4 reads two values (8 bytes of
        // data) and writes 4 payload bytes.
        for (uint32_t i = 0; i < payloadLength / 2; ++i) orvPutBe16(payload + 2 * i, static_cast<uint16_t>(values[i]));
    } else if (payloadLength > 0) {
        std::memcpy(payload, data, payloadLength);
    }

    if (withCrc && payloadLength > 0) orvPutBe32(m + kOffDataCrc, CRC32ccitt(payload, static_cast<int>(payloadLength)));
    // Has to come last, since it covers all fields from byte 2 on, the data CRC included.
    orvPutBe16(m + kOffHeaderCrc, headerCrc(m));

    *message = m;
    *messageLength = total;
    return ORV_StatusOk;
}

ORV_Status ORVtoByteStream(ORV_EthCommand command, ORV_EthSubCommand subCommand, uint32_t address, const void *data,
                           uint32_t dataLength, uint8_t crcControlEnabled, uint8_t **message,
                           uint32_t *messageLength) {
    return ORVtoByteStream_1(command, subCommand, address, data, dataLength, crcControlEnabled, message,
                             messageLength, 4, nullptr, 0, 0, 0, 0, 0);
}

// Compares the echoed fields first, then the device's answer code, then the header CRC, and stops
// at the first failure. A damaged header can therefore be reported as a mismatch or a device error
// rather than as a CRC error. *length and *flags are already written when the CRC check fails, so
// the outputs count only with ORV_StatusOk.
ORV_Status ORVparseControlHeader(const uint8_t *request, const uint8_t *response, uint32_t *length, uint16_t *flags,
                                 uint32_t *dataCrc, ORV_InfoEventInst *infoEventInst) {
    if (!request || !response || !length || !flags || !dataCrc) {
        orv::event(infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVparseControlHeader: Parameters missing",
                           0);
        return ORV_StatusInvalidParameter;
    }
    const uint8_t *q = request;
    const uint8_t *r = response;
    if (r[0] != q[0] || r[1] != q[1])
        return mismatch(infoEventInst, "Eth: parseControlHeader: Preamble is 0x%x%x. Expected 0x%x%x", r[1], r[0], q[1],
                        q[0]);
    if (r[2] != q[2])
        return mismatch(infoEventInst, "Eth: parseControlHeader: Version is %d. Expected %d", r[2], q[2]);
    if (r[3] != q[3]) return mismatch(infoEventInst, "Eth: parseControlHeader: Cmd is %d. Expected %d", r[3], q[3]);
    if (r[4] != q[4])
        return mismatch(infoEventInst, "Eth: parseControlHeader: SubCmd is %d. Expected %d", r[4], q[4]);
    if (std::memcmp(r + kOffAddress, q + kOffAddress, 4) != 0)
        return mismatch(infoEventInst, "Eth: parseControlHeader: Data is 0x%x%x%x%x. Expected 0x%x%x%x%x", r[15], r[14],
                        r[13], r[12], q[15], q[14], q[13], q[12]);

    const uint8_t answer = r[5];
    if (answer != kEthAnswerOk) {
        for (const AnswerText &a : kAnswers) {
            if (a.code == answer) {
                orv::event(infoEventInst, orv::level::kFrameAssembly, a.status, a.text, answer);
                return a.status;
            }
        }
        orv::event(infoEventInst, orv::level::kFrameAssembly, ORV_StatusUnknown, "Control header: Unrecognized error", answer);
        return ORV_StatusUnknown;
    }

    *length = orvGetBe32(r + kOffLength);
    *flags = orvGetBe16(r + kOffFlags);
    if (*length > 0 && (*flags & 1) == 0) *dataCrc = orvGetBe32(r + kOffDataCrc);
    if (headerCrc(r) != orvGetBe16(r + kOffHeaderCrc)) {
        orv::event(infoEventInst, orv::level::kFrameAssembly, ORV_StatusCrcError, "Control header: The header CRC check failed",
                           answer);
        return ORV_StatusCrcError;
    }
    return ORV_StatusOk;
}

ORV_Status orvEthCheckPayloadCrc(std::span<const uint8_t> payload, uint16_t flags, uint32_t dataCrc,
                                 ORV_InfoEventInst *infoEventInst) {
    if (payload.empty() || (flags & 1) != 0) return ORV_StatusOk;
    if (CRC32ccitt(payload.data(), static_cast<int>(payload.size())) == dataCrc) return ORV_StatusOk;
    orv::event(infoEventInst, orv::level::kTransport, ORV_StatusCrcError, "TCP receive: Data CRC mismatch", 0);
    return ORV_StatusCrcError;
}

// Runs the checks from the outside in: size, header, announced length, payload CRC. The copy is
// made only after all of them passed, so on failure *payload is null if payload was given;
// *payloadLength is then left as it was.
ORV_Status orvEthCheckUdpResponse(const uint8_t *request, std::span<const uint8_t> datagram, uint8_t **payload,
                                  uint32_t *payloadLength, ORV_InfoEventInst *infoEventInst) {
    if (payload) *payload = nullptr;
    if (datagram.size() < kEthHeaderSize) {
        orv::event(infoEventInst, orv::level::kTransport, ORV_StatusRuntimeError, "UDP receive: The datagram has the wrong size",
                           static_cast<int32_t>(datagram.size()));
        return ORV_StatusRuntimeError;
    }
    uint32_t length = 0;
    uint16_t flags = 0;
    uint32_t dataCrc = 0;
    ORV_Status status = ORVparseControlHeader(request, datagram.data(), &length, &flags, &dataCrc, infoEventInst);
    if (status != ORV_StatusOk) return status;
    // The sum is done in 64 bits: an announced length of 0xFFFFFFFF would wrap to 63 in 32 bits.
    // The exact match also ensures that length bytes are there for the copy below.
    if (uint64_t{kEthHeaderSize} + length != datagram.size()) {
        orv::event(infoEventInst, orv::level::kTransport, ORV_StatusRuntimeError, "UDP receive: The datagram has the wrong size",
                           static_cast<int32_t>(datagram.size()));
        return ORV_StatusRuntimeError;
    }
    if (length == 0) {
        if (payloadLength) *payloadLength = 0;
        return ORV_StatusOk;
    }
    if (!payload || !payloadLength) {
        orv::event(infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter, "UDP receive: data or dataLen missing", 0);
        return ORV_StatusInvalidParameter;
    }
    const auto body = datagram.subspan(kEthHeaderSize);
    status = orvEthCheckPayloadCrc(body, flags, dataCrc, infoEventInst);
    if (status != ORV_StatusOk) return status;
    auto *copy = static_cast<uint8_t *>(std::malloc(length));
    if (!copy) return ORV_StatusOutOfMemory;
    std::memcpy(copy, body.data(), length);
    *payload = copy;
    *payloadLength = length;
    return ORV_StatusOk;
}
