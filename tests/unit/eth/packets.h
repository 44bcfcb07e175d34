// Building the datagrams of the UDP frame stream for tests, and a sink that
// records what the reassembler reports.
#pragma once

#include "eth/frame_reassembler.h"

#include <velmarix/checksum.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace reassembly_test {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint16_t counter = 0;
    uint16_t index = 0;
    Bytes payload;
    uint32_t frameSize = 0;
    uint8_t flags = 0;
    uint16_t version = 1;
};

inline void putBe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t *p, uint32_t v) {
    putBe16(p, static_cast<uint16_t>(v >> 16));
    putBe16(p + 2, static_cast<uint16_t>(v));
}

// One datagram with a correct CRC over the whole datagram (CRC field zero).
inline Bytes datagram(const Packet &p) {
    Bytes d(32 + p.payload.size(), 0);
    putBe16(&d[0], p.version);
    putBe16(&d[2], p.counter);
    putBe16(&d[4], p.index);
    putBe16(&d[6], static_cast<uint16_t>(p.payload.size()));
    putBe32(&d[8], p.frameSize);
    d[19] = p.flags;
    std::copy(p.payload.begin(), p.payload.end(), d.begin() + 32);
    putBe32(&d[12], CRC32ccitt(d.data(), static_cast<int>(d.size())));
    return d;
}

// A frame block whose bytes tell their position and frame apart.
inline Bytes frameBytes(uint32_t size, uint16_t counter) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + counter * 13 + (i >> 8));
    return b;
}

// The packets of a frame with payloads of at most `piece` bytes, in index order.
inline std::vector<Packet> split(const Bytes &frame, uint16_t counter, uint32_t piece) {
    std::vector<Packet> packets;
    uint16_t index = 0;
    for (size_t at = 0; at < frame.size() || (frame.empty() && index == 0); at += piece) {
        const size_t n = std::min<size_t>(piece, frame.size() - at);
        packets.push_back({counter, index++, Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n)),
                           static_cast<uint32_t>(frame.size())});
        if (frame.empty()) break;
    }
    return packets;
}

struct Event {
    uint8_t level;
    ORV_Status status;
    int32_t number;
    std::string text;
};

class Recorder : public orv::FrameReassembler::Sink {
public:
    void event(uint8_t level, ORV_Status status, int32_t number, const char *text) override {
        events.push_back({level, status, number, text});
    }
    void frame(uint8_t *block, uint32_t length) override { frames.emplace_back(block, block + length); }
    // The in-order reports, as "bytes <slot> <offset> <length>", "reset <slot>" and "from <slot>".
    void slotBytes(int slot, uint32_t, uint32_t offset, const uint8_t *bytes, uint32_t length) override {
        reports.push_back("bytes " + std::to_string(slot) + " " + std::to_string(offset) + " " + std::to_string(length));
        reported[slot].insert(reported[slot].end(), bytes, bytes + length);
    }
    void slotReset(int slot) override {
        reports.push_back("reset " + std::to_string(slot));
        reported[slot].clear();
    }
    void frameFromSlot(int slot) override {
        reports.push_back("from " + std::to_string(slot));
        fromSlotBytes = std::move(reported[slot]);
        reported[slot].clear();
    }

    size_t count(const std::string &text) const {
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event &e) { return e.text == text; }));
    }
    const Event *find(const std::string &prefix) const {
        for (const Event &e : events)
            if (e.text.rfind(prefix, 0) == 0) return &e;
        return nullptr;
    }

    std::vector<Event> events;
    std::vector<Bytes> frames;
    std::vector<std::string> reports;
    Bytes reported[orv::kUdpSlotCount];
    Bytes fromSlotBytes; // what the slot had reported when its frame came
};

// Hands a datagram over as the frame thread would: received into a buffer of
// the reassembler's current size (cut off when longer).
inline bool feed(orv::FrameReassembler &r, Bytes d) {
    const uint32_t size = r.receiveBufferSize();
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(d.size()), size);
    d.resize(std::max<size_t>(d.size(), 1));
    return r.feed(d.data(), length, size);
}
inline bool feed(orv::FrameReassembler &r, const Packet &p) { return feed(r, datagram(p)); }

} // namespace reassembly_test
