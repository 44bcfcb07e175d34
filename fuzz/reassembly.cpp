// Fuzz target: a sequence of datagrams fed to the frame-stream reassembler.
//
// The input is a list of records: one control byte, a 16-bit big-endian
// length, then that many datagram bytes (cut at the end of the input). Control
// bit 0 stamps a correct CRC-32 into the datagram and bit 1 makes its header
// version and payload length consistent, so that the fuzzer gets past the
// datagram checks and into slot choice, capacity growth and assembly.
#include "eth/frame_reassembler.h"

#include <velmarix/checksum.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Sink final : public orv::FrameReassembler::Sink {
public:
    void event(uint8_t, ORV_Status, int32_t, const char *text) override { checksum += std::strlen(text); }
    void frame(uint8_t *block, uint32_t length) override {
        // Every byte of a delivered block must be readable and initialised.
        if (length > orv::kUdpFrameBytesMax) std::abort();
        for (uint32_t i = 0; i < length; ++i) checksum += block[i];
    }
    size_t checksum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Sink sink;
    orv::FrameReassembler reassembler(sink, nullptr);
    if (!reassembler.prepare()) return 0;
    std::vector<uint8_t> buffer(orv::kUdpReceiveBufferMax);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        length = std::min(length, size - at);
        const uint32_t bufferSize = reassembler.receiveBufferSize();
        // What recv would leave in a buffer of the current size.
        const uint32_t received = static_cast<uint32_t>(std::min<size_t>(length, bufferSize));
        std::memcpy(buffer.data(), data + at, received);
        at += length;
        if (received >= orv::kUdpPacketHeaderSize && received < bufferSize) {
            if (control & 2) {
                buffer[0] = 0;
                buffer[1] = 1;
                const uint32_t payload = received - orv::kUdpPacketHeaderSize;
                buffer[6] = static_cast<uint8_t>(payload >> 8);
                buffer[7] = static_cast<uint8_t>(payload);
            }
            if (control & 1) {
                std::memset(buffer.data() + 12, 0, 4);
                const uint32_t crc = CRC32ccitt(buffer.data(), static_cast<int>(received));
                for (int k = 0; k < 4; ++k) buffer[12 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
            }
        }
        if (!reassembler.feed(buffer.data(), received, bufferSize)) break;
    }
    return 0;
}
