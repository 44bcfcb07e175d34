// Reassembly of the UDP frame stream from crafted datagrams.
#include "packets.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace orv;

using namespace reassembly_test;

namespace {

// Feeds hand-made datagrams to a FrameReassembler and checks which frames, events, in-order byte
// reports and counters come out. split() cuts a frame into packets, feed() hands them over in a
// chosen order, and the Recorder keeps what is reported. Frames wait in kUdpSlotCount slots, found
// by their frame counter, until their packets are complete, and another frame may take over the
// slot of an unfinished one. prepare() has to succeed before the first packet is fed. Table tests
// that need untouched state create their own Recorder, statistics and reassembler per case.
class Reassembly : public ::testing::Test {
protected:
    Reassembly() : r(sink, &stats) { EXPECT_TRUE(r.prepare()); }

    // Starts frame `counter` in a slot with the first of its two packets.
    void start(uint16_t counter, uint32_t bytes = 10) {
        // The announced size is twice the payload, so by default the slot holds 10 of 20 bytes and
        // the frame stays open until packet 1 arrives or the slot is taken over.
        ASSERT_TRUE(feed(r, Packet{counter, 0, frameBytes(bytes, counter), 2 * bytes}));
    }
    // Gives -1 when no slot holds the frame. An unused slot reports -1 as its counter too, which
    // no 16-bit frame counter can equal.
    int slotOf(uint16_t counter) const {
        for (int s = 0; s < orv::kUdpSlotCount; ++s)
            if (r.slotCounter(s) == counter) return s;
        return -1;
    }

    Recorder sink;
    EthStreamStats stats;
    orv::FrameReassembler r;
};

TEST_F(Reassembly, PacketOrdersAllGiveTheFrameInIndexOrder) {
    struct Case {
        const char *name;
        uint32_t size;
        uint32_t piece;
        std::vector<int> order;
    };
    // 2500 bytes in pieces of 1000 give packets of 1000, 1000 and 500 bytes; 1000 bytes in pieces
    // of 64 give 16 packets, the last with 40 bytes. An empty frame still takes one packet.
    const Case cases[] = {
        {"in order", 3000, 1000, {0, 1, 2}},
        {"2 0 1", 3000, 1000, {2, 0, 1}},
        {"reversed, short last packet", 2500, 1000, {2, 1, 0}},
        {"single packet", 700, 1000, {0}},
        {"many small packets shuffled", 1000, 64, {15, 3, 0, 7, 1, 9, 2, 14, 4, 5, 6, 8, 10, 11, 12, 13}},
        {"empty frame", 0, 1000, {0}},
    };
    // The same reassembler serves the whole table, so each case needs a counter of its own: a
    // repeated one would look like a late duplicate of a delivered frame.
    uint16_t counter = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink.frames.clear();
        const Bytes frame = frameBytes(c.size, counter);
        const auto packets = split(frame, counter, c.piece);
        ASSERT_EQ(packets.size(), c.order.size());
        for (size_t k = 0; k < c.order.size(); ++k) {
            EXPECT_TRUE(sink.frames.empty()) << "delivered before its last packet";
            feed(r, packets[static_cast<size_t>(c.order[k])]);
        }
        ASSERT_EQ(sink.frames.size(), 1u);
        EXPECT_EQ(sink.frames[0], frame);
        // Every byte was also reported once, in order, before the frame.
        ASSERT_FALSE(sink.reports.empty());
        EXPECT_EQ(sink.reports.back().rfind("from ", 0), 0u);
        EXPECT_EQ(sink.fromSlotBytes, frame);
        sink.reports.clear();
        ++counter;
    }
    EXPECT_EQ(stats.framesIncomplete.load(), 0u);
}

TEST_F(Reassembly, InOrderReportsFollowTheArrivals) {
    const Bytes frame = frameBytes(3000, 8);
    const auto p = split(frame, 8, 1000);
    feed(r, p[2]);
    EXPECT_TRUE(sink.reports.empty()) << "nothing before packet 0";
    feed(r, p[0]);
    const std::string slot = std::to_string(slotOf(8));
    EXPECT_EQ(sink.reports, (std::vector<std::string>{"bytes " + slot + " 0 1000"}));
    // Packet 1 closes the gap, so its own bytes and those of packet 2, which had been waiting, are
    // reported together at offsets 1000 and 2000, followed by the report for the whole frame.
    feed(r, p[1]);
    EXPECT_EQ(sink.reports, (std::vector<std::string>{"bytes " + slot + " 0 1000", "bytes " + slot + " 1000 1000",
                                                      "bytes " + slot + " 2000 1000", "from " + slot}));
}

