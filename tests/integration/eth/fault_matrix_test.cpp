// The frame stream under network faults, with exact accounting: the simulated
// camera counts every datagram it dropped, repeated, held back or damaged and
// every frame that left it complete; the library's loss counters must equal
// those counts, every complete frame must reach the callback exactly once,
// and every delivered frame must equal the frame the camera rendered for its
// counter and time stamp.
//
// Each case streams faulty frames, then clean ones: the clean tail pushes the
// last faulty frames out of the reassembly slots and out of the window that
// counts frames of which no datagram arrived, so that every frame is settled
// (delivered or counted incomplete) while the handle is still open.
#include "eth_fixture.h"
#include "test_frames.h"

#include "eth/frame_reassembler.h"

#include <velmarix/decode.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

using namespace ethtest;

namespace {

constexpr uint64_t kFaultyFrames = 60;
constexpr uint64_t kCleanFrames = 70; // more than the 64-frame loss window and the 3 slots

// What a frame carries: header fields and every channel with its data.
std::string summary(const ORV_Frame *frame) { return orv_test::frameSummary(frame, true); }

struct Got {
    uint32_t counter, timeStamp;
    uint8_t sequence;
    std::string summary;
};

struct Delivered {
    std::mutex mutex;
    std::vector<Got> frames;
};
Delivered *gDelivered = nullptr;

void onFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    std::lock_guard lock(gDelivered->mutex);
    gDelivered->frames.push_back({frame->frameCounter, frame->timeStamp, frame->sequenceCounter, summary(frame)});
}

struct Case {
    const char *name;
    friend void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }
    double drop = 0, duplicate = 0, reorder = 0, corrupt = 0, oversize = 0, undersize = 0;
    uint16_t oversizeBytes = 100; // 1572-byte datagrams: still below the first receive buffer
    uint32_t seed = 7;
};

const Case kCases[] = {
    {.name = "Loss", .drop = 0.005},
    {.name = "Duplication", .duplicate = 0.05},
    {.name = "Reordering", .reorder = 0.05},
    {.name = "Corruption", .corrupt = 0.005},
    {.name = "Oversize", .oversize = 0.005},
    {.name = "Undersize", .undersize = 0.005},
    // Extra bytes beyond the receive buffer's first size: the first such
    // datagram is dropped as too big for the buffer, which then grows.
    {.name = "OversizeBeyondTheBuffer", .oversize = 0.005, .oversizeBytes = 700},
    {.name = "AllTogether",
     .drop = 0.003,
     .duplicate = 0.02,
     .reorder = 0.02,
     .corrupt = 0.003,
     .oversize = 0.002,
     .undersize = 0.002,
     .seed = 11},
};

unsigned long long ull(const std::atomic<uint64_t> &v) { return v.load(); }

class FaultMatrix : public ::testing::TestWithParam<Case> {
protected:
    FaultMatrix() {
        gDelivered = &delivered;
        events().clear();
    }
    ~FaultMatrix() override { gDelivered = nullptr; }
    Delivered delivered;
};

// The loss counters are read and reset: this keeps their sums.
class LibCounters {
public:
    explicit LibCounters(ORV_WrapperInst *handle) : handle_(handle) {}
    uint64_t operator()(ORV_LibParam param) {
        float value = -1;
        EXPECT_EQ(ORVgetLibParam(handle_, param, &value), ORV_StatusOk) << param;
        if (value > 0) sums_[param] += static_cast<uint64_t>(value);
        return sums_[param];
    }

private:
    ORV_WrapperInst *handle_;
    std::map<ORV_LibParam, uint64_t> sums_;
};

