// Reassembly of the UDP frame stream (see frame_reassembler.h).
#include "eth/frame_reassembler.h"

#include <velmarix/checksum.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orv {
namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Frame counters wrap at 16 bits: measure the distance along the circle, so
// that frame 0 counts as the neighbour of frame 65535.
uint32_t counterDistance(uint16_t a, uint16_t b) {
    const uint16_t d = static_cast<uint16_t>(a - b);
    return std::min<uint32_t>(d, 65536u - d);
}

void bump(std::atomic<uint32_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Grows a malloc'ed byte buffer to at least `need` bytes (geometrically, at
// most `limit`). Keeps the contents. Returns false when it could not.
bool growBuffer(uint8_t *&buffer, uint32_t &size, uint32_t need, uint32_t limit) {
    if (need <= size) return true;
    if (need > limit) return false;
    uint32_t newSize = std::max<uint32_t>(need, 65536);
    if (size <= limit / 2) newSize = std::max(newSize, size * 2);
    newSize = std::min(newSize, limit);
    auto *grown = static_cast<uint8_t *>(std::realloc(buffer, newSize));
    if (!grown) return false;
    buffer = grown;
    size = newSize;
    return true;
}

constexpr const char *kTextCouldNotAllocate = "UDP data: Could not allocate";

} // namespace

FrameReassembler::FrameReassembler(Sink &sink, EthStreamStats *stats)
    : sink_(sink), stats_(stats ? stats : &ownStats_) {}

FrameReassembler::~FrameReassembler() {
    for (Slot &slot : slots_) std::free(slot.arena);
    std::free(block_);
}

bool FrameReassembler::prepare() {
    for (Slot &slot : slots_) {
        if (slot.entries.size() == capacity_) continue;
        try {
            slot.entries.assign(capacity_, Entry{});
        } catch (const std::bad_alloc &) {
            event(1, ORV_StatusOutOfMemory, 0, kTextCouldNotAllocate);
            return false;
        }
    }
    return true;
}

bool FrameReassembler::feed(uint8_t *datagram, uint32_t length, uint32_t bufferSize) {
    bump(stats_->datagramsReceived);
    if (length >= bufferSize) {
        // Possibly cut off: drop it and receive the next one into a larger
        // buffer. Datagrams of a batch received before the growth do not
        // double the size again.
        if (bufferSize == receiveBufferSize_ && receiveBufferSize_ < kUdpReceiveBufferMax) receiveBufferSize_ *= 2;
        event(8, ORV_StatusWarning, 0, "UDP data: Too big a packet. Dropping and reallocating");
        bump(stats_->datagramsDroppedCapacity);
        return true;
    }
    bytesReceived_ += length;
    if (length < kUdpPacketHeaderSize) {
        event(10, ORV_StatusWarning, static_cast<int32_t>(length), "UDP data: Datagram too small");
        bump(stats_->datagramsDroppedShort);
        return true;
    }
    const uint16_t version = be16(datagram);
    if (version != kUdpPacketHeaderVersion) {
        event(9, ORV_StatusInvalidVersion, version, "UDP data: Unknown header version");
        bump(stats_->datagramsDroppedShort);
        return true;
    }
    const uint16_t payloadLength = be16(datagram + 6);
    if (length != payloadLength + kUdpPacketHeaderSize) {
        event(3, ORV_StatusWarning, static_cast<int32_t>(length), "UDP data: Did not read expected amount of data");
        bump(stats_->datagramsDroppedShort);
        return true;
    }
    const uint32_t crc = be32(datagram + 12);
    std::memset(datagram + 12, 0, 4);
    if (!(datagram[19] & kUdpPacketFlagNoCrc) && CRC32ccitt(datagram, static_cast<int>(length)) != crc) {
        event(3, ORV_StatusWarning, 0, "UDP data: CRC32 mismatch");
        bump(stats_->datagramsDroppedCrc);
        return true;
    }

    const uint16_t frameCounter = be16(datagram + 2);
    const uint16_t index = be16(datagram + 4);
    const uint32_t frameSize = be32(datagram + 8);

    const int slotNumber = chooseSlot(frameCounter);
    if (slotNumber < 0) {
        bump(stats_->datagramsDroppedLate);
        return true;
    }
    noteFrame(frameCounter);
    Slot &slot = slots_[slotNumber];
    if (index >= capacity_) {
        // Every 16-bit index is below the largest capacity, so this doubles.
        dropAllPackets();
        capacity_ = std::min(capacity_ * 2, kUdpPacketCapacityMax);
        event(8, ORV_StatusWarning, 0, "UDP data: Too many packets for one frame. Dropping and reallocating");
        bump(stats_->datagramsDroppedCapacity);
        return prepare();
    }
    if (!store(slot, index, datagram + kUdpPacketHeaderSize, payloadLength)) return true;
    reportInOrder(slot, frameSize);
    // A frame is handed on once; what arrives for it later only waits to be
    // reported when its slot is taken over.
    if (!slot.assembled && slot.byteCount == frameSize) assemble(slot, frameSize);
    return true;
}

