// Flash transfer steps on a fake connection: target routing, the packet split
// with its numbering, CRC and progress, retries, whole-file pieces, and the
// device states followed after a transfer.
#include "eth/flash_transfer.h"

#include "core/events.h"
#include "format/control_protocol.h"

#include <velmarix/checksum.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

using namespace orv;

namespace {

using Progress = std::vector<std::pair<ORV_Status, int>>;
// The progress callback takes no context argument, so the reports have to land in a global. A test
// that runs several transfers must clear it between them, or the comparisons see the earlier
// reports too.
Progress gProgress;
int recordProgress(ORV_Status status, uint8_t percentage) {
    gProgress.emplace_back(status, percentage);
    return 0;
}

// The tests look at the text alone: recordEvent drops the status and leaves the number at 0.
std::vector<std::pair<std::string, int32_t>> gEvents;
void recordEvent(void *, ORV_Status, const char *text) { gEvents.emplace_back(text, 0); }

// Records what a transfer sends and answers from scripts.
class FakeLink final : public FlashLink {
public:
    // The link owns its sink from construction to destruction, so a transfer may log through
    // sink() at any time while the link lives.
    FakeLink() { sink_ = orvCreateInfoEventInst(this, nullptr, recordEvent, nullptr, 10); }
    ~FakeLink() override { orvFreeInfoEventInst(sink_); }

    std::vector<std::vector<uint8_t>> sent; // every transmit, failed ones included
    std::vector<uint32_t> pauses;
    std::deque<ORV_Status> transmitResults; // Ok once empty
    // Scripted apart from transmitResults, so a test can let a packet go out and fail just its
    // acknowledgement.
    std::deque<ORV_Status> ackResults;
    std::deque<uint32_t> states;            // register 465, one per read; the last repeats
    ORV_Status stateReadResult = ORV_StatusOk;
    ORV_Status encodeResult = ORV_StatusOk;
    int locks = 0, unlocks = 0;
    bool locked = false;
    int progressWhileLocked = 0; // reports seen while the channel was reserved
    // Fake milliseconds that move only in pause(), so waits of minutes cost no real time. The
    // start is not zero, so a deadline has to be worked out from now() and not from zero.
    uint32_t clock = 5000;

    void lock() override {
        ++locks;
        locked = true;
    }
    void unlock() override {
        ++unlocks;
        locked = false;
    }
    // Uses the real encoder, so the tests check the bytes that would go on the wire. A scripted
    // failure returns before *message and *length are written.
    ORV_Status encode(const EthRequest &r, uint8_t **message, uint32_t *length) override {
        if (encodeResult != ORV_StatusOk) return encodeResult;
        return ORVtoByteStream_1(r.command, r.subCommand, r.address, r.data, r.dataLength, 0, message, length, 4,
                                 nullptr, 0, 0, r.packetNumber, r.totalSize, r.fileCrc);
    }
    // Copies the bytes before the scripted result is taken, so the record does not depend on how
    // long the caller keeps its buffer, and a retry shows up as one more entry.
    ORV_Status transmit(const uint8_t *message, uint32_t length, uint32_t) override {
        sent.emplace_back(message, message + length);
        return next(transmitResults);
    }
    ORV_Status receiveAck(const uint8_t *, uint32_t) override { return next(ackResults); }
    void pause(uint32_t ms) override {
        pauses.push_back(ms);
        clock += ms;
    }
    bool closing() override { return false; }
    // The script must hold at least one state unless stateReadResult is a failure, because front()
    // on an empty deque is undefined.
    ORV_Status readUpdateState(uint32_t *state) override {
        if (stateReadResult != ORV_StatusOk) return stateReadResult;
        *state = states.front();
        // Keeping the last entry lets a script of one state stand for a device that is stuck in
        // it, as the timeout test needs.
        if (states.size() > 1) states.pop_front();
        return ORV_StatusOk;
    }
    uint32_t now() override { return clock; }
    ORV_InfoEventInst *sink() override { return sink_; }

private:
    // Takes one result per call. An empty script means success, so a test lists results just up to
    // the last failure it wants.
    static ORV_Status next(std::deque<ORV_Status> &q) {
        if (q.empty()) return ORV_StatusOk;
        const ORV_Status s = q.front();
        q.pop_front();
        return s;
    }
    ORV_InfoEventInst *sink_;
};

// Counts the events that begin with the text: rfind with position 0 can match only at the start.
// Callers can therefore leave out the variable end of a message, such as packet numbers.
size_t countEvents(const std::string &text) {
    size_t n = 0;
    for (auto &e : gEvents) n += e.first.rfind(text, 0) == 0;
    return n;
}

uint32_t be32(const std::vector<uint8_t> &m, size_t at) { return orvGetBe32(&m[at]); }

// Repeatable bytes that step by 13 and wrap at 256: 7, 20, 33 and so on, with byte 19 being 254
// and byte 20 being 11.
std::vector<uint8_t> content(size_t n) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 13 + 7);
    return d;
}

