// Loss accounting of the UDP frame stream: every frame the device sent ends
// up either delivered or counted as incomplete, also frames of which no
// datagram arrived and frames left unfinished when the stream stops; a
// frame delivered whole is never reported incomplete, however often its
// packets are repeated.
#include "packets.h"

#include <gtest/gtest.h>

using namespace orv;

using namespace reassembly_test;

namespace {

struct Stream {
    Recorder sink;
    EthStreamStats stats;
    orv::FrameReassembler r{sink, &stats};
    Stream() { EXPECT_TRUE(r.prepare()); }
    size_t incompleteEvents() const {
        size_t n = 0;
        for (const Event &e : sink.events)
            if (e.text.find("incomplete") != std::string::npos) ++n;
        return n;
    }
};

// What happens to frame c (sent as two packets) on the way.
enum class Fate { Whole, Lost, FirstOnly, Duplicated, Reordered };

// Sends frames first..first+count-1 (counters wrap) with their fates, then
// stops the stream unless told not to.
void send(Stream &run, uint16_t first, int count, Fate (*fate)(int), bool stop = true) {
    std::vector<Packet> held; // the second packet of a reordered frame, sent after the next frame
    for (int k = 0; k < count; ++k) {
        const uint16_t c = static_cast<uint16_t>(first + k);
        const auto p = split(frameBytes(1000, c), c, 500);
        switch (fate(k)) {
        case Fate::Whole:
            feed(run.r, p[0]);
            feed(run.r, p[1]);
            break;
        case Fate::Lost: break;
        case Fate::FirstOnly: feed(run.r, p[0]); break;
        case Fate::Duplicated:
            for (const Packet &q : {p[0], p[1], p[1], p[0], p[1]}) feed(run.r, q);
            break;
        case Fate::Reordered:
            feed(run.r, p[0]);
            held.push_back(p[1]);
            continue;
        }
        for (const Packet &q : held) feed(run.r, q);
        held.clear();
    }
    for (const Packet &q : held) feed(run.r, q);
    if (stop) run.r.finish();
}

} // namespace

TEST(LossAccounting, EverySentFrameIsDeliveredOrCountedOnce) {
    struct Case {
        const char *name;
        uint16_t first;
        int count;
        Fate (*fate)(int);
        uint32_t incomplete;
    };
    const Case cases[] = {
        {"all whole", 100, 50, [](int) { return Fate::Whole; }, 0},
        {"every 10th lost whole, every 10th cut", 0, 100,
         [](int k) { return k % 10 == 3 ? Fate::Lost : k % 10 == 7 ? Fate::FirstOnly : Fate::Whole; }, 20},
        {"the last three unfinished at the stop", 0, 40, [](int k) { return k >= 37 ? Fate::FirstOnly : Fate::Whole; },
         3},
        {"a run of 200 lost frames", 0, 400, [](int k) { return k >= 100 && k < 300 ? Fate::Lost : Fate::Whole; }, 200},
        {"duplicated and reordered packets", 0, 60,
         [](int k) { return k % 3 == 0 ? Fate::Duplicated : k % 3 == 1 ? Fate::Reordered : Fate::Whole; }, 0},
        {"across the counter wrap", 65500, 80,
         [](int k) { return k % 9 == 4 ? Fate::Lost : k % 9 == 5 ? Fate::FirstOnly : Fate::Whole; }, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        send(run, c.first, c.count, c.fate);
        EXPECT_EQ(run.stats.framesIncomplete.load(), c.incomplete);
        EXPECT_EQ(run.sink.frames.size() + run.stats.framesIncomplete.load(), static_cast<size_t>(c.count));
    }
}

TEST(LossAccounting, DuplicatesOfDeliveredFramesAreNotReportedIncomplete) {
    Stream run;
    send(run, 0, 30, [](int) { return Fate::Duplicated; });
    EXPECT_EQ(run.sink.frames.size(), 30u);
    EXPECT_EQ(run.incompleteEvents(), 0u);
    EXPECT_EQ(run.stats.framesIncomplete.load(), 0u);
    EXPECT_EQ(run.stats.datagramsDroppedLate.load(), 90u);
}

TEST(LossAccounting, RestartedDeviceIsNoLoss) {
    // A counter that jumps far (the device restarted) leaves no gap to count.
    Stream run;
    send(run, 5000, 10, [](int) { return Fate::Whole; }, false);
    send(run, 12, 10, [](int) { return Fate::Whole; });
    EXPECT_EQ(run.sink.frames.size(), 20u);
    EXPECT_EQ(run.stats.framesIncomplete.load(), 0u);
}
