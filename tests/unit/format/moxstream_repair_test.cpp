// Repair of damaged recordings: every intact record survives a damaged one,
// the header stays a header, and the record walk only counts records that
// decode.
#include "recording_fixture.h"

#include "format/moxstream_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

using namespace orv_test;

namespace {

std::vector<uint8_t> block(int i) {
    ORV_Frame *f =
        makeFrame(static_cast<uint32_t>(i), stampOf(i), {{ORV_ChannelIdDistance, 4, 3, ORV_DataFormatUInt16, {}}});
    std::vector<uint8_t> out = serialize(f);
    ORVfreeFrame(&f);
    return out;
}

// A version 2 file with the given count line holding the records of `frames`
// (each record the result of `record`, by default a well-formed one).
std::vector<uint8_t> fileOf(const std::vector<int> &frames, const std::string &countText,
                            const std::function<void(int, std::vector<uint8_t> &)> &record = {}) {
    std::vector<uint8_t> out;
    appendBytes(out, moxHeader("2", countText));
    for (int i : frames) {
        std::vector<uint8_t> r;
        appendRecord(r, block(i));
        if (record) record(i, r);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

std::string count(size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%012zu", n);
    return text;
}

OrvMoxstreamScan scanOf(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    OrvMoxstreamHeader header;
    OrvMoxstreamScan scan;
    EXPECT_EQ(orvReadMoxstreamHeader(file, header), ORV_StatusOk);
    EXPECT_EQ(orvScanMoxstream(file, header, scan), ORV_StatusOk);
    std::fclose(file);
    return scan;
}

void setLe32(std::vector<uint8_t> &r, size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); }

} // namespace

// One damaged record among ten: the walk skips it, repair keeps the nine
// others (in order, byte for byte) and writes their count.
TEST(MoxstreamRepair, DamagedRecordLosesOnlyItself) {
    struct Case {
        const char *name;
        int damaged;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    const Case cases[] = {
        {"leading length far too large", 1, [](std::vector<uint8_t> &r) { setLe32(r, 0, 0x7fffff00u); }},
        {"leading length one short", 1,
         [](std::vector<uint8_t> &r) { setLe32(r, 0, static_cast<uint32_t>(r.size() - 9)); }},
        {"trailing length wrong", 4, [](std::vector<uint8_t> &r) { setLe32(r, r.size() - 4, 7); }},
        {"block header flipped in the first record", 0, [](std::vector<uint8_t> &r) {
             for (size_t i = 4; i < 8; ++i) r[i] ^= 0xff;
         }},
        {"channel count flipped", 6, [](std::vector<uint8_t> &r) { r[4 + 26] ^= 0xff; }},
        {"zero-length record in place of the frame", 8, [](std::vector<uint8_t> &r) { r.assign(8, 0); }},
        {"record cut short in the middle", 3, [](std::vector<uint8_t> &r) { r.resize(r.size() / 2); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("damaged.moxstream");
        std::vector<int> all, intact;
        for (int i = 0; i < 10; ++i) {
            all.push_back(i);
            if (i != c.damaged) intact.push_back(i);
        }
        writeFile(path, fileOf(all, count(10), [&](int i, std::vector<uint8_t> &r) {
                      if (i == c.damaged) c.damage(r);
                  }));

        const OrvMoxstreamScan scan = scanOf(path);
        EXPECT_EQ(scan.records, 9u);
        EXPECT_EQ(scan.damagedRegions, 1u);
        EXPECT_EQ(scan.trailingBytes, 0u);

        OrvMoxstreamScan repaired;
        ASSERT_EQ(orvRepairMoxstream(path.c_str(), &repaired), ORV_StatusOk);
        EXPECT_EQ(repaired.records, 9u);
        EXPECT_EQ(readFile(path), fileOf(intact, count(9)));
        const OrvMoxstreamScan again = scanOf(path);
        EXPECT_EQ(again.records, 9u);
        EXPECT_EQ(again.damagedRegions, 0u);
    }
}

// Garbage at the end after a damaged record is no record: trimmed as a tail.
TEST(MoxstreamRepair, GarbageAfterLastIntactRecordIsTrimmed) {
    TempDir dir;
    const std::string path = dir.file("tail.moxstream");
    std::vector<uint8_t> bytes = fileOf({0, 1, 2}, count(0));
    std::vector<uint8_t> garbage(300, 0x5a);
    garbage[4] = 0x05; // a preamble with an impossible length before it
    garbage[5] = 0xB1;
    bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    writeFile(path, bytes);
    OrvMoxstreamScan repaired;
    ASSERT_EQ(orvRepairMoxstream(path.c_str(), &repaired), ORV_StatusOk);
    EXPECT_EQ(repaired.trailingBytes, 300u);
    EXPECT_EQ(readFile(path), fileOf({0, 1, 2}, count(3)));
}

// A count line without room for twelve digits is never written over the
// separator: the patch refuses, and repair writes a new, whole header.
TEST(MoxstreamRepair, ShortCountLineKeepsTheHeaderWhole) {
    for (const std::string &countText : {std::string("0"), std::string("00000000000"), std::string("0000000000000"),
                                         std::string("")}) {
        SCOPED_TRACE("count line digits: '" + countText + "'");
        TempDir dir;
        const std::string path = dir.file("short.moxstream");
        const std::vector<uint8_t> original = fileOf({0, 1, 2, 3}, countText);
        writeFile(path, original);
        EXPECT_EQ(orvPatchFrameCount(path.c_str(), 4), ORV_StatusOutOfMemory);
        EXPECT_EQ(readFile(path), original);

        OrvMoxstreamScan repaired;
        ASSERT_EQ(orvRepairMoxstream(path.c_str(), &repaired), ORV_StatusOk);
        EXPECT_EQ(readFile(path), fileOf({0, 1, 2, 3}, count(4)));
    }
}

// A header without a count line gets one.
TEST(MoxstreamRepair, MissingCountLineIsAdded) {
    TempDir dir;
    const std::string path = dir.file("nocount.moxstream");
    std::vector<uint8_t> bytes = fileOf({0, 1}, count(0));
    const std::string line = std::string(orvGrabTotalFrameCountKey) + count(0) + "\n";
    const auto at = std::search(bytes.begin(), bytes.end(), line.begin(), line.end());
    ASSERT_NE(at, bytes.end());
    bytes.erase(at, at + static_cast<long>(line.size()));
    writeFile(path, bytes);
    ASSERT_EQ(orvRepairMoxstream(path.c_str(), nullptr), ORV_StatusOk);
    EXPECT_EQ(readFile(path), fileOf({0, 1}, count(2)));
}

// The public inspection and repair: what a damaged file holds, what repair
// leaves, and an intact file left byte for byte as it was.
TEST(MoxstreamRepair, PublicInspectionAndRepair) {
    TempDir dir;
    const std::string path = dir.file("public.moxstream");
    writeFile(path, fileOf({0, 1, 2, 3, 4}, count(0), [](int i, std::vector<uint8_t> &r) {
                  if (i == 2) setLe32(r, r.size() - 4, 7);
              }));
    ORV_MoxstreamReport report;
    ASSERT_EQ(ORVinspectMoxstreamFile(path.c_str(), &report), ORV_StatusOk);
    EXPECT_EQ(report.version, 2);
    EXPECT_EQ(report.records, 4u);
    EXPECT_EQ(report.damagedRegions, 1u);
    EXPECT_EQ(report.totalFrameCount, 0u);
    EXPECT_TRUE(report.frameCountNotPatched);
    EXPECT_TRUE(report.recordsRead);
    EXPECT_EQ(report.fileSize, readFile(path).size());
    EXPECT_STREQ(report.recorded, "2024-01-02 03:04:05");
    EXPECT_STREQ(report.writtenBy, "VelmarixLib v2.5.0");
    EXPECT_STREQ(report.pon, "700-123-45");
    EXPECT_EQ(report.serialNumber, 4242u);

    ASSERT_EQ(ORVrepairMoxstreamFile(path.c_str(), &report), ORV_StatusOk);
    EXPECT_EQ(report.records, 4u);
    EXPECT_EQ(report.totalFrameCount, 4u);
    EXPECT_EQ(report.damagedRegions, 0u);
    const std::vector<uint8_t> repaired = readFile(path);
    EXPECT_EQ(repaired, fileOf({0, 1, 3, 4}, count(4)));
    ASSERT_EQ(ORVrepairMoxstreamFile(path.c_str(), nullptr), ORV_StatusOk);
    EXPECT_EQ(readFile(path), repaired);

    // Refusals: nothing is changed.
    EXPECT_EQ(ORVinspectMoxstreamFile(nullptr, &report), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVinspectMoxstreamFile(path.c_str(), nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVrepairMoxstreamFile(nullptr, &report), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVinspectMoxstreamFile(dir.file("missing").c_str(), &report), ORV_StatusUnknown);
    const std::string v1 = dir.file("v1.moxstream");
    std::vector<uint8_t> old;
    appendBytes(old, moxHeader("7", count(0)));
    writeFile(v1, old);
    EXPECT_EQ(ORVinspectMoxstreamFile(v1.c_str(), &report), ORV_StatusInvalidVersion);
    EXPECT_EQ(report.version, 7);
    EXPECT_FALSE(report.recordsRead);
    EXPECT_EQ(ORVrepairMoxstreamFile(v1.c_str(), &report), ORV_StatusInvalidVersion);
    EXPECT_EQ(readFile(v1), old);
}

namespace {

// A file in memory behind a FILE that counts the bytes read through it.
struct CountingFile {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    uint64_t bytesRead = 0;
};

FILE *openCounting(CountingFile &c) {
    cookie_io_functions_t io{};
    io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
        auto &f = *static_cast<CountingFile *>(cookie);
        const size_t n = f.pos >= f.bytes.size() ? 0 : std::min<size_t>(size, f.bytes.size() - f.pos);
        std::memcpy(buf, f.bytes.data() + f.pos, n);
        f.pos += n;
        f.bytesRead += n;
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void *cookie, off64_t *offset, int whence) -> int {
        auto &f = *static_cast<CountingFile *>(cookie);
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(f.pos) : int64_t(f.bytes.size());
        if (base + *offset < 0) return -1;
        f.pos = uint64_t(base + *offset);
        *offset = int64_t(f.pos);
        return 0;
    };
    return fopencookie(&c, "rb", io);
}

} // namespace

// Every six bytes a length that fits the file and the block preamble: each
// position looks like a record start. The walk reads each byte a few times,
// not the announced length once per false start, and finds no record.
TEST(MoxstreamScan, FalseRecordStartsCostAFewReadsOfTheFile) {
    constexpr size_t kSize = 256 * 1024;
    CountingFile c;
    appendBytes(c.bytes, moxHeader("2", count(0)));
    const size_t dataStart = c.bytes.size();
    const uint32_t n = kSize / 4;
    while (c.bytes.size() + 6 <= kSize) {
        const size_t at = c.bytes.size();
        c.bytes.resize(at + 6);
        setLe32(c.bytes, at, n);
        c.bytes[at + 4] = 0x05;
        c.bytes[at + 5] = 0xB1;
    }
    FILE *file = openCounting(c);
    ASSERT_NE(file, nullptr);
    OrvMoxstreamHeader header;
    OrvMoxstreamScan scan;
    ASSERT_EQ(orvReadMoxstreamHeader(file, header), ORV_StatusOk);
    c.bytesRead = 0;
    ASSERT_EQ(orvScanMoxstream(file, header, scan), ORV_StatusOk);
    std::fclose(file);
    EXPECT_EQ(scan.records, 0u);
    EXPECT_EQ(scan.trailingBytes, c.bytes.size() - dataStart);
    EXPECT_LT(c.bytesRead, 8 * c.bytes.size()) << "bytes read for a file of " << c.bytes.size();
}

namespace {

// A recording that needs a repaired copy (a damaged record in the middle) or
// only a trim (a cut last record).
std::vector<uint8_t> needsCopy() {
    return fileOf({0, 1, 2}, count(0), [](int i, std::vector<uint8_t> &r) {
        if (i == 1) setLe32(r, r.size() - 4, 7);
    });
}
std::vector<uint8_t> needsTrim() {
    std::vector<uint8_t> bytes = fileOf({0, 1}, count(0));
    bytes.resize(bytes.size() - 5);
    return bytes;
}

struct FileState {
    bool isLink;
    mode_t mode;
    gid_t group;
    std::vector<uint8_t> bytes;
};
FileState stateOf(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return {S_ISLNK(st.st_mode), st.st_mode & 07777, st.st_gid, readFile(path)};
}

std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".repair-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// The repaired copy goes to a temporary file of its own beside the recording:
// never through a link or over an existing file at a guessable name, with the
// original's mode and group; a read-only recording is refused alike whether
// it needs a copy or a trim, with the system's reason.
TEST(MoxstreamRepair, TemporaryFileAndPermissions) {
    struct Case {
        const char *name;
        std::vector<uint8_t> (*make)();
        std::function<void(const TempDir &, const std::string &)> prepare;
        ORV_Status status;
        std::function<void(const TempDir &, const std::string &)> check;
    };
    const std::string victimText = "not a recording";
    const Case cases[] = {
        {"a link at the old fixed name", needsCopy,
         [&](const TempDir &d, const std::string &p) {
             writeFile(d.file("victim.txt"), {victimText.begin(), victimText.end()});
             ASSERT_EQ(symlink(d.file("victim.txt").c_str(), (p + ".repair").c_str()), 0);
         },
         ORV_StatusOk,
         [&](const TempDir &d, const std::string &p) {
             EXPECT_EQ(readFile(d.file("victim.txt")), std::vector<uint8_t>(victimText.begin(), victimText.end()));
             EXPECT_TRUE(stateOf(p + ".repair").isLink);
             EXPECT_FALSE(stateOf(p).isLink);
             EXPECT_EQ(readFile(p), fileOf({0, 2}, count(2)));
         }},
        {"an existing file at the old fixed name", needsCopy,
         [&](const TempDir &, const std::string &p) { writeFile(p + ".repair", {1, 2, 3}); }, ORV_StatusOk,
         [&](const TempDir &, const std::string &p) {
             EXPECT_EQ(readFile(p + ".repair"), (std::vector<uint8_t>{1, 2, 3}));
             EXPECT_EQ(readFile(p), fileOf({0, 2}, count(2)));
         }},
        {"mode and group kept by the copy", needsCopy,
         [&](const TempDir &, const std::string &p) {
             ASSERT_EQ(chmod(p.c_str(), 0640), 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(p.c_str(), static_cast<uid_t>(-1), 4242), 0);
             }
         },
         ORV_StatusOk,
         [&](const TempDir &, const std::string &p) {
             const FileState s = stateOf(p);
             EXPECT_EQ(s.mode, 0640u);
             if (geteuid() == 0) {
                 EXPECT_EQ(s.group, 4242u);
             }
             EXPECT_EQ(s.bytes, fileOf({0, 2}, count(2)));
         }},
        {"a link to the recording stays a link", needsCopy,
         [&](const TempDir &d, const std::string &p) {
             ASSERT_EQ(std::rename(p.c_str(), d.file("real.moxstream").c_str()), 0);
             ASSERT_EQ(symlink(d.file("real.moxstream").c_str(), p.c_str()), 0);
         },
         ORV_StatusOk,
         [&](const TempDir &d, const std::string &p) {
             EXPECT_TRUE(stateOf(p).isLink);
             EXPECT_EQ(readFile(d.file("real.moxstream")), fileOf({0, 2}, count(2)));
         }},
        {"read-only, needing a copy", needsCopy,
         [&](const TempDir &, const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0444), 0); },
         ORV_StatusIllegalOperation,
         [&](const TempDir &, const std::string &p) {
             EXPECT_EQ(stateOf(p).mode, 0444u);
             EXPECT_EQ(readFile(p), needsCopy());
         }},
        {"read-only, needing a trim", needsTrim,
         [&](const TempDir &, const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0444), 0); },
         ORV_StatusIllegalOperation,
         [&](const TempDir &, const std::string &p) {
             EXPECT_EQ(stateOf(p).mode, 0444u);
             EXPECT_EQ(readFile(p), needsTrim());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("b.moxstream");
        writeFile(path, c.make());
        c.prepare(dir, path);
        ORV_MoxstreamReport report{};
        EXPECT_EQ(ORVrepairMoxstreamFile(path.c_str(), &report), c.status);
        if (c.status == ORV_StatusIllegalOperation) {
            EXPECT_EQ(report.systemError, EACCES);
        }
        c.check(dir, path);
        EXPECT_TRUE(leftovers(dir.file("")).empty());
    }
}

// A directory the user cannot write: the copy cannot be made, the recording
// stays as it was, and the reason is the system's.
TEST(MoxstreamRepair, ReadOnlyDirectoryGivesTheSystemsReason) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    TempDir dir;
    const std::string path = dir.file("b.moxstream");
    writeFile(path, needsCopy());
    ASSERT_EQ(chmod(dir.file("").c_str(), 0555), 0);
    ORV_MoxstreamReport report{};
    EXPECT_EQ(ORVrepairMoxstreamFile(path.c_str(), &report), ORV_StatusRuntimeError);
    EXPECT_EQ(report.systemError, EACCES);
    EXPECT_EQ(readFile(path), needsCopy());
    chmod(dir.file("").c_str(), 0755);
}

// A recording without frames: the repair writes its count, and the file then
// reads as closed with 0 frames, not as a recording that was never closed.
TEST(MoxstreamRepair, NoFramesIsWrittenAsACount) {
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "with a cut record" : "empty");
        TempDir dir;
        const std::string path = dir.file("empty.moxstream");
        std::vector<uint8_t> bytes = fileOf({}, count(0));
        if (cut) bytes.insert(bytes.end(), {40, 0, 0, 0, 0x05, 0xB1, 1});
        writeFile(path, bytes);
        ORV_MoxstreamReport report{};
        ASSERT_EQ(ORVrepairMoxstreamFile(path.c_str(), &report), ORV_StatusOk);
        EXPECT_EQ(report.records, 0u);
        EXPECT_TRUE(report.hasTotalFrameCount);
        EXPECT_FALSE(report.frameCountNotPatched);
        EXPECT_EQ(report.totalFrameCount, 0u);
        EXPECT_EQ(report.trailingBytes, 0u);
        const std::vector<uint8_t> repaired = readFile(path);
        ASSERT_EQ(ORVrepairMoxstreamFile(path.c_str(), nullptr), ORV_StatusOk);
        EXPECT_EQ(readFile(path), repaired) << "a second repair finds nothing to do";
    }
}
