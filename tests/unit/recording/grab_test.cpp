// The recorder: header lines, record framing, the frame-count patch, the ring
// (records split across its end, frames that do not fit) and its refusals.
#include "recording_fixture.h"

#include "format/moxstream_file.h"
#include "recording/recording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace orv_test;

namespace {

// Records frames into temporary files and compares the bytes on disk with records built here from
// the same frames. The usual path is init, which writes the text header and starts a grabbing
// thread, then grab, which puts a record into a ring that the thread empties into the file, then
// close, which drains the ring and leaves the final frame count in the header. Because the thread
// works on its own, the tests wait with a time limit for it to run or for the file to grow before
// they rely on either. The header is split at line feeds and the search ends after ten lines,
// since the binary records behind it may contain that byte too.
std::vector<std::string> headerLines(const std::vector<uint8_t> &file, size_t *headerLen) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < file.size() && lines.size() < 10; ++i) {
        if (file[i] != '\n') continue;
        lines.emplace_back(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(i));
        start = i + 1;
    }
    *headerLen = start;
    return lines;
}

// The structure keeps the pointer to the product number, so the caller's array has to outlive it.
// The serial number lies above 2147483647 on purpose: printed as a signed 32-bit value it would
// come out negative.
ORV_DeviceInfo deviceInfo(char *pon) {
    ORV_DeviceInfo info{};
    info.deviceType = 0x2E;
    info.productOrderNumber = pon;
    info.serialNumber = 4000000000u;
    info.firmwareVersionMajor = 1;
    info.firmwareVersionMinor = 2;
    info.firmwareVersionPatch = 3;
    return info;
}

// The cast only fits the parameter type; the text is a string literal and must not be written to.
uint8_t *libText() { return reinterpret_cast<uint8_t *>(const_cast<char *>("VelmarixLib v2.5.0")); }

// Waits until the file has reached the size (the grabbing thread has written).
bool waitForSize(const std::string &path, size_t size) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code error;
        // On failure file_size returns the largest possible value, which would pass the
        // comparison, so the error code has to be checked as well. It is read after the call
        // because && evaluates its left side first.
        if (std::filesystem::file_size(path, error) >= size && !error) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits (bounded) until the grabbing thread runs.
bool waitUntilRunning(ORV_GrabInst *grab) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!orv::recorderIsRunning(grab)) {
        // The limit turns a thread that never starts into a failed assertion instead of a test
        // that hangs.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(Grab, RecordingWritesHeaderRecordsAndPatchedCountOfSameLength) {
    TempDir dir;
    const std::string path = dir.file("rec.moxstream");
    EventLog log;
    char pon[] = "700-123-45";
    ORV_DeviceInfo info = deviceInfo(pon);
    ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
    ORV_GrabInst *grab = nullptr;
    ASSERT_EQ(OGRBinit(&config, libText(), &info, &grab, log.sink()), ORV_StatusOk);
    ASSERT_NE(grab, nullptr);
    // No frame has been handed over yet, so the file size is the length of the header alone. It is
    // compared later to show that patching the count moved nothing.
    const size_t headerBefore = readFile(path).size();

    ASSERT_TRUE(waitUntilRunning(grab));

    std::vector<uint8_t> records;
    for (int i = 0; i < 42; ++i) {
        ORV_Frame *frame = makeRichFrame(static_cast<uint32_t>(i), stampOf(i));
        EXPECT_EQ(OGRBgrab(grab, frame), ORV_StatusOk);
        appendRecord(records, serialize(frame)); // the frame stays the caller's
        // The frame is freed while its record may still be waiting in the ring, so the recorder
        // must hold its own copy of the data by the time OGRBgrab returns.
        ORVfreeFrame(&frame);
    }
    ASSERT_EQ(OGRBclose(&grab), ORV_StatusOk);
    EXPECT_EQ(grab, nullptr);

    const std::vector<uint8_t> file = readFile(path);
    size_t headerLen = 0;
    const std::vector<std::string> lines = headerLines(file, &headerLen);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(headerLen, headerBefore);
    // Only the length is checked, as the text differs from run to run.
    EXPECT_EQ(lines[0].size(), 19u); // local date and time
    EXPECT_EQ(lines[1], "File format: v2");
    EXPECT_EQ(lines[2], "Grabbed with VelmarixLib v2.5.0");
    EXPECT_EQ(lines[3], "Original filename: " + path);
    EXPECT_EQ(lines[4], "PON: 700-123-45");
    EXPECT_EQ(lines[5], "Serial number: 4000000000");
    EXPECT_EQ(lines[6], "Device type: 0x2e");
    EXPECT_EQ(lines[7], "Firmware: v1.2.3");
    // The device type 0x2E is printed in lower-case hex.
    EXPECT_EQ(lines[8], "Total frame count: 000000000042");
    EXPECT_EQ(lines[9], std::string(94, '-'));
    // The count is padded to twelve digits, so 0 and 42 take the same space and it can be
    // overwritten in place without shifting the records.
    ASSERT_EQ(file.size(), headerLen + records.size());
    EXPECT_TRUE(std::equal(records.begin(), records.end(), file.begin() + static_cast<long>(headerLen)));

    // Stopping writes every accepted frame before it says so.
    EXPECT_GE(log.indexOf("Grabbing: Grabbing started"), 0);
    EXPECT_LT(log.indexOf("Grabbing: Grabbing started"), log.indexOf("Stopping grabbing"));
    EXPECT_LT(log.indexOf("Stopping grabbing"), log.indexOf("Grabbing stopped"));
}

