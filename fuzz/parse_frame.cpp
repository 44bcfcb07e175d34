// Fuzz target: frame blocks of Ethernet devices, as the UDP frame thread hands
// them to the decoder. The block's first two bytes lie outside the header
// checksum and mean nothing to the decoder, so they steer the target: byte 0
// selects the decoder's settings (bit 0 the JPEG switch, bits 1 and 2 a test
// pattern 0 to 3), and bit 0 of byte 1 has the target write the correct
// checksum into the header, so that mutated headers get past the check.
// Settings that make the decoder allocate what the header claims, not what
// the block holds, are used only for modest resolutions.
#include "core/handle.h"

#include <velmarix/checksum.h>
#include <velmarix/velmarix.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void ignoreEvent(void *, ORV_Status, const char *) {}

uint64_t be16(const uint8_t *p) { return (uint64_t{p[0]} << 8) | p[1]; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    // An exact copy, so that a read past the block is caught by sanitizers.
    auto *block = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!block) return 0;
    if (size) std::memcpy(block, data, size);

    ORV_InfoEventInst sink{};
    sink.infoEventEx = ignoreEvent;
    sink.verbosity = 10;
    ORV_WrapperInst handle{};
    handle.infoEventInst = &sink;
    uint8_t jpegSwitch = 0;
    handle.jpgInst = &jpegSwitch;
    if (size >= 64) {
        if (data[1] & 1) {
            const uint16_t crc = crc16_ccitt(block + 2, 60);
            block[62] = static_cast<uint8_t>(crc >> 8);
            block[63] = static_cast<uint8_t>(crc);
        }
        const uint64_t pixels = be16(data + 4) * be16(data + 6) + be16(data + 38) * be16(data + 40);
        const bool modest = pixels <= (1u << 20);
        jpegSwitch = modest ? (data[0] & 1) : 0;
        handle.testPattern = static_cast<uint16_t>(modest ? (data[0] >> 1) & 3 : 0);
    }

    ORV_Frame *frame = nullptr;
    if (ORVparseFrame(&handle, block, static_cast<uint32_t>(size), &frame) == ORV_StatusOk) ORVfreeFrame(&frame);
    std::free(block);
    return 0;
}
