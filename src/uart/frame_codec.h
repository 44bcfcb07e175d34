// The serial frame protocol: frame encoding, a scanner that finds frames in
// the byte stream of a serial line, register answers and the image payload.
//
// A frame is EF A1, protocol version 1, transmitter address, receiver address,
// command, payload length P (little-endian), the CRC-7 of bytes 2..7, P
// payload bytes and the CRC-16 of the payload (little-endian): P + 11 bytes.
#pragma once

#include <velmarix/frame.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orv::uart {

inline constexpr uint8_t kPreamble1 = 0xEF;
inline constexpr uint8_t kPreamble2 = 0xA1;
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kFrameOverhead = 11; // header and payload CRC

enum Command : uint8_t {
    CommandReadRegister = 1,
    CommandWriteRegister = 2,
    CommandImage = 3,
    CommandRegisterAnswer = 4,
};

// A whole frame (any payload length up to 65535).
std::vector<uint8_t> encodeFrame(uint8_t transmitter, uint8_t receiver, uint8_t command,
                                 std::span<const uint8_t> payload);
// The 13-byte read request and the 15-byte write request.
std::array<uint8_t, 13> encodeReadRequest(uint8_t ownAddress, uint8_t deviceAddress, uint16_t registerAddress);
std::array<uint8_t, 15> encodeWriteRequest(uint8_t ownAddress, uint8_t deviceAddress, uint16_t registerAddress,
                                           uint16_t value);

// A frame taken from the line: the whole frame from its first preamble byte.
struct Frame {
    std::vector<uint8_t> bytes;
    uint8_t transmitter() const { return bytes[3]; }
    uint8_t receiver() const { return bytes[4]; }
    uint8_t command() const { return bytes[5]; }
    std::span<const uint8_t> payload() const {
        return std::span<const uint8_t>(bytes).subspan(kHeaderSize, bytes.size() - kFrameOverhead);
    }
};

enum class ScanResult {
    NeedMore,   // nothing complete in the buffered bytes
    Frame,      // a frame from the device
    Foreign,    // a sound frame from another transmitter (detail: its address), skipped whole
    BadVersion, // preamble followed by a version other than 1 (detail: the version)
    HeaderCrc,  // the header's CRC-7 does not match
    PayloadCrc, // the payload's CRC-16 does not match
    PayloadTimeOut, // a sound header whose payload did not arrive in time (detail: its length)
};

// Finds frames in a byte stream. Bytes are appended as they arrive; next()
// takes one result at a time. A frame whose header checks out is skipped by
// its announced length only once its payload CRC checks out too; after any
// failed check the search resumes one byte after the failed preamble, so that
// a preamble inside a rejected frame, a doubled preamble or a real frame
// swallowed by a false length are all found again.
//
// A sound header may announce more payload than ever comes (a false header
// in noise or in an image's pixels announcing 65535 bytes). Once the scanner
// is told the time (setTime), such a payload gets the line time of its
// announced length at the port's baud rate (half again as much, and 100 ms
// more); when that has passed the header is dropped (PayloadTimeOut) and the
// search resumes at the byte after its preamble, so the frames behind it are
// found without waiting for the false length to fill up.
class FrameScanner {
public:
    explicit FrameScanner(uint8_t deviceAddress, uint32_t baudRate = 0) : device_(deviceAddress), baud_(baudRate) {}

    void append(std::span<const uint8_t> bytes);
    ScanResult next(Frame &frame, uint32_t *detail = nullptr);
    // The current time in milliseconds (any monotonic clock); without it a
    // payload is awaited for ever.
    void setTime(uint32_t nowMs) {
        now_ = nowMs;
        clocked_ = true;
    }
    // Milliseconds until a header waiting for its payload is dropped;
    // UINT32_MAX when none waits.
    uint32_t payloadTimeLeft() const;
    // How long a payload of `length` bytes (and its CRC) may take to arrive.
    uint32_t payloadTimeLimit(size_t length) const;
    // Bytes buffered and not yet consumed.
    size_t buffered() const { return buffer_.size() - start_; }
    void clear() {
        buffer_.clear();
        start_ = 0;
        pending_ = false;
    }

private:
    void consume(size_t count);

    uint8_t device_;
    uint32_t baud_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0; // first unconsumed byte
    bool clocked_ = false;
    uint32_t now_ = 0;
    // The frame at start_ has a sound header and waits for its payload since
    // pendingSince_, for at most pendingLimit_ ms.
    bool pending_ = false;
    uint32_t pendingSince_ = 0;
    uint32_t pendingLimit_ = 0;
};

// Payload of a register answer (command 4).
struct RegisterAnswer {
    uint8_t kind = 0; // 1 read answer, 2 write answer
    uint16_t address = 0;
    uint16_t value = 0;  // read answers
    uint8_t result = 0;  // write answers
};
// False for an unknown kind or a payload too short for its kind (a read answer
// needs 5 bytes, a write answer 4); nothing is read past the payload.
bool parseRegisterAnswer(std::span<const uint8_t> payload, RegisterAnswer &answer);

inline constexpr size_t kImageHeaderSize = 15;
// Decodes an image payload (without its CRC bytes) into a new frame.
// Ownership: *frame is the caller's (ORVfreeFrame).
// Returns: Ok; OutOfMemory for a payload shorter than its header or than the
// channel data it announces, or an allocation failure; InvalidVersion (the
// version in *version).
ORV_Status decodeImagePayload(std::span<const uint8_t> payload, ORV_Frame **frame, uint8_t *version = nullptr);

} // namespace orv::uart