TEST_F(Reassembly, ReportsEndWhenTheyNoLongerHold) {
    // A reported packet repeated: the reports are withdrawn, the frame still comes.
    const Bytes frame = frameBytes(3000, 7);
    const auto p = split(frame, 7, 1000);
    // The second p[1] ends the reports for this slot: after the reset, neither the bytes of p[2]
    // nor a "from" line appears, and the data comes through the delivered frame alone.
    for (const Packet &q : {p[0], p[1], p[1], p[2]}) feed(r, q);
    const std::string slot = std::to_string(slotOf(7));
    EXPECT_EQ(sink.reports, (std::vector<std::string>{"bytes " + slot + " 0 1000", "bytes " + slot + " 1000 1000",
                                                      "reset " + slot}));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], frame);

    // An incomplete frame whose slot is taken over, and packets dropped for a capacity increase.
    sink.reports.clear();
    // Three unfinished frames fill the slots, including the one that still carried delivered frame
    // 7. Frame 23 then replaces 20, which is 3 counters away against 2 and 1 for the others.
    start(20);
    start(21);
    start(22);
    const std::string first = std::to_string(slotOf(20));
    sink.reports.clear();
    start(23);
    EXPECT_EQ(sink.reports.front(), "reset " + first);
    sink.reports.clear();
    // Index 600 is beyond the initial capacity of 512, so the packets held in the three slots are
    // dropped and each slot gets its own reset.
    feed(r, Packet{23, 600, Bytes(10, 1), 20});
    EXPECT_EQ(std::count_if(sink.reports.begin(), sink.reports.end(),
                            [](const std::string &s) { return s.rfind("reset ", 0) == 0; }),
              3);
}

TEST_F(Reassembly, InterleavedFramesAreBothAssembledInCompletionOrder) {
    const Bytes ten = frameBytes(4000, 10), eleven = frameBytes(3000, 11);
    const auto a = split(ten, 10, 1000), b = split(eleven, 11, 1000);
    // Frame 11 gets its third and last packet while frame 10 still waits for two, so the newer
    // frame is delivered first.
    for (const Packet &p : {a[0], b[0], a[1], b[1], b[2], a[2], a[3]}) feed(r, p);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0], eleven);
    EXPECT_EQ(sink.frames[1], ten);
}

