// Fuzz target: the payload of a serial image frame (without its CRC bytes).
// A decoded frame must hold exactly what its header announces: channels of
// width x height elements, within the payload.
#include "uart/frame_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read past the payload is caught by sanitizers.
    auto *payload = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!payload) return 0;
    if (size) std::memcpy(payload, data, size);
    ORV_Frame *frame = nullptr;
    if (orv::uart::decodeImagePayload({payload, size}, &frame) == ORV_StatusOk) {
        size_t total = orv::uart::kImageHeaderSize;
        for (uint8_t i = 0; i < frame->channelsLen; ++i) {
            const ORV_Channel *c = frame->channels[i];
            if (c->dataLen != size_t{c->xRes} * c->yRes * (c->dataFormat & 0x0F)) std::abort();
            total += c->dataLen;
        }
        if (total > size) std::abort();
        ORVfreeFrame(&frame);
    }
    std::free(payload);
    return 0;
}
