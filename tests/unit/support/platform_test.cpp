// Platform layer: file edge cases, line readers, the sleep plan, primitives
// and serial ports.
#include "support/platform.h"
#include "support/platform_internal.h"
#include "support/serial_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

using namespace orv;

namespace {

// A temporary file with the given bytes, opened for reading; removed at the end.
class TempFile {
public:
    // Writes the bytes through a plain descriptor, then opens the file again through ORVfopen, so
    // each test starts at position 0 with a handle from the layer it tests. The checks are EXPECT
    // because gtest's ASSERT macros return from the function, which a constructor does not allow.
    explicit TempFile(const std::string &bytes) {
        // mkstemp replaces the X characters in place, so the name has to be a writable array and
        // is copied to path_ only afterwards.
        char name[] = "/tmp/velmarix_platform_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        if (!bytes.empty()) {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
        EXPECT_EQ(ORVfopen(path_.c_str(), "rb", &file_), ORV_StatusOk);
    }
    ~TempFile() {
        if (file_) ORVfclose(file_);
        ::unlink(path_.c_str());
    }
    // The handle stays owned by this object, which closes it in the destructor. A test that closed
    // it as well would close it twice.
    File get() const { return file_; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    File file_ = nullptr;
};

TEST(PlatformFile, SeekZeroFromCurrentIsNoOpAndLeavesPositionUntouched) {
    TempFile f("0123456789");
    uint64_t position = 0;
    ASSERT_EQ(ORVfseek(f.get(), 4, ORV_SeekOriginBegin, &position), ORV_StatusOk);
    EXPECT_EQ(position, 4u);
    // An arbitrary mark: it must survive, because a zero seek from the current position returns Ok
    // without reporting where the file stands.
    uint64_t untouched = 777;
    EXPECT_EQ(ORVfseek(f.get(), 0, ORV_SeekOriginCurrent, &untouched), ORV_StatusOk);
    EXPECT_EQ(untouched, 777u);
    // Three back from the end of ten bytes is 7. The next seek goes two further back to 5 and
    // shows that the position argument may be null.
    ASSERT_EQ(ORVfseek(f.get(), -3, ORV_SeekOriginEnd, &position), ORV_StatusOk);
    EXPECT_EQ(position, 7u);
    ASSERT_EQ(ORVfseek(f.get(), -2, ORV_SeekOriginCurrent, nullptr), ORV_StatusOk);
    ASSERT_EQ(ORVftell(f.get(), &position), ORV_StatusOk);
    EXPECT_EQ(position, 5u);
    // A target before the start of the file is a runtime error, whereas a null file is reported as
    // an invalid parameter.
    EXPECT_EQ(ORVfseek(f.get(), -100, ORV_SeekOriginBegin, &position), ORV_StatusRuntimeError);
    EXPECT_EQ(ORVfseek(nullptr, 0, ORV_SeekOriginBegin, &position), ORV_StatusInvalidParameter);
}

TEST(PlatformFile, ShortReadIsOutOfMemoryWithTheCount) {
    TempFile f("abcd");
    char buffer[10] = {};
    uint32_t read = 99;
    // Ten bytes are asked for and four exist. The status is not Ok, yet the four bytes are
    // delivered and counted, so a caller reading up to the end of a file has to look at the count
    // too.
    EXPECT_EQ(ORVfread(f.get(), buffer, 10, &read), ORV_StatusOutOfMemory);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(ORVfLargeRead(nullptr, buffer, 1, &read), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVfread(f.get(), nullptr, 1, &read), ORV_StatusInvalidParameter);
}

TEST(PlatformFile, WriteRulesAndOpenFailure) {
    TempFile f("");
    File out = nullptr;
    // Opens the temporary file a second time, for writing, while f still holds it for reading. The
    // destructor of f removes it in the end.
    ASSERT_EQ(ORVfLargeOpen(f.path().c_str(), "wb", &out), ORV_StatusOk);
    uint32_t written = 0;
    // A length of zero is refused instead of being treated as a write that trivially succeeds.
    EXPECT_EQ(ORVfwrite(out, "xyz", 0, &written), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVfLargeWrite(out, "xyz", 3, &written), ORV_StatusOk);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(ORVfflush(out), ORV_StatusOk);
    uint64_t position = 0;
    EXPECT_EQ(ORVfLargeTell(out, &position), ORV_StatusOk);
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(ORVfLargeClose(out), ORV_StatusOk);

    // A non-null start value shows that a failed open sets the handle to null, so the caller is
    // not left with a stale one.
    File missing = reinterpret_cast<File>(1);
    EXPECT_EQ(ORVfopen("/nonexistent-dir/x", "rb", &missing), ORV_StatusUnknown);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(ORVfopen(nullptr, "rb", &missing), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVfclose(nullptr), ORV_StatusInvalidParameter);
}

TEST(PlatformFile, LargeReadLineSplitsLinesAndDropsCarriageReturns) {
    TempFile f("ab\r\ncd");
    char *line = nullptr;
    // Each successful call returns a newly allocated line, which the caller has to free before
    // reusing the pointer.
    ASSERT_EQ(ORVfLargeReadLine(f.get(), &line), ORV_StatusOk);
    EXPECT_STREQ(line, "ab");
    std::free(line);
    ASSERT_EQ(ORVfLargeReadLine(f.get(), &line), ORV_StatusOk); // last line without a newline
    EXPECT_STREQ(line, "cd");
    std::free(line);
    // The end of the file is reported as OutOfMemory with a null line. A reading loop has to treat
    // this status as the normal end.
    EXPECT_EQ(ORVfLargeReadLine(f.get(), &line), ORV_StatusOutOfMemory);
    EXPECT_EQ(line, nullptr);
}

TEST(PlatformFile, LargeReadLineOnEmptyFileAndLongLines) {
    TempFile empty("");
    char *line = reinterpret_cast<char *>(1);
    EXPECT_EQ(ORVfLargeReadLine(empty.get(), &line), ORV_StatusOutOfMemory);
    EXPECT_EQ(line, nullptr);

    // Longer than the first buffer and than one growth step; a lone newline
    // gives an empty line.
    const std::string longLine(1000, 'x');
    TempFile f(longLine + "\n\nz");
    ASSERT_EQ(ORVfLargeReadLine(f.get(), &line), ORV_StatusOk);
    EXPECT_EQ(std::string(line), longLine);
    std::free(line);
    // The lone newline is a line of its own, with status Ok and an empty string, which keeps it
    // distinct from the end of the file, where the pointer is null.
    ASSERT_EQ(ORVfLargeReadLine(f.get(), &line), ORV_StatusOk);
    EXPECT_STREQ(line, "");
    std::free(line);
    EXPECT_EQ(ORVfLargeReadLine(nullptr, &line), ORV_StatusInvalidParameter);
}

TEST(PlatformFile, ReadLineStripsLineEndsAndBoundsTheLength) {
    TempFile f("first\r\nsecond line\n");
    char buffer[32];
    ASSERT_EQ(ORVfreadLine(f.get(), buffer, sizeof buffer), ORV_StatusOk);
    EXPECT_STREQ(buffer, "first");
    char small[5];
    // Five bytes hold four characters and the terminator. The rest of the line is not skipped: the
    // next call continues with "nd line".
    ASSERT_EQ(ORVfreadLine(f.get(), small, sizeof small), ORV_StatusOk);
    EXPECT_STREQ(small, "seco"); // at most size - 1 characters
    ASSERT_EQ(ORVfreadLine(f.get(), buffer, sizeof buffer), ORV_StatusOk);
    EXPECT_STREQ(buffer, "nd line");
    // This reader reports the end of the file as RuntimeError, while ORVfLargeReadLine uses
    // OutOfMemory, so the two cannot share one end check.
    EXPECT_EQ(ORVfreadLine(f.get(), buffer, sizeof buffer), ORV_StatusRuntimeError); // end of file
    EXPECT_EQ(ORVfreadLine(nullptr, buffer, sizeof buffer), ORV_StatusInvalidParameter);
}

// Checks the plan of a long sleep without sleeping: whole seconds are taken off while more than
// 100 seconds remain, and the rest follows as one step.
TEST(Platform, MsleepGoesInSecondStepsAbove100Seconds) {
    struct Case {
        uint32_t ms;
        size_t seconds;
        uint64_t remainderUs;
    };
    // For 250000 ms, 150 steps of one second leave 100000 ms, which is 100000000 us. Exactly
    // 100000 ms needs no second steps, while 100001 ms takes one and leaves 99001 ms.
    for (const Case c : {Case{250000, 150, 100000000}, Case{100000, 0, 100000000}, Case{100001, 1, 99001000},
                         Case{5, 0, 5000}, Case{0, 0, 0}}) {
        std::vector<uint64_t> steps;
        // The function passed in replaces the real sleep and only notes the microseconds. It
        // captures nothing and gets the vector through the context pointer.
        orv::msleepWith(
            c.ms, [](uint64_t us, void *ctx) { static_cast<std::vector<uint64_t> *>(ctx)->push_back(us); }, &steps);
        // The extra step is the remainder. It is issued even when it is zero, so a sleep of 0 ms
        // still makes one call.
        ASSERT_EQ(steps.size(), c.seconds + 1) << c.ms;
        for (size_t i = 0; i < c.seconds; ++i) EXPECT_EQ(steps[i], 1000000u) << c.ms;
        EXPECT_EQ(steps.back(), c.remainderUs) << c.ms;
    }
}

TEST(Platform, ClocksAdvance) {
    const uint32_t before = ORVgetTickCount();
    ORVmsleep(3);
    EXPECT_GE(static_cast<uint32_t>(ORVgetTickCount() - before), 3u);
    uint64_t seconds = 0;
    // One above the largest valid value, so the check below fails unless the call writes the
    // microseconds.
    uint32_t micro = 1000000;
    EXPECT_EQ(ORVgetTime(&seconds, &micro), ORV_StatusOk);
    EXPECT_GT(seconds, 1600000000u);
    EXPECT_LT(micro, 1000000u);
    // Both outputs are optional.
    EXPECT_EQ(ORVgetTime(nullptr, nullptr), ORV_StatusOk);
}

TEST(Platform, PrimitivesAndNullObjects) {
    Mutex mutex = nullptr;
    ASSERT_EQ(ORVinitMutex(&mutex), ORV_StatusOk);
    // Locking, unlocking and waiting return a plain 0 on success, while creating and closing
    // return an ORV_Status.
    EXPECT_EQ(ORVlockMutex(mutex), 0);
    EXPECT_EQ(ORVunlockMutex(mutex), 0);
    EXPECT_EQ(ORVcloseMutex(mutex), ORV_StatusOk);

    Semaphore semaphore = nullptr;
    // The semaphore starts at zero, so the wait below cannot pass before the thread has posted.
    ASSERT_EQ(ORVinitSemaphore(&semaphore, 0, 0), ORV_StatusOk);
    // The thread posts; the wait returns only after it did.
    Thread thread = nullptr;
    ASSERT_EQ(ORVcreateThread(
                  &thread, nullptr,
                  [](void *arg) -> void * {
                      ORVpostSemaphore(static_cast<Semaphore>(arg));
                      return nullptr;
                  },
                  semaphore),
              ORV_StatusOk);
    EXPECT_EQ(ORVwaitSemaphore(semaphore), 0);
    // The join comes before the semaphore is closed, because the thread may still be inside the
    // post when the wait returns.
    EXPECT_EQ(ORVjoinThread(thread), ORV_StatusOk);
    EXPECT_EQ(ORVcloseSemaphore(semaphore), ORV_StatusOk);

    // Closing or joining a null object counts as success, so cleanup code needs no check.
    // ORVfclose and ORVserialClose differ: they refuse null.
    EXPECT_EQ(ORVcloseMutex(nullptr), ORV_StatusOk);
    EXPECT_EQ(ORVjoinThread(nullptr), ORV_StatusOk);
    EXPECT_EQ(ORVcloseSemaphore(nullptr), ORV_StatusOk);
}

// Serial ports on a pseudo-terminal: the test holds the master side.
class SerialPort : public ::testing::Test {
protected:
    // openpty returns both ends already open and writes the path of the slave side into name. The
    // tests open that path through the serial layer, and bytes written to the master arrive there
    // as if a device had sent them.
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
    }
    // Runs after a failed assertion as well. A test that closes the port or a descriptor itself
    // must reset the member to null or -1, or it is closed a second time here.
    void TearDown() override {
        if (port_) {
            EXPECT_EQ(ORVserialClose(port_), ORV_StatusOk);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    int master_ = -1, slave_ = -1;
    std::string path_;
    SerialHandle port_ = nullptr;
};

TEST_F(SerialPort, RejectsUnsupportedSettingsAndMissingPorts) {
    struct Case {
        uint32_t baud;
        uint8_t dataBits, stopBits, parity;
    };
    // Each case has one unsupported value and is otherwise valid, and the path exists, so the
    // refusal can only come from that value.
    for (const Case &c : {Case{12345, 8, 1, 0}, Case{115200, 9, 1, 0}, Case{115200, 4, 1, 0}, Case{115200, 8, 3, 0},
                          Case{115200, 8, 1, 5}}) {
        SerialHandle port = nullptr;
        EXPECT_EQ(ORVserialOpen(path_.c_str(), c.baud, c.dataBits, c.stopBits, c.parity, &port),
                  ORV_StatusInvalidParameter)
            << c.baud << " " << int(c.dataBits) << int(c.stopBits) << int(c.parity);
        EXPECT_EQ(port, nullptr);
    }
    SerialHandle port = nullptr;
    EXPECT_EQ(ORVserialOpen("/dev/velmarix-no-such-port", 115200, 8, 1, 0, &port), ORV_StatusDeviceUnreachable);
    // The status only says that the port cannot be reached. The system's reason for the failed
    // open is kept separately and read with this call.
    EXPECT_EQ(orvSerialLastError(), ENOENT);
    EXPECT_EQ(ORVserialOpen("/dev/null", 115200, 8, 1, 0, &port), ORV_StatusInvalidParameter); // not a terminal
    EXPECT_EQ(ORVserialOpen(nullptr, 115200, 8, 1, 0, &port), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVserialOpen(path_.c_str(), 115200, 8, 1, 0, nullptr), ORV_StatusInvalidParameter);
    uint8_t buffer[4] = {};
    uint32_t n = 0;
    EXPECT_EQ(ORVserialClose(nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVserialRead(nullptr, buffer, 4, &n), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVserialWrite(nullptr, buffer, 4, &n), ORV_StatusInvalidParameter);
}

TEST_F(SerialPort, RawExclusiveReadsAndWrites) {
    // Zeros are the defaults (115200 8N1).
    ASSERT_EQ(ORVserialOpen(path_.c_str(), 0, 0, 0, 0, &port_), ORV_StatusOk);
    SerialHandle second = nullptr;
    // The first handle holds the port exclusively. A second open gets its own status, so a busy
    // port can be told from a missing one.
    EXPECT_EQ(ORVserialOpen(path_.c_str(), 115200, 8, 1, 0, &second), ORV_StatusIllegalOperation);

    // Raw: control characters and CR/LF pass unchanged and nothing is echoed.
    const uint8_t out[] = {0x03, 0x0D, 0x0A, 0x11, 0x13, 0x7F, 0xEF, 0xA1};
    ASSERT_EQ(::write(master_, out, sizeof out), ssize_t(sizeof out));
    uint8_t in[sizeof out] = {};
    uint32_t n = 0;
    ASSERT_EQ(ORVserialRead(port_, in, sizeof in, &n), ORV_StatusOk);
    EXPECT_EQ(n, sizeof out);
    EXPECT_EQ(std::memcmp(in, out, sizeof out), 0);

    ASSERT_EQ(ORVserialWrite(port_, out, sizeof out, &n), ORV_StatusOk);
    EXPECT_EQ(n, sizeof out);
    uint8_t echoed[sizeof out] = {};
    size_t got = 0;
    // One read may return only part of the data, so the loop collects until all bytes are there.
    // The poll limit of two seconds turns missing output into a failure instead of a hang.
    while (got < sizeof out) {
        pollfd p{master_, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 2000), 0);
        const ssize_t r = ::read(master_, echoed + got, sizeof out - got);
        ASSERT_GT(r, 0);
        got += size_t(r);
    }
    EXPECT_EQ(std::memcmp(echoed, out, sizeof out), 0);
    pollfd p{master_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing echoed back";

    // Exclusive use ends with the close, although the terminal lives on.
    int exclusive = -1;
    // The flag belongs to the terminal, so it can be queried through the slave descriptor that the
    // test opened itself. That descriptor also keeps the terminal alive after the port is closed,
    // so the flag reads 0 below only because the close cleared it.
    ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_EQ(ORVserialClose(port_), ORV_StatusOk);
    // Keeps TearDown from closing the port again.
    port_ = nullptr;
    ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
}

TEST_F(SerialPort, ReadsReturnWhenNothingArrivesAndFailWhenThePortVanishes) {
    // The settings differ from the defaults on purpose: two stop bits and parity 2 have to be
    // accepted as well.
    ASSERT_EQ(ORVserialOpen(path_.c_str(), 921600, 8, 2, 2, &port_), ORV_StatusOk);
    uint8_t in[4] = {};
    uint32_t n = 7;
    ASSERT_EQ(::write(master_, "ab", 2), 2);
    // A read that runs out of time still delivers what came: the status is TimeOut and n is 2, so
    // the two bytes are not lost.
    EXPECT_EQ(ORVserialRead(port_, in, 4, &n), ORV_StatusTimeOut); // two bytes, then silence
    EXPECT_EQ(n, 2u);
    // With a time limit of 0 and nothing pending, the call reports a timeout and sets the count to
    // 0.
    EXPECT_EQ(orvSerialReadSome(port_, in, 4, &n, 0), ORV_StatusTimeOut);
    EXPECT_EQ(n, 0u);

    ::close(master_);
    // Closing both ends takes the terminal away under the open port. The members are set to -1 so
    // that TearDown skips them.
    master_ = -1;
    ::close(slave_);
    slave_ = -1;
    // A lost port must differ from mere silence, which gives TimeOut, so that a caller can stop
    // reading instead of trying again.
    EXPECT_EQ(ORVserialRead(port_, in, 4, &n), ORV_StatusNotConnected);
    EXPECT_EQ(orvSerialReadSome(port_, in, 4, &n, 50), ORV_StatusNotConnected);
    // Only failure is required here; the test does not fix which status a write to a lost port
    // returns.
    EXPECT_NE(ORVserialWrite(port_, in, 4, &n), ORV_StatusOk);
}

TEST(Platform, StartsWith) {
    struct Case {
        const char *prefix;
        const char *text;
        bool expected;
    };
    // The prefix is the first argument and the text the second. A prefix longer than its text does
    // not match, and an empty one matches.
    for (const Case c : {Case{"abc", "ab", false}, Case{"", "x", true}, Case{"ab", "abc", true},
                         Case{"ab", "ab", true}, Case{"ab", "ax", false}}) {
        EXPECT_EQ(ORVstartsWith(c.prefix, c.text), c.expected) << c.prefix << " / " << c.text;
    }
}

} // namespace