TEST_F(Reassembly, SlotChoiceAndTakeOver) {
    struct Case {
        const char *name;
        std::vector<uint16_t> held; // frames started, in slot order
        uint16_t next;
        int slot;                   // slot the packet goes to; -1: dropped as late
        const char *incomplete;     // take-over report, or null
    };
    // Distance between counters is taken around the 16-bit range, and the farthest held frame
    // loses its slot. For 40 against 10, 30 and 50 the distances are 30, 10 and 10, so slot 0
    // goes; for 0 against 65533, 65534 and 65535 they are 3, 2 and 1. A counter slightly behind
    // the held frames is dropped as late, whereas a larger step back, such as from 5000 to 0, does
    // take a slot.
    const Case cases[] = {
        {"a held frame keeps its slot", {10, 20, 30}, 20, 1, nullptr},
        {"frame 0 takes the farthest, 30", {10, 20, 30}, 0, 2, "UDP data: Frame 30 incomplete: 1 packets (10 bytes) dropped"},
        {"ties go to the lower slot", {10, 20, 30}, 25, 0, "UDP data: Frame 10 incomplete: 1 packets (10 bytes) dropped"},
        {"farthest of 10 30 50", {10, 30, 50}, 40, 0, "UDP data: Frame 10 incomplete: 1 packets (10 bytes) dropped"},
        {"the oldest of three goes", {5, 6, 7}, 8, 0, "UDP data: Frame 5 incomplete: 1 packets (10 bytes) dropped"},
        {"counter wraps: 65533 is the farthest from 0",
         {65533, 65534, 65535}, 0, 0, "UDP data: Frame 65533 incomplete: 1 packets (10 bytes) dropped"},
        {"an unused slot before a far one", {100}, 10, 1, nullptr},
        {"a straggler older than all held frames", {6, 7, 8}, 5, -1, nullptr},
        {"a straggler from before the counter wrapped", {0, 1, 2}, 65534, -1, nullptr},
        {"a device that restarted its counter", {5000, 5001, 5002}, 0, 2,
         "UDP data: Frame 5002 incomplete: 1 packets (10 bytes) dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        EthStreamStats st;
        orv::FrameReassembler fresh(rec, &st);
        ASSERT_TRUE(fresh.prepare());
        for (uint16_t counter : c.held) feed(fresh, Packet{counter, 0, frameBytes(10, counter), 20});
        rec.events.clear();
        std::vector<int32_t> before;
        for (int s = 0; s < orv::kUdpSlotCount; ++s) before.push_back(fresh.slotCounter(s));

        // Index 1, not 0: for held frame 20 it is the missing half and completes it, while for a
        // new counter that gets a slot it opens a frame that stays at 10 of 20 bytes.
        feed(fresh, Packet{c.next, 1, frameBytes(10, c.next), 20});
        if (c.slot < 0) {
            for (int s = 0; s < orv::kUdpSlotCount; ++s) EXPECT_EQ(fresh.slotCounter(s), before[static_cast<size_t>(s)]);
            EXPECT_EQ(st.datagramsDroppedLate.load(), 1u);
            EXPECT_TRUE(rec.events.empty());
            continue;
        }
        EXPECT_EQ(fresh.slotCounter(c.slot), c.next);
        for (int s = 0; s < orv::kUdpSlotCount; ++s) {
            if (s != c.slot) {
                EXPECT_EQ(fresh.slotCounter(s), before[static_cast<size_t>(s)]);
            }
        }
        if (c.incomplete) {
            ASSERT_EQ(rec.events.size(), 1u);
            EXPECT_EQ(rec.events[0].text, c.incomplete);
            EXPECT_EQ(rec.events[0].level, 9);
            EXPECT_EQ(rec.events[0].status, ORV_StatusInformation);
            EXPECT_EQ(st.framesIncomplete.load(), 1u);
            // 10 and not 20: the byte count starts again with the new frame instead of adding to
            // that of the dropped one.
            EXPECT_EQ(fresh.slotByteCount(c.slot), 10u);
        } else {
            EXPECT_TRUE(rec.events.empty());
            EXPECT_EQ(st.framesIncomplete.load(), 0u);
        }
    }
}

TEST_F(Reassembly, PacketReceivedTwiceCountsOnce) {
    const Bytes frame = frameBytes(3000, 7);
    const auto p = split(frame, 7, 1000);
    for (const Packet &q : {p[0], p[1], p[1], p[2]}) feed(r, q);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], frame);
    ASSERT_EQ(sink.count("UDP data: Packet received twice"), 1u);
    const Event *twice = sink.find("UDP data: Packet received twice");
    EXPECT_EQ(twice->number, 1);
    EXPECT_EQ(twice->level, 9);
    EXPECT_EQ(stats.datagramsDroppedLate.load(), 1u);
}

TEST_F(Reassembly, LateDuplicateOfADeliveredFrameIsNeverDeliveredAgain) {
    const Bytes frame = frameBytes(2000, 3);
    const auto p = split(frame, 3, 1000);
    feed(r, p[0]);
    feed(r, p[1]);
    ASSERT_EQ(sink.frames.size(), 1u);
    // The slot keeps its counter after delivery, which is how the repeats below are recognised:
    // they add nothing to the 2000 bytes, and no packet is held that could complete the frame a
    // second time.
    const int slot = slotOf(3);
    for (int k = 0; k < 3; ++k) feed(r, p[1]);
    feed(r, p[0]);
    EXPECT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(r.slotByteCount(slot), 2000u);
    EXPECT_EQ(r.slotPacketsHeld(slot), 0u);
    EXPECT_EQ(sink.count("UDP data: Packet received twice"), 4u);
    EXPECT_EQ(stats.datagramsDroppedLate.load(), 4u);

    // The frame was delivered whole: taking its slot over reports nothing
    // incomplete and counts nothing.
    start(4);
    start(5);
    sink.events.clear();
    // Frames 4 and 5 took the two other slots, so 6 has to replace 3, the farthest at distance 3.
    start(6);
    EXPECT_EQ(slotOf(3), -1);
    EXPECT_EQ(sink.find("UDP data: Frame 3 incomplete"), nullptr);
    EXPECT_EQ(stats.framesIncomplete.load(), 0u);
    EXPECT_EQ(stats.framesDelivered.load(), 0u) << "delivery is the frame thread's to count";
}