int FrameReassembler::chooseSlot(uint16_t frameCounter) {
    for (int s = 0; s < kUdpSlotCount; ++s)
        if (slots_[s].counter == frameCounter) return s;

    // A straggler of a frame older than all three held frames can never make
    // its frame complete again (its earlier packets are gone); taking over a
    // slot for it would only throw away a newer frame.
    bool allNewer = true;
    for (const Slot &slot : slots_) {
        if (slot.counter < 0) {
            allNewer = false;
            break;
        }
        const uint16_t ahead = static_cast<uint16_t>(slot.counter - frameCounter);
        if (ahead > kUdpLateWindow) allNewer = false;
    }
    if (allNewer) return -1;

    // Take over the slot farthest from the new frame; an unused slot first;
    // equal distances go to the lower slot.
    int best = 0;
    uint32_t bestDistance = 0;
    for (int s = 0; s < kUdpSlotCount; ++s) {
        const int32_t counter = slots_[s].counter;
        const uint32_t distance = counter < 0 ? 65536u : counterDistance(static_cast<uint16_t>(counter), frameCounter);
        if (s == 0 || distance > bestDistance) {
            best = s;
            bestDistance = distance;
        }
    }
    takeOver(slots_[best], frameCounter);
    return best;
}

void FrameReassembler::takeOver(Slot &slot, uint16_t frameCounter) {
    if (slot.held > 0) {
        uint32_t bytes = 0;
        const uint32_t end = std::min<uint32_t>(slot.highest, static_cast<uint32_t>(slot.entries.size()));
        for (uint32_t i = 0; i < end; ++i)
            if (slot.entries[i].held) bytes += slot.entries[i].length;
        char text[300];
        std::snprintf(text, sizeof text, "UDP data: Frame %d incomplete: %d packets (%d bytes) dropped",
                      static_cast<int>(static_cast<uint16_t>(slot.counter)), static_cast<int>(slot.held),
                      static_cast<int>(bytes));
        event(9, ORV_StatusInformation, 0, text);
    }
    if (!slot.assembled && (slot.held > 0 || slot.byteCount > 0)) bump(stats_->framesIncomplete);
    resetReports(slot);
    clearEntries(slot);
    slot.counter = frameCounter;
    slot.byteCount = 0;
    slot.assembled = false;
}

void FrameReassembler::dropAllPackets() {
    // The slots keep their counters and byte counts: a frame that lost packets
    // here can no longer add up to its size.
    for (Slot &slot : slots_) {
        resetReports(slot);
        clearEntries(slot);
    }
}

void FrameReassembler::resetReports(Slot &slot) {
    if (slot.reportedPackets > 0 && !slot.reportsBroken) sink_.slotReset(slotNumber(slot));
    slot.reportedPackets = 0;
    slot.reportedBytes = 0;
    slot.reportsBroken = false;
}

