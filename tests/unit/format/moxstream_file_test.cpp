// The moxstream file as data: header lines with their keys, the record walk,
// and the repair of recordings that were cut off.
#include "recording_fixture.h"

#include "format/moxstream_file.h"

#include <gtest/gtest.h>

using namespace orv_test;

// All lines go into one header, so order matters: the malformed firmware and serial lines come
// after the good ones and must leave their values alone.
TEST(MoxstreamFile, HeaderLinesSetTheirFieldsAndIgnoreTheRest) {
    OrvMoxstreamHeader h;
    const char *lines[] = {
        "2024-01-02 03:04:05", "File format: v2", "Grabbed with something", "Original filename: PON: 999",
        "PON:   700-123-45 trailing words", "Serial number: -1", "Device type: 0x2E", "Firmware: v3.14.15",
        "Total frame count: 000000000042", "Firmware: vgarbage", "Serial number: x", "\x01\x02 binary noise",
    };
    for (const char *line : lines) orvParseHeaderLine(line, h);
    EXPECT_EQ(h.version, 2);
    EXPECT_TRUE(h.hasPon);
    // The blanks after the key are skipped and the value ends at the next blank. The "PON:" inside
    // the original filename line does not count, as a key must start its line.
    EXPECT_EQ(h.pon, "700-123-45");
    EXPECT_EQ(h.serialNumber, 0xFFFFFFFFu); // older writers printed large numbers as negative
    EXPECT_EQ(h.deviceType, 0x2e);
    EXPECT_EQ(h.firmwareMajor, 3u);
    EXPECT_EQ(h.firmwareMinor, 14u);
    EXPECT_EQ(h.firmwarePatch, 15u);
    EXPECT_EQ(h.totalFrameCount, 42u);
    EXPECT_FALSE(h.frameCountNotPatched);

    OrvMoxstreamHeader longPon;
    orvParseHeaderLine("PON: " + std::string(10000, 'x'), longPon);
    // A value that is too long is cut to the limit, not dropped.
    EXPECT_EQ(longPon.pon.size(), orvMaxPonLength);
}

TEST(MoxstreamFile, CutRecordingIsCountedAndRepairedToItsCompleteRecords) {
    TempDir dir;
    const std::string path = dir.file("cut.moxstream");
    // Twelve zeros are the count of a recording that was never closed, which the header reports as
    // frameCountNotPatched.
    std::vector<uint8_t> bytes = moxFile(7, "000000000000");
    const size_t fullSize = bytes.size();
    // The division relies on seven records of equal size and on moxHeader() being as long as the
    // header in this file.
    const size_t recordLen = (fullSize - moxHeader().size()) / 7;
    bytes.resize(fullSize - recordLen / 2); // the process died inside the last record
    writeFile(path, bytes);

    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    OrvMoxstreamHeader header;
    ASSERT_EQ(orvReadMoxstreamHeader(file, header), ORV_StatusOk);
    EXPECT_TRUE(header.frameCountNotPatched);
    // The records start right behind the header.
    EXPECT_EQ(header.dataStart, moxHeader().size());
    OrvMoxstreamScan scan;
    ASSERT_EQ(orvScanMoxstream(file, header, scan), ORV_StatusOk);
    std::fclose(file);
    EXPECT_EQ(scan.records, 6u);
    // For an odd length such as 101, 50 bytes were cut and 51 remain, hence the subtraction
    // instead of recordLen / 2.
    EXPECT_EQ(scan.trailingBytes, recordLen - recordLen / 2);
    // Six records 40000 microseconds apart span five gaps, 200000 in all.
    EXPECT_EQ(scan.spanMicroseconds, 5u * 40000u);

    OrvMoxstreamScan repaired;
    ASSERT_EQ(orvRepairMoxstream(path.c_str(), &repaired), ORV_StatusOk);
    const std::vector<uint8_t> after = readFile(path);
    const std::vector<uint8_t> expected = moxFile(6);
    EXPECT_EQ(after, expected); // count patched in place, cut record gone
}

TEST(MoxstreamFile, HeaderWithoutSeparatorOrWithEndlessLineIsRejected) {
    TempDir dir;
    const std::string path = dir.file("bad.moxstream");
    // The line is ten characters over the limit and a proper separator follows it, so only its
    // length can cause the rejection.
    std::string endless(orvMaxHeaderLine + 10, 'a');
    endless.append("\n").append(orvGrabSeparator).append("\n");
    for (const std::string &content : {std::string("File format: v2\nno separator\n"), endless}) {
        writeFile(path, std::vector<uint8_t>(content.begin(), content.end()));
        FILE *file = std::fopen(path.c_str(), "rb");
        OrvMoxstreamHeader header;
        EXPECT_EQ(orvReadMoxstreamHeader(file, header), ORV_StatusInvalidParameter);
        std::fclose(file);
    }
}
