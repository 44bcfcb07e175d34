// Status and unit texts with their buffer rule; the event sink: log file
// lines, the level filter, number formatting and the choice of callback.
#include "core/events.h"
#include "api_fakes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using apitest::Events;

namespace {

// One row of the text table: which function to call, with what value and buffer length, and what
// must come back. A null text marks a row that must fail; the loop then checks that the buffer was
// left alone.
struct TextCase {
    const char *what;
    ORV_Status (*fn)(int32_t, char *, uint16_t);
    int32_t value;
    // Length the function is told, not the size of the real array, which is 64 bytes for each row;
    // a row with a larger value would let the function write past it.
    uint16_t bufferLen;
    ORV_Status expected;
    const char *text; // written text when expected is Ok
};

// These wrappers give the three functions one signature, so that a single table can hold them; the
// value is converted at the call inside.
ORV_Status statusFn(int32_t v, char *b, uint16_t n) { return ORVstatusToString(v, b, n); }
ORV_Status eventIdFn(int32_t v, char *b, uint16_t n) { return ORVeventIdToString(v, b, n); }
ORV_Status unitFn(int32_t v, char *b, uint16_t n) { return ORVunitToString(v, b, n); }

// The length counts the terminating zero: "ORV_StatusOutOfMemory" has 21 characters, so 22 passes
// and 21 fails. Likewise "-32769" needs 7 bytes and the empty text of unit 0 still needs 1. Values
// without a name come out as decimal numbers under the same rule.
TEST(StatusText, TextsAndBufferRule) {
    const TextCase cases[] = {
        {"22 chars fit exactly", statusFn, ORV_StatusOutOfMemory, 22, ORV_StatusOk, "ORV_StatusOutOfMemory"},
        {"one short", statusFn, ORV_StatusOutOfMemory, 21, ORV_StatusOutOfMemory, nullptr},
        {"ok", statusFn, ORV_StatusOk, 64, ORV_StatusOk, "ORV_StatusOk"},
        {"information", statusFn, 1, 64, ORV_StatusOk, "ORV_StatusInformation"},
        {"warning", statusFn, 2, 64, ORV_StatusOk, "ORV_StatusWarning"},
        {"lowest failure", statusFn, -32768, 64, ORV_StatusOk, "ORV_StatusInvalidParameter"},
        {"highest failure", statusFn, -32758, 64, ORV_StatusOk, "ORV_StatusUnknown"},
        {"crc", statusFn, -32759, 64, ORV_StatusOk, "ORV_StatusCrcError"},
        {"unknown value as number", statusFn, 5, 2, ORV_StatusOk, "5"},
        {"negative number", statusFn, -32769, 7, ORV_StatusOk, "-32769"},
        {"number too long", statusFn, -32769, 6, ORV_StatusOutOfMemory, nullptr},
        {"zero-size buffer", statusFn, 0, 0, ORV_StatusOutOfMemory, nullptr},
        {"event id is a status", eventIdFn, -32766, 64, ORV_StatusOk, "ORV_StatusTimeOut"},
        {"event id buffer rule", eventIdFn, -32766, 17, ORV_StatusOutOfMemory, nullptr},
        {"unitless is empty", unitFn, 0, 1, ORV_StatusOk, ""},
        {"meter", unitFn, 1, 2, ORV_StatusOk, "m"},
        {"millimeter", unitFn, 3, 3, ORV_StatusOk, "mm"},
        {"millimeter too small", unitFn, 3, 2, ORV_StatusOutOfMemory, nullptr},
        {"other unit as number", unitFn, 2, 8, ORV_StatusOk, "2"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[64];
        // The known fill makes a stray write visible on failure. It also holds no zero byte, so a
        // string comparison only ends inside the array if the function wrote its terminator.
        std::memset(buffer, 'x', sizeof buffer);
        // A wrong status must end the test here, because the comparison below would otherwise read
        // an unterminated buffer.
        ASSERT_EQ(c.fn(c.value, buffer, c.bufferLen), c.expected);
        if (c.text) EXPECT_STREQ(buffer, c.text);
        else EXPECT_EQ(buffer[0], 'x') << "nothing may be written on failure";
    }
}

// The length of 10 is ample, so the refusal can only come from the null pointer; a buffer that is
// too short gives ORV_StatusOutOfMemory instead.
TEST(StatusText, NullBufferIsInvalid) {
    EXPECT_EQ(ORVstatusToString(0, nullptr, 10), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVeventIdToString(0, nullptr, 10), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVunitToString(0, nullptr, 10), ORV_StatusInvalidParameter);
}

// Splits a log file into "status|text|number" per line, checking the fixed
// parts of each line: "\n<seconds, 10 wide> | 0x<handle> | (<status>) <text> (<number>)".
std::vector<std::string> parseLogLines(const std::string &log) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A newline opens each record instead of closing it, so the last record runs to the end of the
    // log and start rests on the newline of the next one.
    while (start < log.size()) {
        EXPECT_EQ(log[start], '\n');
        size_t next = log.find('\n', start + 1);
        const std::string line = log.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
        // start moves on before the line is checked, so the continue for a malformed line cannot
        // loop forever.
        start = next == std::string::npos ? log.size() : next;
        double seconds = -1;
        int consumed = 0;
        // %n stores how many characters were read, leading blanks included. Ten means that the
        // number reaches the right edge of its field, with nothing behind it.
        EXPECT_EQ(std::sscanf(line.substr(0, 10).c_str(), "%lf%n", &seconds, &consumed), 1) << line;
        EXPECT_EQ(consumed, 10) << line;
        EXPECT_EQ(line.substr(10, 5), " | 0x") << line;
        // The search starts at 15, behind the ten characters of the seconds and the five of " |
        // 0x", which leaves the width of the handle open.
        const size_t statusStart = line.find(" | (", 15);
        const size_t statusEnd = line.find(") ", statusStart);
        // Searching from the end keeps parentheses inside the text from being taken for the
        // number.
        const size_t numberStart = line.rfind(" (");
        // Without a number part, rfind lands on the parenthesis that opens the status, which lies
        // before statusEnd, and the line is rejected.
        if (statusStart == std::string::npos || statusEnd == std::string::npos || numberStart <= statusEnd ||
            line.back() != ')') {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        // The offsets skip the separators: 4 for " | (", 2 for ") " and 2 for " (", while the 3
        // also drops the closing parenthesis. " | (ORV_StatusTimeOut) formatted 42/x (0)" becomes
        // "ORV_StatusTimeOut|formatted 42/x|0".
        lines.push_back(line.substr(statusStart + 4, statusEnd - statusStart - 4) + "|" +
                        line.substr(statusEnd + 2, numberStart - statusEnd - 2) + "|" +
                        line.substr(numberStart + 2, line.size() - numberStart - 3));
    }
    return lines;
}

// A sink with the recorder's callbacks and, optionally, a log file.
class EventSink : public ::testing::Test {
protected:
    // The recorder is reached through static calls, so events of an earlier test would otherwise
    // be counted in this one.
    void SetUp() override { Events::clear(); }
    void TearDown() override {
        orvFreeInfoEventInst(sink);
        // The path stays empty unless make() was asked for a log, so other tests remove nothing.
        if (!logPath.empty()) std::remove(logPath.c_str());
    }
    // ex and plain choose which callbacks are set; a false one is passed as null. Tests that need
    // other arguments fill sink themselves, and TearDown frees it all the same.
    void make(uint8_t verbosity, bool withLog, bool ex = true, bool plain = true) {
        if (withLog) {
            // The process id keeps test processes that run side by side out of each other's log.
            logPath = ::testing::TempDir() + "velmarix_events_" + std::to_string(getpid()) + ".log";
            std::remove(logPath.c_str());
        }
        sink = orvCreateInfoEventInst(&owner, plain ? apitest::onEvent : nullptr, ex ? apitest::onEventEx : nullptr,
                                      withLog ? logPath.c_str() : nullptr, verbosity);
        ASSERT_NE(sink, nullptr);
    }
    // Called while the sink still exists, so the tests rely on a line being in the file when the
    // event call returns. Binary mode hands over newlines and zero bytes unchanged.
    std::string logContents() const {
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Only the address matters: it is the handle given to the sink and expected back in the event.
    int owner = 0;
    ORV_InfoEventInst *sink = nullptr;
    std::string logPath;
};

TEST_F(EventSink, NumberIsAppendedOnlyWhenNonZero) {
    make(10, false);
    ORVinfoEventHelper(sink, 3, ORV_StatusWarning, "plain", 0);
    ORVinfoEventHelper(sink, 3, ORV_StatusRuntimeError, "with number", -3);
    auto events = Events::all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "plain");
    EXPECT_EQ(events[0].status, ORV_StatusWarning);
    // Two blanks separate the text from the number in the callback text, whereas a log line has
    // one.
    EXPECT_EQ(events[1].text, "with number  (-3)");
    EXPECT_EQ(events[1].status, ORV_StatusRuntimeError);
}

TEST_F(EventSink, OnlyTheExCallbackIsCalledWhenBothAreSet) {
    make(10, false);
    ORVinfoEventHelper(sink, 0, ORV_StatusInformation, "once", 0);
    auto events = Events::all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ex);
    EXPECT_EQ(events[0].handle, &owner);
}

TEST_F(EventSink, PlainCallbackWhenNoExCallback) {
    make(10, false, /*ex=*/false);
    ORVinfoEventHelper(sink, 0, ORV_StatusInformation, "plain only", 7);
    auto events = Events::all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].ex);
    EXPECT_EQ(events[0].text, "plain only  (7)");
}