void FrameReassembler::reportInOrder(Slot &slot, uint32_t frameSize) {
    if (slot.reportsBroken) return;
    const uint32_t end = std::min<uint32_t>(slot.highest, static_cast<uint32_t>(slot.entries.size()));
    while (slot.reportedPackets < end) {
        const Entry &entry = slot.entries[slot.reportedPackets];
        if (!entry.held) break;
        sink_.slotBytes(slotNumber(slot), frameSize, slot.reportedBytes, slot.arena + entry.offset, entry.length);
        slot.reportedBytes += entry.length;
        ++slot.reportedPackets;
    }
}

void FrameReassembler::clearEntries(Slot &slot) {
    const uint32_t end = std::min<uint32_t>(slot.highest, static_cast<uint32_t>(slot.entries.size()));
    for (uint32_t i = 0; i < end; ++i) slot.entries[i] = Entry{};
    slot.held = 0;
    slot.highest = 0;
    slot.arenaUsed = 0;
    slot.reportedPackets = 0;
    slot.reportedBytes = 0;
    slot.reportsBroken = false;
}

bool FrameReassembler::reserveArena(Slot &slot, uint32_t length) {
    return growBuffer(slot.arena, slot.arenaSize, slot.arenaUsed + length, kUdpFrameBytesMax);
}

bool FrameReassembler::store(Slot &slot, uint16_t index, const uint8_t *payload, uint16_t length) {
    if (slot.assembled) {
        // The frame was already handed on: this is a repeated packet. Keeping
        // it would only have it reported later as the remains of an
        // incomplete frame.
        event(9, ORV_StatusWarning, index, "UDP data: Packet received twice");
        bump(stats_->datagramsDroppedLate);
        return false;
    }
    Entry &entry = slot.entries[index];
    bool late = false;
    if (entry.held) {
        event(9, ORV_StatusWarning, index, "UDP data: Packet received twice");
        if (index < slot.reportedPackets && !slot.reportsBroken) {
            slot.reportsBroken = true;
            sink_.slotReset(slotNumber(slot));
        }
        slot.byteCount -= entry.length;
        late = true;
        if (length > entry.length) { // the new copy needs room of its own
            entry = Entry{};
            --slot.held;
        }
    }
    if (late) bump(stats_->datagramsDroppedLate);
    if (!entry.held) {
        if (!reserveArena(slot, length)) {
            event(1, ORV_StatusOutOfMemory, 0, kTextCouldNotAllocate);
            bump(stats_->datagramsDroppedCapacity);
            return false;
        }
        entry.offset = slot.arenaUsed;
        entry.held = 1;
        slot.arenaUsed += length;
        ++slot.held;
        slot.highest = std::max<uint32_t>(slot.highest, index + 1u);
    }
    if (length > 0) std::memcpy(slot.arena + entry.offset, payload, length);
    entry.length = length;
    slot.byteCount += length;
    return true;
}

// True when the slot's packets lie in the arena in index order without holes
// and add up to exactly `frameSize`: the arena is then the frame block.
bool FrameReassembler::arenaIsBlock(const Slot &slot, uint32_t frameSize) const {
    uint32_t at = 0;
    const uint32_t end = std::min<uint32_t>(slot.highest, static_cast<uint32_t>(slot.entries.size()));
    for (uint32_t i = 0; i < end; ++i) {
        const Entry &entry = slot.entries[i];
        if (!entry.held || entry.offset != at) return false;
        at += entry.length;
    }
    return at == frameSize && frameSize > 0;
}

