// Fuzz target: the byte stream of a serial line as the frame scanner sees it.
// Byte 0 steers the target: its low four bits give the size of the pieces in
// which the rest arrives (0: all at once), so that frames split at every
// point are exercised. The results must not depend on the split, and every
// frame handed out must be sound: from the device, its announced length, its
// checksums right. Frames then go through the register-answer and image
// decoders as the interface would use them.
#include "uart/frame_codec.h"

#include <velmarix/checksum.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace orv::uart;

constexpr uint8_t kDevice = 1;

struct Seen {
    ScanResult result;
    size_t frameSize;
};

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<Seen> drain(FrameScanner &scanner, bool decode) {
    std::vector<Seen> out;
    Frame frame;
    for (;;) {
        const ScanResult r = scanner.next(frame);
        if (r == ScanResult::NeedMore) return out;
        out.push_back({r, r == ScanResult::Frame ? frame.bytes.size() : 0});
        if (r != ScanResult::Frame) continue;
        const std::vector<uint8_t> &b = frame.bytes;
        check(b.size() >= kFrameOverhead && b[0] == 0xEF && b[1] == 0xA1 && b[2] == 1);
        check(frame.transmitter() == kDevice);
        check(size_t(b[6] | (b[7] << 8)) + kFrameOverhead == b.size());
        check(crc7(&b[2], 6) == b[8]);
        if (!decode) continue;
        // The decoders get an exact copy of the payload, so that a read past it is caught.
        const auto payload = frame.payload();
        auto *copy = static_cast<uint8_t *>(std::malloc(payload.size() ? payload.size() : 1));
        if (!copy) continue;
        if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
        const std::span<const uint8_t> exact(copy, payload.size());
        RegisterAnswer answer;
        parseRegisterAnswer(exact, answer);
        if (frame.command() == CommandImage) {
            ORV_Frame *image = nullptr;
            if (decodeImagePayload(exact, &image) == ORV_StatusOk) ORVfreeFrame(&image);
        }
        std::free(copy);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] & 0x0F;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    FrameScanner whole(kDevice);
    whole.append(stream);
    const std::vector<Seen> once = drain(whole, true);

    FrameScanner pieces(kDevice);
    std::vector<Seen> split;
    const size_t step = piece ? piece : stream.size();
    for (size_t at = 0; at < stream.size(); at += step) {
        pieces.append(stream.subspan(at, std::min(step, stream.size() - at)));
        for (const Seen &s : drain(pieces, false)) split.push_back(s);
    }
    check(once.size() == split.size());
    for (size_t i = 0; i < once.size(); ++i)
        check(once[i].result == split[i].result && once[i].frameSize == split[i].frameSize);
    return 0;
}
