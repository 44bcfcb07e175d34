// Frames from a serial port through the scanner, bounded by a time limit.
#include "uart/frame_reader.h"

#include "support/serial_port.h"

#include <algorithm>

namespace orv::uart {

namespace {
// Moves bytes from a serial port into a scanner owned by the caller, which keeps unfinished frames
// between calls. One function alternates between scanner and port until there is a result, a
// failure or the end of the time limit; the other only empties what has arrived. Neither takes a
// lock, so callers must serialise access.
constexpr uint32_t kChunk = 4096;
}

ORV_Status readFrame(SerialHandle port, FrameScanner &scanner, uint32_t timeoutMs, const std::atomic<bool> &closing,
                     ReadOutcome &outcome) {
    const uint32_t start = ORVgetTickCount();
    uint8_t chunk[kChunk];
    for (;;) {
        scanner.setTime(ORVgetTickCount());
        const ScanResult result = scanner.next(outcome.frame, &outcome.detail);
        if (result != ScanResult::NeedMore) {
            outcome.result = result;
            return ORV_StatusOk;
        }
        if (closing.load()) return ORV_StatusIllegalOperation;
        // Unsigned subtraction survives a wrap of the tick counter: start 0xFFFFFFF0 and now 0x10
        // give 32.
        const uint32_t elapsed = ORVgetTickCount() - start;
        if (elapsed >= timeoutMs) return ORV_StatusTimeOut;
        uint32_t got = 0;
        // A header waiting for its payload is dropped on time even on a quiet line.
        uint32_t wait = timeoutMs - elapsed;
        // With 500 ms of the limit and 100 ms for the payload left, this waits 101 ms, just past
        // the payload's deadline.
        if (const uint32_t left = scanner.payloadTimeLeft(); left != UINT32_MAX) wait = std::min(wait, left + 1);
        const ORV_Status status = orvSerialReadSome(port, chunk, kChunk, &got, wait);
        if (status == ORV_StatusTimeOut) continue;
        if (status != ORV_StatusOk) return status;
        scanner.append({chunk, got});
    }
}

ORV_Status drainPort(SerialHandle port, FrameScanner &scanner) {
    uint8_t chunk[kChunk];
    for (;;) {
        uint32_t got = 0;
        const ORV_Status status = orvSerialReadSome(port, chunk, kChunk, &got, 0);
        if (status == ORV_StatusTimeOut) return ORV_StatusOk;
        if (status != ORV_StatusOk) return status;
        scanner.append({chunk, got});
        if (got < kChunk) return ORV_StatusOk;
    }
}

} // namespace orv::uart