TEST(Grab, RecordSplitAcrossRingEndReachesFileUnchanged) {
    TempDir dir;
    const std::string path = dir.file("wrap.moxstream");
    EventLog log;
    ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
    ORV_GrabInst *grab = nullptr;

    ORV_Frame *probe = makeRichFrame(0, 0);
    // The 8 bytes stand for the framing that a record has in addition to the serialized frame.
    const size_t recordLen = serialize(probe).size() + 8;
    ORVfreeFrame(&probe);
    // Room for 2.5 records: every third record wraps around the end.
    ASSERT_EQ(orv::recorderInitWithRingSize(&config, libText(), nullptr, &grab, log.sink(), recordLen * 5 / 2), ORV_StatusOk);
    const size_t headerLen = readFile(path).size();
    ASSERT_TRUE(waitUntilRunning(grab));

    std::vector<uint8_t> records;
    // Nine records go through a ring that holds two and a half, so its space is reused several
    // times and a wrong position after a wrap would show in later records.
    for (int i = 0; i < 9; ++i) {
        ORV_Frame *frame = makeRichFrame(static_cast<uint32_t>(i), stampOf(i));
        EXPECT_EQ(OGRBgrab(grab, frame), ORV_StatusOk);
        appendRecord(records, serialize(frame));
        ORVfreeFrame(&frame);
        // Let the grabbing thread empty the ring so that the next one fits.
        ASSERT_TRUE(waitForSize(path, headerLen + records.size())) << "frame " << i;
    }
    ASSERT_EQ(OGRBclose(&grab), ORV_StatusOk);
    const std::vector<uint8_t> file = readFile(path);
    ASSERT_EQ(file.size(), headerLen + records.size());
    EXPECT_TRUE(std::equal(records.begin(), records.end(), file.begin() + static_cast<long>(headerLen)));
    EXPECT_EQ(log.count("Grabbing: buffer full"), 0u);
    EXPECT_NE(std::string(file.begin(), file.end()).find("Total frame count: 000000000009\n"), std::string::npos);
}

TEST(Grab, FrameLargerThanFreeRingIsDroppedAndNotCounted) {
    TempDir dir;
    const std::string path = dir.file("full.moxstream");
    EventLog log;
    ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
    ORV_GrabInst *grab = nullptr;
    ASSERT_EQ(orv::recorderInitWithRingSize(&config, libText(), nullptr, &grab, log.sink(), 4096), ORV_StatusOk);
    ASSERT_TRUE(waitUntilRunning(grab));

    // A frame that cannot fit even into the empty ring, so the drop does not depend on how fast
    // the thread writes.
    ORV_Frame *big = makeRichFrame(1, 1, 40, 20); // far more than 4096 bytes
    ORV_Frame *small = makeRichFrame(2, 2);
    // A dropped frame is reported through the log only; the status stays OK, so a caller cannot
    // tell from it that the frame is lost.
    EXPECT_EQ(OGRBgrab(grab, big), ORV_StatusOk);
    EXPECT_EQ(log.count("Grabbing: buffer full, dropping a frame"), 1u);
    EXPECT_EQ(OGRBgrab(grab, small), ORV_StatusOk);
    // Read right after the call, without waiting for the file, so the counter has to rise when a
    // frame is accepted and not when it is written.
    EXPECT_EQ(orv::recorderFrameCount(grab), 1u);
    std::vector<uint8_t> expected;
    appendRecord(expected, serialize(small));
    ORVfreeFrame(&big);
    ORVfreeFrame(&small);
    ASSERT_EQ(OGRBclose(&grab), ORV_StatusOk);

    const std::vector<uint8_t> file = readFile(path);
    // Guards the next line, where stepping back from the end by the record size would otherwise
    // leave the file's range. The tail is compared because the header length is not needed here.
    ASSERT_GE(file.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.end() - static_cast<long>(expected.size())));
    EXPECT_NE(std::string(file.begin(), file.end()).find("Total frame count: 000000000001\n"), std::string::npos);
}