// Empties both global records before each test. Blocks inside one test share them and clear them
// by hand where it matters.
class FlashTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        gProgress.clear();
        gEvents.clear();
    }
};

TEST_F(FlashTransfer, TargetsRouteToTheirCommands) {
    struct Case {
        ORV_FlashTarget target;
        ORV_FlashId flashId;
        int update; // command, or -1 rejected target, -2 rejected flash id
        int read;
        int sub;
    };
    // Where both directions exist, the read command is the update command plus 100. Targets 15 and
    // 16 can be updated but not read. Target 2 takes its sub command from the flash id and rejects
    // id 2, while target 5 uses the same command with sub command 2 and accepts id 7.
    const Case cases[] = {
        {0, 0, 11, 111, 0},   {1, 0, 12, 112, 0},  {2, 0, 13, 113, 0},  {2, 1, 13, 113, 1},
        {2, 2, -2, -2, 0},    {3, 0, -1, -1, 0},   {4, 0, 21, 121, 0},  {5, 7, 13, 113, 2},
        {6, 0, 31, 131, 0},   {7, 0, 22, 122, 0},  {8, 0, 41, 141, 0},  {9, 0, 42, 142, 0},
        {10, 0, 43, 143, 0},  {11, 0, 23, 123, 0}, {12, 0, -1, -1, 0},  {13, 0, -1, -1, 0},
        {14, 0, 24, 124, 0},  {15, 0, 25, -1, 0},  {16, 0, 32, -1, 0},  {17, 0, -1, -1, 0},
        {0xFFFFFFFF, 0, -1, -1, 0},
        {1, 5, 12, 112, 0}, // the flash id matters only to the addressed target
    };
    for (const Case &c : cases) {
        for (bool update : {true, false}) {
            const int want = update ? c.update : c.read;
            // Left uninitialised on purpose of the check below: its fields are read only after the
            // result was Ok.
            FlashRoute route;
            const FlashRouteResult r = orvFlashRoute(c.target, c.flashId, update, &route);
            SCOPED_TRACE(testing::Message() << "target " << c.target << " update " << update);
            if (want == -1) {
                EXPECT_EQ(r, FlashRouteResult::TargetNotSupported);
            } else if (want == -2) {
                EXPECT_EQ(r, FlashRouteResult::FlashIdNotSupported);
            } else {
                // An assertion that ends the test, since the route has no values to compare after
                // a rejection.
                ASSERT_EQ(r, FlashRouteResult::Ok);
                EXPECT_EQ(route.command, want);
                EXPECT_EQ(route.subCommand, c.sub);
            }
        }
    }
}