TEST_F(EventSink, LevelFilterLeavesTheLogFileComplete) {
    // With verbosity 0 only the level 0 event reaches the callback, while levels 1 and 9 still go
    // to the file. The file also shows a number of 0, which the callback text leaves out.
    make(0, true);
    ORVinfoEventHelper(sink, 0, ORV_StatusInformation, "level zero", 0);
    ORVinfoEventHelper(sink, 1, ORV_StatusInvalidParameter, "level one", -3);
    orv::eventf(sink, 9, ORV_StatusTimeOut, 0, "formatted %d/%s", 42, "x");
    EXPECT_EQ(Events::texts(), std::vector<std::string>{"level zero"});

    const std::string log = logContents();
    EXPECT_EQ(parseLogLines(log), (std::vector<std::string>{"ORV_StatusInformation|level zero|0",
                                                            "ORV_StatusInvalidParameter|level one|-3",
                                                            "ORV_StatusTimeOut|formatted 42/x|0"}));
    EXPECT_EQ(log.find('\0'), std::string::npos) << "no terminating zero in the file";
    EXPECT_EQ(log.substr(0, 1), "\n");
    // The seconds are ten characters wide.
    EXPECT_EQ(log.find(" | "), 11u);
}

TEST_F(EventSink, LongLinesAreCutAt2048Characters) {
    make(0, true);
    const std::string longText(5000, 'a');
    ORVinfoEventHelper(sink, 5, ORV_StatusInformation, longText.c_str(), 0);
    const std::string log = logContents();
    // 2048 characters less one for a terminating zero, with the leading newline counted. The cut
    // falls inside the text, so the closing " (0)" is lost and the file ends in 'a'.
    EXPECT_EQ(log.size(), 2047u);
    EXPECT_EQ(log.back(), 'a');
}

