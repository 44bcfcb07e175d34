// Reading frames from a serial port: the scanner fed from the port with a
// time limit and a closing flag that ends the wait within one port poll.
#pragma once

#include "support/platform.h"
#include "uart/frame_codec.h"

#include <atomic>
#include <cstdint>

namespace orv::uart {

struct ReadOutcome {
    ScanResult result = ScanResult::NeedMore;
    uint32_t detail = 0; // foreign transmitter, bad version or the length of a payload that never came
    Frame frame;         // for ScanResult::Frame
};

// Returns Ok with the next scan result other than NeedMore (a frame, a skipped
// foreign frame or a failed check); TimeOut when `timeoutMs` passed without
// one; IllegalOperation as soon as `closing` is set; NotConnected (or the
// port's failure status) when the port fails. Bytes of a frame still arriving
// stay in the scanner for the next call; a payload that does not arrive within
// its line time ends as ScanResult::PayloadTimeOut.
ORV_Status readFrame(SerialHandle port, FrameScanner &scanner, uint32_t timeoutMs, const std::atomic<bool> &closing,
                     ReadOutcome &outcome);

// Takes what the port already holds into the scanner without waiting.
// Returns Ok, or the port's failure status.
ORV_Status drainPort(SerialHandle port, FrameScanner &scanner);

} // namespace orv::uart