TEST_F(FlashTransfer, PacketsOf768BytesCarryNumberSizeAndFileCrc) {
    FakeLink link;
    auto data = content(2000);
    ORV_FlashUpdateConfig config{ORV_FlashTargetAddressed, 1, 0x12345678, data.data(), 2000};
    ASSERT_EQ(orvFlashSendPackets(link, {13, 1}, config, recordProgress), ORV_StatusOk);

    ASSERT_EQ(link.sent.size(), 3u);
    const uint32_t fileCrc = CRC32ccitt(data.data(), 2000);
    // 2000 bytes split as 768 + 768 + 464, so the last packet is short and is not padded.
    const uint32_t sizes[3] = {768, 768, 464};
    size_t offset = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        const auto &m = link.sent[i];
        // The message is a 64 byte header followed by the payload, so the last one has 64 + 464 =
        // 528 bytes.
        ASSERT_EQ(m.size(), 64 + sizes[i]);
        EXPECT_EQ(m[3], 13);
        EXPECT_EQ(m[4], 1);
        EXPECT_EQ(be32(m, 8), sizes[i]);
        EXPECT_EQ(be32(m, 12), 0x12345678u);
        // Packet numbers start at 1, while the loop index starts at 0.
        EXPECT_EQ(be32(m, 23), i + 1) << "packet number";
        EXPECT_EQ(be32(m, 27), 2000u) << "total size";
        // The CRC covers the whole file, so it is the same in all three packets.
        EXPECT_EQ(be32(m, 31), fileCrc);
        EXPECT_TRUE(std::equal(m.begin() + 64, m.end(), data.begin() + offset));
        offset += sizes[i];
    }
    // Sending fills the first 75 percent, rounded down: 768 * 75 / 2000 gives 28, 1536 * 75 / 2000
    // gives 57. The rest is left to the device states, which orvFlashFollowDevice reports from 75
    // on.
    EXPECT_EQ(gProgress, (Progress{{0, 0}, {0, 28}, {0, 57}, {0, 75}}));
    // A pause follows each acknowledged packet, the last one included.
    EXPECT_EQ(link.pauses, (std::vector<uint32_t>{22, 22, 22}));
    // The channel is reserved once around the whole transfer, not once per packet.
    EXPECT_EQ(link.locks, 1);
    EXPECT_EQ(link.unlocks, 1);
    EXPECT_EQ(countEvents("ORVflashUpdate: Sent"), 3u);
}

TEST_F(FlashTransfer, APacketIsTriedSixTimes) {
    auto data = content(1000);
    ORV_FlashUpdateConfig config{ORV_FlashTargetFirmware, 0, 0, data.data(), 1000};
    {
        // Two lost acknowledgements, then the packet gets through.
        FakeLink link;
        // 1000 bytes make two packets. The first fails twice and passes on the third attempt, the
        // second passes at once: 3 + 1 = 4 transmits.
        link.ackResults = {ORV_StatusDeviceUnreachable, ORV_StatusCrcError};
        ASSERT_EQ(orvFlashSendPackets(link, {12, 0}, config, nullptr), ORV_StatusOk);
        EXPECT_EQ(link.sent.size(), 4u);
        EXPECT_EQ(be32(link.sent[2], 23), 1u) << "the same packet again";
        // A failed attempt is followed by 500 ms, a successful packet by 22 ms.
        EXPECT_EQ(link.pauses, (std::vector<uint32_t>{500, 500, 22, 22}));
        EXPECT_EQ(countEvents("ORVflashUpdate: Erroneous response!"), 2u);
        EXPECT_EQ(countEvents("ORVflashUpdate: Sent"), 0u) << "reported with a callback only";
    }
    {
        // The progress record needs no clearing here, because the block above ran without a
        // callback.
        gEvents.clear();
        FakeLink link;
        link.transmitResults.assign(5, ORV_StatusDeviceUnreachable);
        // The sixth attempt fails with a different status, which shows that the result of the last
        // attempt is returned and not that of the first.
        link.transmitResults.push_back(ORV_StatusNotConnected);
        EXPECT_EQ(orvFlashSendPackets(link, {12, 0}, config, recordProgress), ORV_StatusNotConnected);
        EXPECT_EQ(link.sent.size(), 6u);
        // Five pauses for six attempts: after the last failure nothing is left to wait for.
        EXPECT_EQ(link.pauses, std::vector<uint32_t>(5, 500));
        EXPECT_EQ(countEvents("ORVflashUpdate: Transmitting packet"), 6u);
        EXPECT_EQ(countEvents("ORVflashUpdate: Failed!"), 6u);
        // The failure is reported once, after the retries are used up, and with 0 percent.
        EXPECT_EQ(gProgress, (Progress{{0, 0}, {ORV_StatusNotConnected, 0}}));
        EXPECT_FALSE(link.locked);
    }
    {
        gProgress.clear();
        FakeLink link;
        // A failure before anything is sent must still report to the callback and release the
        // channel.
        link.encodeResult = ORV_StatusOutOfMemory;
        EXPECT_EQ(orvFlashSendPackets(link, {12, 0}, config, recordProgress), ORV_StatusOutOfMemory);
        EXPECT_EQ(gProgress, (Progress{{0, 0}, {ORV_StatusOutOfMemory, 0}}));
        EXPECT_FALSE(link.locked);
    }
}