TEST_F(EventSink, UnopenableLogFileDropsTheLineButNotTheEvent) {
    // The directory does not exist, so the file cannot be opened, yet creating the sink must
    // succeed. logPath stays empty because there is nothing to remove.
    sink = orvCreateInfoEventInst(&owner, nullptr, apitest::onEventEx, "/nonexistent-dir/x/events.log", 5);
    ASSERT_NE(sink, nullptr);
    ORVinfoEventHelper(sink, 1, ORV_StatusInformation, "still delivered", 0);
    EXPECT_EQ(Events::texts(), std::vector<std::string>{"still delivered"});
}

TEST_F(EventSink, FormattedEventsAreBoundedAndSkippedWhenNobodyListens) {
    make(2, false);
    // Level 3 is above the verbosity of 2 and is dropped; the event at level 2 passes, so the
    // limit itself is included.
    orv::eventf(sink, 3, ORV_StatusInformation, 0, "%s", "filtered");
    // 3000 characters are more than a log line can hold, which shows that the callback text is not
    // bound by that cut.
    const std::string longText(3000, 'b');
    orv::eventf(sink, 2, ORV_StatusInformation, 5, "long %s end", longText.c_str());
    auto texts = Events::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "long " + longText + " end  (5)");
}

// There is nothing to compare: the test passes if both calls return.
TEST(EventSinkNull, NullSinkDoesNothing) {
    ORVinfoEventHelper(nullptr, 0, ORV_StatusOk, "nothing", 1);
    orv::eventf(nullptr, 0, ORV_StatusOk, 0, "%s", "nothing");
}

} // namespace
