// Reassembly of the UDP frame stream of an Ethernet device.
//
// The device splits every frame block into packets and sends each packet as one
// datagram: a 32-byte big-endian header (version 1, frame counter, packet
// index, payload length, frame size, CRC-32, flags) followed by its piece of
// the block. FrameReassembler checks each datagram, keeps the packets of up to
// three frames at a time in slots chosen by frame counter, and hands every
// frame whose bytes are all there to its sink as one block. It owns no socket
// and no thread: the frame thread feeds it what it receives, and tests and the
// fuzzer feed it crafted datagrams.
#pragma once

#include "eth/stream_stats.h"

#include <velmarix/status.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orv {

inline constexpr uint32_t kUdpPacketHeaderSize = 32;
inline constexpr uint16_t kUdpPacketHeaderVersion = 1;
inline constexpr uint8_t kUdpPacketFlagNoCrc = 0x01;

// The receive buffer starts small and doubles whenever a datagram fills it. A
// UDP datagram carries at most 65507 bytes, so a 64 KiB buffer never fills and
// the doubling stops there.
inline constexpr uint32_t kUdpReceiveBufferInitial = 2048;
inline constexpr uint32_t kUdpReceiveBufferMax = 65536;
// A frame may use this many packet indices at first; a larger index doubles
// it. At 65536 every 16-bit index fits and it grows no further.
inline constexpr uint32_t kUdpPacketCapacityInitial = 512;
inline constexpr uint32_t kUdpPacketCapacityMax = 65536;
// Bytes one slot may hold, and the largest frame block assembled. The frame
// size comes from the sender; this bounds what a lying header can make the
// thread keep (the largest frames of the devices are a few MiB).
inline constexpr uint32_t kUdpFrameBytesMax = 64u << 20;
// A packet of a frame at most this many counts older than every frame the
// slots hold arrives too late to be of use and is dropped instead of evicting
// a newer frame. Counters further back are taken for a restarted device.
inline constexpr uint16_t kUdpLateWindow = 16;

inline constexpr int kUdpSlotCount = 3;

class FrameReassembler {
public:
    // Where events and complete frame blocks go.
    class Sink {
    public:
        virtual void event(uint8_t level, ORV_Status status, int32_t number, const char *text) = 0;
        // One complete frame block; it stays the reassembler's and is valid
        // only during the call.
        virtual void frame(uint8_t *block, uint32_t length) = 0;

        // Optional, for a sink that works on a frame while it arrives. The
        // bytes [offset, offset + length) of the frame held in `slot` (0..2)
        // are known, together with every byte before them: each byte is
        // reported once, in order, as the packets from index 0 on arrive.
        // `frameSize` is the size the packet announces.
        virtual void slotBytes(int slot, uint32_t frameSize, uint32_t offset, const uint8_t *bytes, uint32_t length) {
            (void)slot, (void)frameSize, (void)offset, (void)bytes, (void)length;
        }
        // What was reported for the slot no longer holds (a new frame took the
        // slot, a reported packet came again, the packets were dropped).
        virtual void slotReset(int slot) { (void)slot; }
        // The next frame() comes from this slot; its reports end with it.
        virtual void frameFromSlot(int slot) { (void)slot; }

    protected:
        ~Sink() = default;
    };

    // `stats` receives the loss accounting; null keeps it internal.
    FrameReassembler(Sink &sink, EthStreamStats *stats);
    ~FrameReassembler();
    FrameReassembler(const FrameReassembler &) = delete;
    FrameReassembler &operator=(const FrameReassembler &) = delete;

    // Makes sure the slot arrays exist for the current packet capacity.
    // Returns false when that allocation failed (the caller gives up).
    bool prepare();

    // Size of the buffer the next datagram should be received into.
    uint32_t receiveBufferSize() const { return receiveBufferSize_; }

    // One datagram of `length` bytes that was received into a buffer of
    // `bufferSize` bytes (a datagram that filled it may have been cut off).
    // The four CRC bytes are zeroed in place. Returns false only when the slot
    // arrays could not be allocated again after a capacity increase.
    bool feed(uint8_t *datagram, uint32_t length, uint32_t bufferSize);

    // The stream stopped: frames still incomplete in the slots, and frames of
    // which no datagram arrived, are counted as incomplete.
    void finish();
    // Bytes of the datagrams fed since the last call (the data-stream byte
    // counter; datagrams cut off by the receive buffer do not count).
    uint64_t takeBytesReceived() { return std::exchange(bytesReceived_, 0); }

    EthStreamStats &stats() { return *stats_; }

    // State for tests and diagnostics; slot is 0..2.
    uint32_t packetCapacity() const { return capacity_; }
    int32_t slotCounter(int slot) const { return slots_[slot].counter; }
    uint32_t slotByteCount(int slot) const { return slots_[slot].byteCount; }
    uint32_t slotPacketsHeld(int slot) const { return slots_[slot].held; }

private:
    struct Entry {
        uint32_t offset; // into the slot's arena
        uint16_t length;
        uint8_t held;
    };
    struct Slot {
        int32_t counter = -1;   // -1: never used
        uint32_t byteCount = 0; // payload bytes received for the frame
        uint32_t held = 0;      // entries held
        uint32_t highest = 0;   // one past the highest index stored since the last clear
        bool assembled = false; // the frame was handed on (or given up at assembly)
        std::vector<Entry> entries;
        uint8_t *arena = nullptr; // payload bytes, reused from frame to frame
        uint32_t arenaSize = 0;
        uint32_t arenaUsed = 0;
        uint32_t reportedPackets = 0; // packets 0 .. this - 1 were reported to slotBytes
        uint32_t reportedBytes = 0;
        bool reportsBroken = false; // a reported packet came again: no more reports
    };

    int chooseSlot(uint16_t frameCounter);
    void takeOver(Slot &slot, uint16_t frameCounter);
    void dropAllPackets();
    bool store(Slot &slot, uint16_t index, const uint8_t *payload, uint16_t length);
    void assemble(Slot &slot, uint32_t frameSize);
    bool arenaIsBlock(const Slot &slot, uint32_t frameSize) const;
    void clearEntries(Slot &slot);
    void resetReports(Slot &slot);
    void reportInOrder(Slot &slot, uint32_t frameSize);
    int slotNumber(const Slot &slot) const { return static_cast<int>(&slot - slots_.data()); }
    bool reserveArena(Slot &slot, uint32_t length);
    void event(uint8_t level, ORV_Status status, int32_t number, const char *text) {
        sink_.event(level, status, number, text);
    }
    // Frame counter sequence: frames the device sent but of which no datagram
    // reached a slot (dropped by the network or the kernel's full receive
    // buffer) are counted once they fall out of the window behind the newest.
    void noteFrame(uint16_t frameCounter);
    void forgetSequence();
    struct Seen {
        int32_t counter = -1; // -1: nothing expected here
        bool seen = false;
    };
    static constexpr uint32_t kSequenceWindow = 64;
    static constexpr uint16_t kSequenceJumpMax = 1024; // further ahead: a restarted device
    std::array<Seen, kSequenceWindow> sequence_{};
    int32_t newest_ = -1;

    Sink &sink_;
    EthStreamStats ownStats_;
    EthStreamStats *stats_;
    uint32_t receiveBufferSize_ = kUdpReceiveBufferInitial;
    uint32_t capacity_ = kUdpPacketCapacityInitial;
    std::array<Slot, kUdpSlotCount> slots_;
    uint8_t *block_ = nullptr; // the assembled frame block, reused
    uint32_t blockSize_ = 0;
    uint64_t bytesReceived_ = 0;
};

} // namespace orv