TEST_F(Reassembly, BadDatagramsAreDroppedWithTheirEvent) {
    struct Case {
        const char *name;
        Bytes datagram;
        const char *text; // null: accepted
        uint8_t level;
        ORV_Status status;
        int32_t number;
        std::atomic<uint32_t> EthStreamStats::*counter;
    };
    // A header of 32 bytes and a payload of 40 make 72. So 31 bytes is one short of a header, and
    // a byte added or removed gives the 73 and 71 expected below.
    const Packet good{9, 0, frameBytes(40, 9), 40};
    Bytes tooSmall = datagram(good);
    tooSmall.resize(31);
    Bytes version = datagram(Packet{9, 0, frameBytes(40, 9), 40, 0, 2});
    Bytes longer = datagram(good);
    longer.push_back(0);
    Bytes shorter = datagram(good);
    shorter.pop_back();
    Bytes crc = datagram(good);
    // Byte 40 is in the payload, so the header stays readable and just the CRC comparison fails.
    crc[40] ^= 0x01;
    Bytes noCrc = datagram(Packet{9, 0, frameBytes(40, 9), 40, orv::kUdpPacketFlagNoCrc});
    noCrc[12] ^= 0xFF; // a wrong CRC field that must not be looked at
    const Case cases[] = {
        {"31 bytes", tooSmall, "UDP data: Datagram too small", 10, ORV_StatusWarning, 31,
         &EthStreamStats::datagramsDroppedShort},
        {"header version 2", version, "UDP data: Unknown header version", 9, ORV_StatusInvalidVersion, 2,
         &EthStreamStats::datagramsDroppedShort},
        {"a byte more than announced", longer, "UDP data: Did not read expected amount of data", 3, ORV_StatusWarning,
         73, &EthStreamStats::datagramsDroppedShort},
        {"a byte less than announced", shorter, "UDP data: Did not read expected amount of data", 3, ORV_StatusWarning,
         71, &EthStreamStats::datagramsDroppedShort},
        {"CRC mismatch", crc, "UDP data: CRC32 mismatch", 3, ORV_StatusWarning, 0,
         &EthStreamStats::datagramsDroppedCrc},
        {"flags bit 0 skips the CRC", noCrc, nullptr, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        EthStreamStats st;
        orv::FrameReassembler fresh(rec, &st);
        ASSERT_TRUE(fresh.prepare());
        EXPECT_TRUE(feed(fresh, c.datagram));
        EXPECT_EQ(fresh.takeBytesReceived(), c.datagram.size()) << "every received datagram counts";
        EXPECT_EQ(st.datagramsReceived.load(), 1u);
        if (!c.text) {
            EXPECT_TRUE(rec.events.empty());
            ASSERT_EQ(rec.frames.size(), 1u);
            EXPECT_EQ(rec.frames[0], good.payload);
            continue;
        }
        EXPECT_TRUE(rec.frames.empty());
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].text, c.text);
        EXPECT_EQ(rec.events[0].level, c.level);
        EXPECT_EQ(rec.events[0].status, c.status);
        EXPECT_EQ(rec.events[0].number, c.number);
        EXPECT_EQ((st.*c.counter).load(), 1u);
        for (int s = 0; s < orv::kUdpSlotCount; ++s) EXPECT_EQ(fresh.slotCounter(s), -1) << "no slot touched";
    }
}

TEST_F(Reassembly, DatagramFillingTheBufferIsDroppedAndTheBufferDoubles) {
    // With its 32-byte header the datagram has exactly 2048 bytes, the size of the buffer. A full
    // buffer cannot be told from a cut-off datagram, so this one is dropped although it is whole;
    // the same packet passes once the buffer has 4096 bytes.
    const Bytes frame = frameBytes(2048 - 32, 1);
    const Packet whole{1, 0, frame, static_cast<uint32_t>(frame.size())};
    EXPECT_EQ(r.receiveBufferSize(), 2048u);
    feed(r, whole);
    EXPECT_TRUE(sink.frames.empty());
    ASSERT_NE(sink.find("UDP data: Too big a packet. Dropping and reallocating"), nullptr);
    EXPECT_EQ(sink.events[0].level, 8);
    EXPECT_EQ(r.receiveBufferSize(), 4096u);
    EXPECT_EQ(r.takeBytesReceived(), 0u) << "a cut-off datagram is not counted";
    EXPECT_EQ(stats.datagramsDroppedCapacity.load(), 1u);

    feed(r, whole);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], frame);

    // A second datagram of a batch received before the growth does not grow
    // the buffer again.
    Bytes d(2048, 0);
    // The last argument is the buffer size the datagram was received with. 2048 is less than the
    // present 4096, so this full datagram is no reason to double again.
    r.feed(d.data(), 2048, 2048);
    EXPECT_EQ(r.receiveBufferSize(), 4096u);

    // The buffer stops growing where no datagram can fill it.
    for (int k = 0; k < 10; ++k) {
        // The size is read again each round, so the datagram exactly fills the current buffer. Ten
        // doublings from 4096 would reach 4194304, so staying at the maximum proves the limit.
        Bytes big(r.receiveBufferSize(), 0);
        r.feed(big.data(), static_cast<uint32_t>(big.size()), r.receiveBufferSize());
    }
    EXPECT_EQ(r.receiveBufferSize(), orv::kUdpReceiveBufferMax);
    // 65507 bytes is the largest UDP payload over IPv4: 65535 less 20 for the IP header and 8 for
    // the UDP header.
    const Bytes largest = frameBytes(65507 - 32, 2);
    feed(r, Packet{2, 0, largest, static_cast<uint32_t>(largest.size())});
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1], largest);
}

