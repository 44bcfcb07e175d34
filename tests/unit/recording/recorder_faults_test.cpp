// The recorder when its process meets trouble: a disk that fills up during the
// recording (a file size limit in a child process; the limit's signal is
// ignored, so the write fails as on a full disk) and a recording process
// killed outright. In both cases every record written before the trouble
// stays readable: the full disk leaves a file trimmed to its last complete
// record with its true count, the killed one a file that repair restores.
#include "recording_fixture.h"

#include "format/moxstream_file.h"
#include "recording/recording.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace orv_test;

namespace {

uint8_t *libText() { return reinterpret_cast<uint8_t *>(const_cast<char *>("VelmarixLib v2.5.0")); }

uint64_t fileSize(const std::string &path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Waits for the child, killing it after `limit`; its exit code, or -1.
int waitChild(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool scan(const std::string &path, OrvMoxstreamHeader &header, OrvMoxstreamScan &result) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool ok = orvReadMoxstreamHeader(file, header) == ORV_StatusOk &&
                    orvScanMoxstream(file, header, result) == ORV_StatusOk;
    std::fclose(file);
    return ok;
}

std::vector<uint8_t> recordOf(int i) {
    ORV_Frame *frame = makeRichFrame(static_cast<uint32_t>(i), stampOf(i));
    std::vector<uint8_t> record;
    appendRecord(record, serialize(frame));
    ORVfreeFrame(&frame);
    return record;
}

} // namespace

TEST(RecorderFaults, FullDiskKeepsEveryCompleteRecordWithItsCount) {
    TempDir dir;
    const std::string path = dir.file("full.moxstream");
    const size_t recordLen = recordOf(0).size();
    constexpr int kKept = 3;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child records until the limit stops it; its exit code says
        // which of the expected events it saw (bit 0: write failure, bit 1:
        // trimmed).
        ::alarm(60);
        ::signal(SIGXFSZ, SIG_IGN);
        EventLog log;
        ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
        ORV_GrabInst *grab = nullptr;
        if (OGRBinit(&config, libText(), nullptr, &grab, log.sink()) != ORV_StatusOk) ::_exit(10);
        const rlim_t limit = fileSize(path) + kKept * recordLen + recordLen / 2;
        const rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(11);
        for (int i = 0; i < 10; ++i) {
            ORV_Frame *frame = makeRichFrame(static_cast<uint32_t>(i), stampOf(i));
            OGRBgrab(grab, frame);
            ORVfreeFrame(&frame);
        }
        const bool failed = log.waitFor("Grabbing: RunFunction failed to write moxstream file");
        if (OGRBclose(&grab) != ORV_StatusOk) ::_exit(12);
        const bool trimmed = log.count("Grabbing: file trimmed to its last complete frame after a write failure") == 1;
        ::_exit((failed ? 0 : 1) | (trimmed ? 0 : 2));
    }
    EXPECT_EQ(waitChild(pid, std::chrono::seconds(70)), 0);

    OrvMoxstreamHeader header;
    OrvMoxstreamScan result;
    ASSERT_TRUE(scan(path, header, result));
    EXPECT_EQ(header.totalFrameCount, static_cast<uint64_t>(kKept));
    EXPECT_EQ(result.records, static_cast<uint64_t>(kKept));
    EXPECT_EQ(result.trailingBytes, 0u);
    std::vector<uint8_t> expected;
    for (int i = 0; i < kKept; ++i) {
        const std::vector<uint8_t> record = recordOf(i);
        expected.insert(expected.end(), record.begin(), record.end());
    }
    const std::vector<uint8_t> file = readFile(path);
    ASSERT_EQ(file.size(), header.dataStart + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + static_cast<long>(header.dataStart)));
}

TEST(RecorderFaults, KilledRecorderLeavesRecordsThatRepairKeeps) {
    TempDir dir;
    const std::string path = dir.file("killed.moxstream");
    const size_t recordLen = recordOf(0).size();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60); // records until killed
        EventLog log;
        ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
        ORV_GrabInst *grab = nullptr;
        if (OGRBinit(&config, libText(), nullptr, &grab, log.sink()) != ORV_StatusOk) ::_exit(10);
        for (int i = 0;; ++i) {
            ORV_Frame *frame = makeRichFrame(static_cast<uint32_t>(i), stampOf(i));
            OGRBgrab(grab, frame);
            ORVfreeFrame(&frame);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fileSize(path) < 40 * recordLen && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recorder ended on its own";

    OrvMoxstreamHeader header;
    OrvMoxstreamScan before;
    ASSERT_TRUE(scan(path, header, before));
    EXPECT_TRUE(header.frameCountNotPatched);
    EXPECT_GE(before.records, 30u);
    EXPECT_EQ(before.damagedRegions, 0u);

    OrvMoxstreamScan repaired;
    ASSERT_EQ(orvRepairMoxstream(path.c_str(), &repaired), ORV_StatusOk);
    OrvMoxstreamScan after;
    ASSERT_TRUE(scan(path, header, after));
    EXPECT_EQ(header.totalFrameCount, before.records);
    EXPECT_EQ(after.records, before.records);
    EXPECT_EQ(after.trailingBytes, 0u);
    // The records are the frames in the order they were grabbed (the ring
    // may have dropped some under load, never reordered or damaged one).
    const std::vector<uint8_t> file = readFile(path);
    size_t at = header.dataStart;
    int32_t previous = -1;
    for (uint64_t k = 0; k < after.records; ++k) {
        ASSERT_LE(at + 8, file.size());
        const uint32_t length = orv::le32(&file[at]);
        ASSERT_LE(at + 8 + length, file.size());
        ORV_Frame *frame = nullptr;
        std::vector<uint8_t> block(file.begin() + static_cast<long>(at + 4),
                                   file.begin() + static_cast<long>(at + 4 + length));
        uint32_t blockLen = length;
        ASSERT_EQ(ORVdeserializeFrame(&frame, block.data(), &blockLen), ORV_StatusOk) << "record " << k;
        EXPECT_GT(static_cast<int32_t>(frame->frameCounter), previous);
        previous = static_cast<int32_t>(frame->frameCounter);
        EXPECT_EQ(recordOf(previous), std::vector<uint8_t>(file.begin() + static_cast<long>(at),
                                                           file.begin() + static_cast<long>(at + 8 + length)));
        ORVfreeFrame(&frame);
        at += 8 + length;
    }
    EXPECT_EQ(at, file.size());
}
