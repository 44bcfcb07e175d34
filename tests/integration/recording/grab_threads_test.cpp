// The recorder under concurrent use: a frame thread that keeps calling
// OGRBgrab with the pointer it read from the slot while the client stops the
// recording (the fan-out reads the slot without a lock).
#include "recording_fixture.h"

#include "format/moxstream_file.h"
#include "recording/recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orv_test;

TEST(GrabThreads, StopWhileFramesArriveNeverTouchesAFreedRecording) {
    TempDir dir;
    EventLog log;
    for (int round = 0; round < 5; ++round) {
        const std::string path = dir.file("race" + std::to_string(round) + ".moxstream");
        ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
        std::atomic<ORV_GrabInst *> slot{nullptr};
        ORV_GrabInst *grab = nullptr;
        ASSERT_EQ(OGRBinit(&config, nullptr, nullptr, &grab, log.sink()), ORV_StatusOk);
        slot.store(grab);

        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread frames([&] {
            ORV_Frame *frame = makeRichFrame(1, 1);
            ORV_GrabInst *stale = nullptr;
            while (!stop.load()) {
                if (ORV_GrabInst *current = slot.load()) stale = current;
                // After the stop this is a pointer to a recording that is gone.
                if (stale) OGRBgrab(stale, frame);
                calls.fetch_add(1);
            }
            ORVfreeFrame(&frame);
        });
        while (calls.load() < 200) std::this_thread::yield();
        ORV_GrabInst *taken = slot.exchange(nullptr);
        ASSERT_EQ(OGRBclose(&taken), ORV_StatusOk);
        const int after = calls.load();
        while (calls.load() < after + 200) std::this_thread::yield();
        stop.store(true);
        frames.join();

        // Whatever was accepted is in the file, completely framed.
        FILE *file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        OrvMoxstreamHeader header;
        ASSERT_EQ(orvReadMoxstreamHeader(file, header), ORV_StatusOk);
        OrvMoxstreamScan scan;
        ASSERT_EQ(orvScanMoxstream(file, header, scan), ORV_StatusOk);
        std::fclose(file);
        EXPECT_EQ(scan.trailingBytes, 0u);
        EXPECT_EQ(scan.records, header.totalFrameCount);
    }
}