void FrameReassembler::assemble(Slot &slot, uint32_t frameSize) {
    if (arenaIsBlock(slot, frameSize)) {
        // Packets that arrived in order need no second copy.
        slot.assembled = true;
        const bool reported = slot.reportedPackets > 0 && !slot.reportsBroken;
        clearEntries(slot);
        if (reported) sink_.frameFromSlot(slotNumber(slot));
        sink_.frame(slot.arena, frameSize);
        return;
    }
    if (!growBuffer(block_, blockSize_, std::max<uint32_t>(frameSize, 1), kUdpFrameBytesMax)) {
        // The packets stay; the frame may still be assembled if a repeated
        // packet brings the byte count back to the size.
        event(1, ORV_StatusOutOfMemory, 0, kTextCouldNotAllocate);
        return;
    }
    slot.assembled = true;
    uint32_t appended = 0;
    bool gap = false;
    const uint32_t end = std::min<uint32_t>(slot.highest, static_cast<uint32_t>(slot.entries.size()));
    for (uint32_t i = 0; i < end && appended < frameSize; ++i) {
        const Entry &entry = slot.entries[i];
        if (!entry.held) {
            event(9, ORV_StatusWarning, static_cast<int32_t>(i),
                  "UDP data: Packet gap even though the total size of the frame is correct");
            gap = true;
            continue;
        }
        if (entry.length > frameSize - appended) {
            appended += entry.length;
            break;
        }
        if (entry.length > 0) std::memcpy(block_ + appended, slot.arena + entry.offset, entry.length);
        appended += entry.length;
    }
    const bool reported = slot.reportedPackets > 0 && !slot.reportsBroken;
    if (reported && (appended != frameSize || gap)) sink_.slotReset(slotNumber(slot));
    clearEntries(slot);
    if (appended != frameSize) {
        event(9, ORV_StatusWarning, static_cast<int32_t>(appended), "UDP data: Frame length mismatch");
        bump(stats_->framesIncomplete);
        return;
    }
    if (gap) {
        // The bytes add up only because some packet lied about its size; the
        // block would have a hole, so it is not handed on.
        bump(stats_->framesIncomplete);
        return;
    }
    if (reported) sink_.frameFromSlot(slotNumber(slot));
    sink_.frame(block_, frameSize);
}

void FrameReassembler::noteFrame(uint16_t frameCounter) {
    if (newest_ >= 0) {
        const uint16_t ahead = static_cast<uint16_t>(frameCounter - static_cast<uint16_t>(newest_));
        const uint16_t behind = static_cast<uint16_t>(static_cast<uint16_t>(newest_) - frameCounter);
        if (ahead == 0) return;
        if (behind < kSequenceWindow) {
            Seen &entry = sequence_[frameCounter % kSequenceWindow];
            if (entry.counter == frameCounter) entry.seen = true;
            return;
        }
        if (ahead <= kSequenceJumpMax) {
            // Every frame passed over enters the window as expected; what
            // leaves it unseen was lost.
            for (uint16_t k = 1; k <= ahead; ++k) {
                const uint16_t c = static_cast<uint16_t>(newest_ + k);
                Seen &entry = sequence_[c % kSequenceWindow];
                if (entry.counter >= 0 && !entry.seen) bump(stats_->framesIncomplete);
                entry = Seen{c, c == frameCounter};
            }
            newest_ = frameCounter;
            return;
        }
        // A jump: the device restarted or the stream was resumed elsewhere.
        forgetSequence();
    }
    sequence_.fill(Seen{});
    newest_ = frameCounter;
    sequence_[frameCounter % kSequenceWindow] = Seen{frameCounter, true};
}

void FrameReassembler::forgetSequence() {
    for (Seen &entry : sequence_)
        if (entry.counter >= 0 && !entry.seen) bump(stats_->framesIncomplete);
    sequence_.fill(Seen{});
    newest_ = -1;
}

void FrameReassembler::finish() {
    for (Slot &slot : slots_) {
        if (slot.counter >= 0 && !slot.assembled && (slot.held > 0 || slot.byteCount > 0)) {
            char text[300];
            std::snprintf(text, sizeof text,
                          "UDP data: Frame %d incomplete: %d packets dropped at the end of the stream",
                          static_cast<int>(static_cast<uint16_t>(slot.counter)), static_cast<int>(slot.held));
            event(9, ORV_StatusInformation, 0, text);
            bump(stats_->framesIncomplete);
        }
        resetReports(slot);
        clearEntries(slot);
        slot.counter = -1;
        slot.byteCount = 0;
        slot.assembled = false;
    }
    forgetSequence();
}

} // namespace orv