TEST_F(FlashTransfer, WholeFileGoesInTenthsThenOneAnswer) {
    FakeLink link;
    auto data = content(1000);
    ORV_FlashUpdateConfig config{ORV_FlashTargetGeomModel, 0, 0, data.data(), 1000};
    ASSERT_EQ(orvFlashSendWholeFile(link, {24, 0}, config, recordProgress), ORV_StatusOk);

    // Header and file form one message of 1064 bytes. A tenth is 106 after rounding down, so ten
    // pieces carry 1060 bytes and an eleventh carries the remaining 4.
    ASSERT_EQ(link.sent.size(), 11u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < 11; ++i) {
        // The header appears once, at the start of the first piece, so the pieces are joined
        // before the fields are read.
        EXPECT_EQ(link.sent[i].size(), i < 10 ? 106u : 4u) << i;
        joined.insert(joined.end(), link.sent[i].begin(), link.sent[i].end());
    }
    ASSERT_EQ(joined.size(), 1064u);
    EXPECT_EQ(be32(joined, 8), 1000u);
    // Packet number, total size and file CRC stay 0 here, because the file is not split into
    // numbered packets.
    EXPECT_EQ(be32(joined, 23), 0u);
    EXPECT_EQ(be32(joined, 27), 0u);
    EXPECT_EQ(be32(joined, 31), 0u);
    EXPECT_TRUE(std::equal(joined.begin() + 64, joined.end(), data.begin()));
    // The opening report of 0 plus one for each of the eleven pieces.
    ASSERT_EQ(gProgress.size(), 12u);
    EXPECT_EQ(gProgress[0], (std::pair<ORV_Status, int>{0, 0}));
    // The first 106 of 1064 bytes are worth 7.47 of the 75 percent, rounded down to 7.
    EXPECT_EQ(gProgress[1], (std::pair<ORV_Status, int>{0, 7}));
    EXPECT_EQ(gProgress.back(), (std::pair<ORV_Status, int>{0, 75}));
    EXPECT_EQ(link.pauses, std::vector<uint32_t>(11, 22));
    EXPECT_EQ(countEvents("ORVflashUpdate: File sent"), 1u);
}

TEST_F(FlashTransfer, WholeFileFailures) {
    auto data = content(100);
    ORV_FlashUpdateConfig config{ORV_FlashTargetFirmware, 0, 0, data.data(), 100};
    {
        FakeLink link;
        // The first piece passes and the second fails four times, which ends the transfer after 1
        // + 4 = 5 transmits.
        link.transmitResults = {ORV_StatusOk, ORV_StatusDeviceUnreachable, ORV_StatusDeviceUnreachable,
                                ORV_StatusDeviceUnreachable, ORV_StatusDeviceUnreachable};
        EXPECT_EQ(orvFlashSendWholeFile(link, {12, 0}, config, recordProgress), ORV_StatusDeviceUnreachable);
        EXPECT_EQ(link.sent.size(), 5u);
        // Each failed attempt costs 1000 ms, and 500 ms more come before the next try. The fourth
        // failure has no next try, so the list ends with 1000.
        EXPECT_EQ(link.pauses, (std::vector<uint32_t>{22, 1000, 500, 1000, 500, 1000, 500, 1000}));
        EXPECT_EQ(gProgress.back(), (std::pair<ORV_Status, int>{ORV_StatusDeviceUnreachable, 0}));
        EXPECT_FALSE(link.locked);
    }
    {
        gProgress.clear();
        gEvents.clear();
        FakeLink link;
        // The single answer comes after the whole file. When it is an error, the transfer ends
        // with that status and one event.
        link.ackResults = {ORV_StatusRuntimeError};
        EXPECT_EQ(orvFlashSendWholeFile(link, {12, 0}, config, recordProgress), ORV_StatusRuntimeError);
        EXPECT_EQ(countEvents("ORVflashUpdate: Erroneous response!"), 1u);
        EXPECT_EQ(gProgress.back(), (std::pair<ORV_Status, int>{ORV_StatusRuntimeError, 0}));
        EXPECT_FALSE(link.locked);
    }
}

