// Fuzz target: any bytes handed to the frame deserializer give a status, and
// a frame that comes back serializes to exactly the bytes it was read from
// (for version 3 blocks).
#include <velmarix/frame.h>
#include <velmarix/serialize.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (64u << 20)) return 0;
    std::vector<uint8_t> input(data, data + size);
    ORV_Frame *frame = nullptr;
    uint32_t len = static_cast<uint32_t>(size);
    const ORV_Status status = ORVdeserializeFrame(&frame, input.data(), &len);
    if (status != ORV_StatusOk) {
        if (frame) std::abort(); // a failure never leaves a partial frame behind
        return 0;
    }
    if (!frame || len > size) std::abort();
    if (input[2] == 3) {
        uint32_t need = 0;
        if (ORVgetSerializedLength(frame, &need) != ORV_StatusOk || need != len) std::abort();
        std::vector<uint8_t> again(need);
        if (ORVserializeFrame(frame, again.data(), &need) != ORV_StatusOk) std::abort();
        if (std::memcmp(again.data(), input.data(), need) != 0) std::abort();
    }
    ORVfreeFrame(&frame);
    return 0;
}