TEST_P(FaultMatrix, EveryCompleteFrameOnceAndEveryCounterExact) {
    const Case &k = GetParam();
    const uint16_t dataPort = freeUdpPort();
    velmarix::sim::EthCameraOptions options;
    options.tcpControl.reset();
    options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    options.width = 176;
    options.height = 132; // 65 datagrams a frame
    options.frameRate = 50; // slow enough for sanitizer builds to keep up
    options.firstFrameCounter = 65500; // the counter wraps on the way
    options.seed = k.seed;
    velmarix::sim::EthCamera cam(options);
    auto &faults = cam.faults();
    faults.streamPaused = true; // nothing may be sent before the library listens
    faults.dropRate = k.drop;
    faults.duplicateRate = k.duplicate;
    faults.reorderRate = k.reorder;
    faults.corruptRate = k.corrupt;
    faults.oversizeRate = k.oversize;
    faults.undersizeRate = k.undersize;
    faults.oversizeBytes = k.oversizeBytes;
    std::string error;
    ASSERT_TRUE(cam.start(&error)) << error;

    Target target;
    target.udpControl(cam.udpControlPort()).data(dataPort);
    target.config.frameArrivedEx = onFrame;
    target.config.verbosity = 3;
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk) << events().dump();
    ASSERT_TRUE(waitFor([&] { return opened.inst().udpDataSocket.load() != orv::kSocketNone; }));

    const auto &sent = cam.counters();
    LibCounters lib(opened.handle);
    faults.streamPaused = false;
    ASSERT_TRUE(waitFor([&] { return sent.framesSent >= kFaultyFrames; }, std::chrono::seconds(30)));
    faults.dropRate = 0;
    faults.duplicateRate = 0;
    faults.reorderRate = 0;
    faults.corruptRate = 0;
    faults.oversizeRate = 0;
    faults.undersizeRate = 0;
    ASSERT_TRUE(waitFor([&] { return sent.framesSent >= kFaultyFrames + kCleanFrames; }, std::chrono::seconds(30)));
    faults.streamPaused = true;
    // The frame on its way still goes out whole; then nothing more is sent.
    uint64_t frames = sent.framesSent;
    ASSERT_TRUE(waitFor([&] {
        const uint64_t now = sent.framesSent;
        if (now != frames) {
            frames = now;
            return false;
        }
        return lib(ORV_LibParamDatagramsReceived) == sent.datagramsSent.load();
    })) << lib(ORV_LibParamDatagramsReceived) << " of " << sent.datagramsSent;
    ASSERT_TRUE(waitFor([&] {
        return lib(ORV_LibParamFramesDelivered) + lib(ORV_LibParamFramesIncomplete) == sent.framesSent.load();
    })) << lib(ORV_LibParamFramesDelivered) << " + " << lib(ORV_LibParamFramesIncomplete) << " of "
        << sent.framesSent << "\n"
        << events().dump();

    // The case injected what it names, and complete frames remain.
    const uint64_t damaged = sent.datagramsCorrupted + sent.datagramsOversize + sent.datagramsUndersize;
    EXPECT_EQ(sent.datagramsDropped > 0, k.drop > 0);
    EXPECT_EQ(sent.datagramsDuplicated > 0, k.duplicate > 0);
    EXPECT_EQ(sent.datagramsReordered > 0, k.reorder > 0);
    EXPECT_EQ(sent.datagramsCorrupted > 0, k.corrupt > 0);
    EXPECT_EQ(sent.datagramsOversize > 0, k.oversize > 0);
    EXPECT_EQ(sent.datagramsUndersize > 0, k.undersize > 0);
    EXPECT_GE(sent.framesComplete.load(), kCleanFrames + 10);
    if (k.drop > 0 || damaged > 0) {
        EXPECT_LT(sent.framesComplete.load(), sent.framesSent.load());
    }

    std::printf("%s: %llu frames sent, %llu complete; datagrams %llu sent, %llu dropped, %llu duplicated, %llu "
                "reordered, %llu corrupted, %llu oversize, %llu undersize\n",
                k.name, ull(sent.framesSent), ull(sent.framesComplete), ull(sent.datagramsSent),
                ull(sent.datagramsDropped), ull(sent.datagramsDuplicated), ull(sent.datagramsReordered),
                ull(sent.datagramsCorrupted), ull(sent.datagramsOversize), ull(sent.datagramsUndersize));

    // The library counted exactly what was injected.
    EXPECT_EQ(lib(ORV_LibParamDatagramsReceived), sent.datagramsSent.load());
    EXPECT_EQ(lib(ORV_LibParamDatagramsDroppedCrc), sent.datagramsCorrupted.load());
    // A repeated packet comes right after its first copy: the frame is still
    // held, so the copy is a late datagram, never a second frame.
    EXPECT_EQ(lib(ORV_LibParamDatagramsDroppedLate), sent.datagramsDuplicated.load());
    const uint64_t wrongSize = sent.datagramsOversize + sent.datagramsUndersize;
    if (k.oversizeBytes + 1472u >= orv::kUdpReceiveBufferInitial && sent.datagramsOversize > 0) {
        // Datagrams that fill the receive buffer are dropped as too big (and
        // the buffer grows); the others as of the wrong size.
        EXPECT_GE(lib(ORV_LibParamDatagramsDroppedCapacity), 1u);
        EXPECT_EQ(lib(ORV_LibParamDatagramsDroppedShort) + lib(ORV_LibParamDatagramsDroppedCapacity), wrongSize);
    } else {
        EXPECT_EQ(lib(ORV_LibParamDatagramsDroppedShort), wrongSize);
        EXPECT_EQ(lib(ORV_LibParamDatagramsDroppedCapacity), 0u);
    }
    EXPECT_EQ(lib(ORV_LibParamFramesDelivered), sent.framesComplete.load());
    EXPECT_EQ(lib(ORV_LibParamFramesIncomplete), sent.framesSent - sent.framesComplete);
    EXPECT_EQ(lib(ORV_LibParamFramesDecodeFailed), 0u);

    // Every complete frame reached the callback once, and each is the frame
    // the camera rendered.
    std::lock_guard lock(delivered.mutex);
    EXPECT_EQ(delivered.frames.size(), sent.framesComplete.load());
    std::set<uint32_t> counters;
    for (const Got &got : delivered.frames) {
        EXPECT_TRUE(counters.insert(got.counter).second) << "frame " << got.counter << " delivered twice";
        std::vector<uint8_t> block =
            cam.frameBlockAt(0, static_cast<uint16_t>(got.counter), got.timeStamp, got.sequence);
        ORV_Frame *expected = nullptr;
        ASSERT_EQ(ORVparseFrame(nullptr, block.data(), static_cast<uint32_t>(block.size()), &expected),
                  ORV_StatusOk);
        EXPECT_TRUE(summary(expected) == got.summary) << "frame " << got.counter << " differs from the one sent";
        ORVfreeFrame(&expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &c) { return std::string(c.param.name); });

} // namespace