TEST_F(FlashTransfer, DeviceStatesAfterTheTransfer) {
    struct Case {
        std::deque<uint32_t> states;
        ORV_Status result;
        Progress progress;
        const char *event; // expected among the events
    };
    // States 1 and 14 end the update with success. State 21 keeps the loop going without a report
    // of its own, so {21, 7, 14} gives two reports for three reads. Failures report 0 percent
    // whatever was reached before.
    const Case cases[] = {
        {{8, 9, 10, 1}, ORV_StatusOk, {{0, 85}, {0, 90}, {0, 95}, {0, 100}}, "ORVflashUpdate: Update success"},
        {{21, 7, 14}, ORV_StatusOk, {{0, 80}, {0, 100}}, "ORVflashUpdate: In progress"},
        // A device stepping back does not make the progress go backwards.
        {{9, 7, 1}, ORV_StatusOk, {{0, 90}, {0, 90}, {0, 100}}, "ORVflashUpdate: File ok"},
        {{5}, ORV_StatusCrcError, {{ORV_StatusCrcError, 0}}, "ORVflashUpdate: Packet crc error / file crc error"},
        {{7, 6}, ORV_StatusCrcError, {{0, 80}, {ORV_StatusCrcError, 0}}, "ORVflashUpdate: Packet crc error"},
        {{0}, ORV_StatusRuntimeError, {{ORV_StatusRuntimeError, 0}}, "ORVflashUpdate: Failed. Response: idle"},
        {{8, 12}, ORV_StatusRuntimeError, {{0, 85}, {ORV_StatusRuntimeError, 0}},
         "ORVflashUpdate: Failed. Response: flashing_failed"},
        {{15}, ORV_StatusRuntimeError, {{ORV_StatusRuntimeError, 0}}, "ORVflashUpdate: Failed. Response: wrong_packet_nr"},
        {{255}, ORV_StatusRuntimeError, {{ORV_StatusRuntimeError, 0}},
         "ORVflashUpdate: Failed. Response: protocol_violation"},
        {{22}, ORV_StatusUnknown, {{ORV_StatusUnknown, 0}},
         "ORVflashUpdate: Failed. The device reported an unknown status"},
    };
    for (const Case &c : cases) {
        gProgress.clear();
        gEvents.clear();
        FakeLink link;
        link.states = c.states;
        EXPECT_EQ(orvFlashFollowDevice(link, recordProgress, 75), c.result) << c.event;
        EXPECT_EQ(gProgress, c.progress) << c.event;
        EXPECT_GE(countEvents(c.event), 1u) << c.event;
        // One second is waited per register read, including the read that ends the loop.
        EXPECT_EQ(link.pauses, std::vector<uint32_t>(c.states.size(), 1000)) << c.event;
    }
    // Every failure state has the name the device gives it.
    const std::pair<uint32_t, const char *> names[] = {
        {2, "max_filesize_exceeded"}, {3, "out_of_memory"},   {4, "buffer_overrun"},
        {11, "erasing_failed"},       {13, "verifying_failed"}, {16, "header_version_conflict"},
        {17, "missing_fw_identifier"}, {18, "wrong_fw_identifier"}, {19, "flash_boundary_exceeded"},
        {20, "data_inconsistent"},
    };
    for (auto [state, name] : names) {
        gEvents.clear();
        FakeLink link;
        link.states = {state};
        // The callback is optional: without it the result and the event are still produced.
        EXPECT_EQ(orvFlashFollowDevice(link, nullptr, 75), ORV_StatusRuntimeError) << state;
        EXPECT_EQ(countEvents(std::string("ORVflashUpdate: Failed. Response: ") + name), 1u) << state;
    }
}

TEST_F(FlashTransfer, DeviceTimeoutAndReadFailure) {
    FakeLink link;
    // The one state repeats for ever, so only the deadline can end the loop.
    link.states = {21};
    EXPECT_EQ(orvFlashFollowDevice(link, recordProgress, 75), ORV_StatusTimeOut);
    // Unlike the other failures, a timeout reports the percentage reached, 80 for state 21, and
    // not 0.
    EXPECT_EQ(gProgress, (Progress{{ORV_StatusTimeOut, 80}}));
    EXPECT_EQ(countEvents("ORVflashUpdate: Timeout"), 1u);
    // The register is read once a second up to the deadline, not beyond.
    EXPECT_EQ(countEvents("ORVflashUpdate: In progress"), 300u);

    gProgress.clear();
    // Needs no states, because the failing result returns before the script is touched.
    FakeLink broken;
    broken.stateReadResult = ORV_StatusDeviceUnreachable;
    EXPECT_EQ(orvFlashFollowDevice(broken, recordProgress, 75), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(gProgress, (Progress{{ORV_StatusDeviceUnreachable, 0}}));
}

} // namespace