TEST_F(Reassembly, PacketIndexBeyondCapacityDropsHeldPacketsAndDoublesIt) {
    start(1);
    start(2);
    ASSERT_EQ(r.packetCapacity(), 512u);
    feed(r, Packet{2, 512, frameBytes(10, 2), 20});
    EXPECT_EQ(r.packetCapacity(), 1024u);
    EXPECT_EQ(sink.count("UDP data: Too many packets for one frame. Dropping and reallocating"), 1u);
    for (int s = 0; s < orv::kUdpSlotCount; ++s) EXPECT_EQ(r.slotPacketsHeld(s), 0u);
    EXPECT_EQ(r.slotByteCount(slotOf(1)), 10u) << "counters and byte counts stay";

    // The frame that lost its first packet adds up to its size, but with a
    // hole where the packet was: not delivered.
    feed(r, Packet{1, 1, frameBytes(10, 1), 20});
    EXPECT_TRUE(sink.frames.empty());
    const Event *mismatch = sink.find("UDP data: Frame length mismatch");
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->number, 10);
    EXPECT_EQ(stats.framesIncomplete.load(), 1u);

    // A frame of 700 packets now fits.
    const Bytes frame = frameBytes(700 * 3, 9);
    for (const Packet &p : split(frame, 9, 3)) feed(r, p);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], frame);
}

TEST_F(Reassembly, HostileIndicesAndSizesStayBounded) {
    // Repeated largest indices double the capacity up to the 16-bit range, and
    // no further.
    for (int k = 0; k < 20; ++k) feed(r, Packet{1, 65535, {1}, 2});
    EXPECT_EQ(r.packetCapacity(), orv::kUdpPacketCapacityMax);
    EXPECT_EQ(stats.datagramsDroppedCapacity.load(), 7u);
    EXPECT_EQ(r.slotPacketsHeld(slotOf(1)), 1u) << "once every index fits, the packet is kept";

    // A frame that claims 4 GiB: payloads are kept up to the per-slot bound,
    // then refused, and nothing is delivered.
    while (r.receiveBufferSize() < orv::kUdpReceiveBufferMax) feed(r, Bytes(r.receiveBufferSize()));
    sink.events.clear();
    const Bytes piece = frameBytes(65000, 3);
    const uint32_t fits = orv::kUdpFrameBytesMax / 65000;
    // Runs fits + 3 times: the first packets, as many as fits says, stay within the bound, and the
    // last three are refused, each with its own event.
    for (uint32_t i = 0; i <= fits + 2; ++i)
        feed(r, Packet{3, static_cast<uint16_t>(i), piece, 0xFFFFFFFFu, orv::kUdpPacketFlagNoCrc});
    EXPECT_EQ(r.slotPacketsHeld(slotOf(3)), fits);
    EXPECT_EQ(sink.count("UDP data: Could not allocate"), 3u);
    EXPECT_EQ(sink.events.back().level, 1);
    EXPECT_EQ(sink.events.back().status, ORV_StatusOutOfMemory);
    EXPECT_TRUE(sink.frames.empty());

    // A frame size beyond the bound never gets a block, even when the byte
    // count matches it.
    feed(r, Packet{4, 0, Bytes(100), orv::kUdpFrameBytesMax + 100});
    EXPECT_TRUE(sink.frames.empty());
}

TEST_F(Reassembly, SizesThatOnlyAddUpAcrossAGapAreNotDelivered) {
    // Packets 0 and 2 claim a 200-byte frame; packet 1 never came.
    feed(r, Packet{5, 0, frameBytes(100, 5), 200});
    // 100 + 100 makes the announced 200, and unlike in the capacity test both packets are still
    // held, so just the gap in the indices shows that data is missing.
    feed(r, Packet{5, 2, frameBytes(100, 6), 200});
    EXPECT_TRUE(sink.frames.empty());
    const Event *gap = sink.find("UDP data: Packet gap even though the total size of the frame is correct");
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->number, 1);
    EXPECT_EQ(stats.framesIncomplete.load(), 1u);

}

} // namespace
