// Loss accounting of an Ethernet frame stream: counted by the reassembler and
// the frame thread, read through the handle's library parameters. Its own
// header so that the reassembler needs nothing of the connection record.
#pragma once

#include <atomic>
#include <cstdint>

namespace orv {
// Loss accounting of the frame stream, read and reset through library
// parameters (see include/velmarix/eth.h).
//
// Datagrams the kernel drops because the socket's receive buffer is full never
// reach the library and are not counted as datagrams; the frames they belonged
// to are: a frame that lost some of its datagrams stays incomplete in its slot
// and is counted when a newer frame takes the slot over (or at the stop), and a
// frame that lost all of them leaves a gap in the frame counters, counted when
// it falls out of the reassembler's window of recent counters. So every frame
// the device sent ends up delivered or in framesIncomplete, whatever dropped
// its datagrams.
struct EthStreamStats {
    std::atomic<uint32_t> datagramsReceived{0};
    std::atomic<uint32_t> datagramsDroppedShort{0};    // shorter than the packet header, or payload length lies
    std::atomic<uint32_t> datagramsDroppedCrc{0};      // CRC-32 mismatch
    std::atomic<uint32_t> datagramsDroppedCapacity{0}; // packet index beyond the capacity limit
    std::atomic<uint32_t> datagramsDroppedLate{0};     // duplicate, or for a frame no slot holds any more
    std::atomic<uint32_t> framesIncomplete{0};         // sent, not complete: partly or wholly lost, or cut by the stop
    std::atomic<uint32_t> framesDecodeFailed{0};       // complete block rejected by the decoder
    std::atomic<uint32_t> framesDelivered{0};
    std::atomic<uint32_t> framesDroppedByQueue{0};     // dropped by the frame queue's overflow policy
};
} // namespace orv