TEST(Grab, RefusalsAndArgumentErrors) {
    TempDir dir;
    const std::string path = dir.file("one.moxstream");
    EventLog log;
    ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
    ORV_GrabInst *grab = nullptr;

    // A non-null start value shows that the call really clears the field; the pointer is not
    // dereferenced. Afterwards the structure serves as the configuration without a filename.
    ORV_GrabbingConfig empty{reinterpret_cast<char *>(0x1)};
    EXPECT_EQ(ORVinitGrabbingConfig(&empty), ORV_StatusOk);
    EXPECT_EQ(empty.filename, nullptr);
    EXPECT_EQ(ORVinitGrabbingConfig(nullptr), ORV_StatusInvalidParameter);

    EXPECT_EQ(OGRBinit(nullptr, libText(), nullptr, &grab, log.sink()), ORV_StatusInvalidParameter);
    EXPECT_EQ(log.count("ORGBinit: Parameter instPtr or config missing"), 1u);
    EXPECT_EQ(OGRBinit(&empty, libText(), nullptr, &grab, log.sink()), ORV_StatusInvalidParameter);
    EXPECT_EQ(log.count("ORGBinit: Parameter filename missing"), 1u);
    ORV_GrabbingConfig nowhere{const_cast<char *>("/nonexistent-dir/x.moxstream")};
    EXPECT_EQ(OGRBinit(&nowhere, libText(), nullptr, &grab, log.sink()), ORV_StatusInvalidParameter);
    EXPECT_EQ(log.count("ORVstartGrabbing: Not able to open file"), 1u);
    // The text names the file and the system's reason.
    EXPECT_EQ(log.count("ORVstartGrabbing: Not able to open file /nonexistent-dir/x.moxstream: No such file or directory"),
              1u);
    // None of the three refused starts may leave an instance behind, which also gives the next
    // call the empty slot it needs.
    EXPECT_EQ(grab, nullptr);

    // Nothing recording: stopping is fine.
    EXPECT_EQ(OGRBclose(&grab), ORV_StatusOk);
    EXPECT_EQ(OGRBclose(nullptr), ORV_StatusInvalidParameter);

    // A second start on a recording slot is refused; the first goes on.
    ASSERT_EQ(OGRBinit(&config, libText(), nullptr, &grab, log.sink()), ORV_StatusOk);
    // Kept to show that the refused start neither clears nor replaces the slot. If it did, the
    // running recorder could no longer be reached to close it.
    ORV_GrabInst *first = grab;
    ORV_GrabbingConfig other{const_cast<char *>(dir.file("two.moxstream").c_str())};
    EXPECT_EQ(OGRBinit(&other, libText(), nullptr, &grab, log.sink()), ORV_StatusIllegalOperation);
    EXPECT_EQ(log.count("ORVstartGrabbing: Grabbing is already in progress"), 1u);
    EXPECT_EQ(grab, first);
    ASSERT_TRUE(waitUntilRunning(grab));
    ORV_Frame *frame = makeRichFrame(1, 1);
    EXPECT_EQ(OGRBgrab(grab, frame), ORV_StatusOk);
    EXPECT_EQ(OGRBgrab(nullptr, frame), ORV_StatusInvalidParameter);
    ORVfreeFrame(&frame);
    ASSERT_EQ(OGRBclose(&grab), ORV_StatusOk);
    const std::vector<uint8_t> file = readFile(path);
    EXPECT_NE(std::string(file.begin(), file.end()).find("Total frame count: 000000000001"), std::string::npos);
}

TEST(Grab, HeaderWithoutDeviceInformationHasEmptyProductNumber) {
    TempDir dir;
    const std::string path = dir.file("zero.moxstream");
    ORV_GrabbingConfig config{const_cast<char *>(path.c_str())};
    ORV_GrabInst *grab = nullptr;
    // Unlike a null pointer, this is a structure with all fields zero, so its product number is a
    // null string and has to be printed as nothing after "PON: ".
    ORV_DeviceInfo zero{};
    ASSERT_EQ(OGRBinit(&config, libText(), &zero, &grab, nullptr), ORV_StatusOk);
    // Closed at once, without waiting for the thread to run: the header must be complete even
    // then. The init call above also passes no log sink, so starting and stopping must work
    // without one.
    ASSERT_EQ(OGRBclose(&grab), ORV_StatusOk);
    const std::vector<uint8_t> file = readFile(path);
    const std::string text(file.begin(), file.end());
    // One search across five lines also fixes their order and shows that nothing stands between
    // them.
    EXPECT_NE(text.find("\nPON: \nSerial number: 0\nDevice type: 0x0\nFirmware: v0.0.0\nTotal frame count: 000000000000\n"),
              std::string::npos);
}
