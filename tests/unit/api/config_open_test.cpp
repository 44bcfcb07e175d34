// The configuration record and its field table, the version query, device-type
// classes, and the open and close sequence against fake interfaces.
#include "core/events.h"
#include "api_fakes.h"
#include "support/queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using apitest::Events;
using apitest::fake;
using apitest::FakeTable;

namespace {

TEST(ConfigRecord, InitZeroesEverySlot) {
    ORV_Config config;
    // The record starts as 0xA5 in every byte, so a byte that ORVinitConfig skips, padding
    // included, fails the loop below with its offset.
    std::memset(static_cast<void *>(&config), 0xA5, sizeof config);
    ASSERT_EQ(ORVinitConfig(&config), ORV_StatusOk);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&config);
    for (size_t i = 0; i < sizeof config; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(ORVinitConfig(nullptr), ORV_StatusInvalidParameter);
}

TEST(ConfigRecord, FieldTableDescribesTheSlots) {
    uint32_t fieldCount = 0;
    uint8_t bytesPerField = 0;
    const ORV_ConfigStructOrg *org = ORVgetConfigStructOrg(&fieldCount, &bytesPerField);
    // Stops the test at a wrong table pointer, because the loop further down reads 37 rows through
    // it.
    ASSERT_EQ(org, orvConfigStructOrg);
    EXPECT_EQ(fieldCount, 37u);
    // The count handed out by the call and the exported length have to agree. Adding a field
    // changes both, as well as the literal 37 in the loop below.
    EXPECT_EQ(orvConfigStructOrgLen, 37u);
    EXPECT_EQ(bytesPerField, 8);
    // Both output pointers are optional; the table comes back without them.
    EXPECT_EQ(ORVgetConfigStructOrg(nullptr, nullptr), orvConfigStructOrg);

    // Rows whose slot holds a pointer; every other row must report isPointer as 0. A field
    // inserted in the middle shifts all later numbers here and in the name checks below, which is
    // how a change of layout gets noticed.
    const std::vector<int> pointerRows = {0, 3, 6, 9, 13, 21, 23, 24, 25, 35, 36};
    for (int row = 0; row < 37; ++row) {
        const bool pointer = std::find(pointerRows.begin(), pointerRows.end(), row) != pointerRows.end();
        EXPECT_EQ(org[row].isPointer, pointer ? 1 : 0) << org[row].name;
    }
    EXPECT_STREQ(org[35].name, "moxstreamFilename");
    EXPECT_STREQ(org[0].name, "udpDataIpAddr");
    EXPECT_STREQ(org[20].name, "deviceType");
    EXPECT_STREQ(org[29].name, "verbosity");
    EXPECT_STREQ(org[36].name, "infoEventFilename");

    // A client that fills the record by index reaches the named field.
    ORV_Config config;
    // Starting from zero matters for the partial writes below: they fill only the first bytes of a
    // slot, and the rest must not hold leftovers.
    ORVinitConfig(&config);
    auto *slots = reinterpret_cast<unsigned char *>(&config);
    const int32_t deviceType = 0x9BA6;
    // With 8 bytes per field, slot 20 starts at byte 160 and slot 29 at byte 232. memcpy writes
    // just the four bytes of the int32_t and avoids accessing the byte pointer as another type.
    std::memcpy(slots + 20 * bytesPerField, &deviceType, sizeof deviceType);
    slots[29 * bytesPerField] = 7;
    EXPECT_EQ(config.deviceType, 0x9BA6);
    EXPECT_EQ(config.verbosity, 7);
}

// The 26 codes in the order ORVgetVersion reports them. The order counts, because the capacity
// test compares its result with the start of this list element by element.
const std::vector<uint16_t> kAllDeviceTypes = {
    0x9BA6, 0xB320, 0xB321, 0xA9C1, 0x4859, 0x5032, 0x5110, 0x795C, 0xB620, 0xB510, 0x4762, 0x7502, 0x3DE4,
    0x03FC, 0xB509, 0x5A79, 0x1E3C, 0x31EE, 0xBE41, 0x31FF, 23161,  41924,  5035,   31293,  19540,  15,
};

TEST(Version, DeviceTypeListCapacities) {
    struct Case {
        uint32_t capacity;
        ORV_Status status;
        uint32_t written;
    };
    // Room for 26 or more succeeds and reports 26. Anything smaller returns ORV_StatusOutOfMemory
    // but still fills what fits: with capacity 10 the first ten codes are delivered and the length
    // says 10.
    for (Case c : {Case{26, ORV_StatusOk, 26}, Case{40, ORV_StatusOk, 26}, Case{25, ORV_StatusOutOfMemory, 25},
                   Case{21, ORV_StatusOutOfMemory, 21}, Case{10, ORV_StatusOutOfMemory, 10},
                   Case{0, ORV_StatusOutOfMemory, 0}}) {
        SCOPED_TRACE(c.capacity);
        // One element more than the capacity announced, so list[len] below stays a valid read when
        // the list is full, and so that capacity 0 still passes a real pointer.
        std::vector<uint16_t> list(c.capacity + 1, 0xEEEE);
        // The length goes in as the capacity and comes back as the number of entries written.
        uint32_t len = c.capacity;
        ASSERT_EQ(ORVgetVersion(nullptr, nullptr, nullptr, nullptr, 0, list.data(), &len), c.status);
        ASSERT_EQ(len, c.written);
        EXPECT_TRUE(std::equal(list.begin(), list.begin() + len, kAllDeviceTypes.begin()));
        EXPECT_EQ(list[len], 0xEEEE) << "nothing written past the entries reported";
    }
}

TEST(Version, NumbersAndBuildDate) {
    int32_t major = -1, minor = -1, patch = -1;
    char date[64];
    ASSERT_EQ(ORVgetVersion(&major, &minor, &patch, date, sizeof date, nullptr, nullptr), ORV_StatusOk);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 5);
    EXPECT_EQ(patch, 0);
    // "Mmm dd yyyy - hh:mm:ss"
    char month[4] = {};
    int day = 0, year = 0, hours = -1, minutes = -1, seconds = -1, end = 0;
    // %n stores how many characters were consumed and does not count as a conversion, so six
    // conversions are a full match. %d skips leading blanks, so a day padded with a space is read
    // too.
    ASSERT_EQ(std::sscanf(date, "%3s %d %d - %d:%d:%d%n", month, &day, &year, &hours, &minutes, &seconds, &end), 6)
        << date;
    // The parse ended exactly at the terminator, so nothing follows the seconds.
    EXPECT_EQ(static_cast<size_t>(end), std::strlen(date));
    // Eleven characters of date, three for the separator and eight of time make 22.
    EXPECT_EQ(std::strlen(date), 22u);
    // The bound of 61 lets a seconds value of 60, a leap second, pass.
    EXPECT_TRUE(day >= 1 && day <= 31 && year >= 2024 && hours < 24 && minutes < 60 && seconds < 61) << date;

    // Exactly the text and its terminator fit.
    std::vector<char> exact(std::strlen(date) + 1, 'x');
    EXPECT_EQ(ORVgetVersion(nullptr, nullptr, nullptr, exact.data(), static_cast<uint32_t>(exact.size()), nullptr,
                            nullptr),
              ORV_StatusOk);

    // One version pointer missing: none is written.
    major = minor = -1;
    // The three version pointers act as a group. The reset to -1 above makes a write to major or
    // minor visible.
    EXPECT_EQ(ORVgetVersion(&major, &minor, nullptr, nullptr, 0, nullptr, nullptr), ORV_StatusOk);
    EXPECT_EQ(major, -1);
    EXPECT_EQ(minor, -1);
}

TEST(Version, ShortDateBufferLeavesTheListUntouched) {
    // Five bytes cannot hold the 22 characters and their terminator, while the list has room for
    // all 26 codes, so the failure can only come from the date.
    char date[5];
    std::memset(date, 'x', sizeof date);
    uint16_t list[26];
    std::fill(std::begin(list), std::end(list), 0xEEEE);
    uint32_t len = 26;
    EXPECT_EQ(ORVgetVersion(nullptr, nullptr, nullptr, date, sizeof date, list, &len), ORV_StatusOutOfMemory);
    EXPECT_EQ(date[0], 'x');
    // The length keeps its input value, so a caller must not take it for a count of entries after
    // this failure.
    EXPECT_EQ(len, 26u);
    EXPECT_EQ(list[0], 0xEEEE);
}

TEST(DeviceTypes, Classes) {
    struct Case {
        int32_t code;
        bool eth, usb, k40, uart;
    };
    // The classes are not exclusive: 2 counts as both USB and K40, and 23161 as both Ethernet and
    // USB. Code 15 belongs to none although it is in the device type list. The last row has a
    // valid code in its low 16 bits, so a check that cut the value to 16 bits would wrongly accept
    // it.
    const Case cases[] = {
        {0, false, false, false, false},      {1, true, false, false, false},
        {2, false, true, true, false},        {3, false, false, false, true},
        {15, false, false, false, false},     {0x9BA6, true, false, false, false},
        {0x03FC, true, false, false, false},  {0x31FF, true, false, false, false},
        {23161, true, true, false, false},    {41924, false, false, true, false},
        {5035, false, false, true, false},    {31293, false, false, false, true},
        {19540, false, false, false, true},   {7, false, false, false, false},
        {-1, false, false, false, false},     {0x9BA6 + 0x10000, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ORVisEthDevice(c.code), c.eth);
        EXPECT_EQ(ORVisUsbDevice(c.code), c.usb);
        EXPECT_EQ(ORVisK40Device(c.code), c.k40);
        EXPECT_EQ(ORVisUartDevice(c.code), c.uart);
    }
}

TEST(Open, NullArguments) {
    ORV_Config config = apitest::configWith(1, 0);
    // Any non-null value will do, as the calls must not follow it. Only the statuses are checked
    // here.
    ORV_WrapperInst *handle = reinterpret_cast<ORV_WrapperInst *>(0x1);
    EXPECT_EQ(ORVopen(nullptr, &handle), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVopen(&config, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVclose(nullptr), ORV_StatusInvalidParameter);
    // Null is refused at both levels: the pointer to the handle above, and the handle it points to
    // here.
    ORV_WrapperInst *none = nullptr;
    EXPECT_EQ(ORVclose(&none), ORV_StatusInvalidParameter);
}

TEST(Open, ClassIsWrittenBackAndPicksItsInterface) {
    struct Case {
        int32_t deviceType;
        int32_t classAfter;
        int row;
    };
    // A specific code is replaced by its class, for example 41924 by 2, which opens row 1. Codes
    // 15 and 0 stay as they are; 0 ends at row 0 because that is the first interface tried and it
    // opens.
    for (Case c : {Case{0x5A79, 1, 0}, Case{1, 1, 0}, Case{41924, 2, 1}, Case{5035, 2, 1}, Case{2, 2, 1},
                   Case{19540, 3, 2}, Case{31293, 3, 2}, Case{15, 15, 3}, Case{0, 0, 0}}) {
        SCOPED_TRACE(c.deviceType);
        FakeTable table({0, 1, 2, 3});
        ORV_Config config = apitest::configWith(c.deviceType, 0);
        ORV_WrapperInst *handle = nullptr;
        ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
        ASSERT_NE(handle, nullptr);
        // ORVopen changes the caller's record, so a record reused for a second open carries the
        // class and no longer the original code.
        EXPECT_EQ(config.deviceType, c.classAfter);
        EXPECT_EQ(apitest::openOrder(), std::vector<int>{c.row});
        // The class is already in place when the interface's open runs, so an interface sees 1, 2
        // or 3 instead of a code such as 0x5A79.
        EXPECT_EQ(fake(c.row).deviceTypeSeenAtOpen, c.classAfter);
        EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        EXPECT_EQ(fake(c.row).closes, 1);
    }
}

TEST(Open, InvalidDeviceTypeIsAlwaysReported) {
    FakeTable table({0, 1, 2, 3});
    ORV_Config config = apitest::configWith(7, 0);
    // A non-null start value shows that the failing open resets the handle to null.
    ORV_WrapperInst *handle = reinterpret_cast<ORV_WrapperInst *>(0x1);
    EXPECT_EQ(ORVopen(&config, &handle), ORV_StatusInvalidParameter);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(apitest::openOrder().empty());
    // The record asks for verbosity 0, and the event still arrives.
    auto events = Events::all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "Invalid device type  (7)");
    EXPECT_EQ(events[0].status, ORV_StatusInvalidParameter);
    EXPECT_NE(events[0].handle, nullptr) << "delivered through the handle's sink";
    EXPECT_EQ(config.deviceType, 7) << "a rejected code is not rewritten";
}

TEST(Open, FrameQueueSettings) {
    const char *combination = "Invalid frameQueueLength - frameQueueMode combination";
    const char *mode = "Invalid frameQueueMode use ORV_QueueModeDropOldest or ORV_QueueModeDropCurrent";
    struct Case {
        uint16_t length;
        int32_t queueMode;
        const char *event; // null: accepted
    };
    // Length and mode must both be zero or both be set. A mode outside 0 to 2 gets the mode
    // message, so 5/3 reports the mode, while 5/0 and 0/1 are valid values that do not go
    // together.
    for (Case c : {Case{5, 3, mode}, Case{5, -1, mode}, Case{5, 0, combination}, Case{0, 1, combination},
                   Case{0, 2, combination}, Case{5, 1, nullptr}, Case{5, 2, nullptr}, Case{0, 0, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.queueMode));
        FakeTable table({0});
        ORV_Config config = apitest::configWith(1, 1);
        config.frameQueueLength = c.length;
        config.frameQueueMode = c.queueMode;
        ORV_WrapperInst *handle = nullptr;
        const ORV_Status status = ORVopen(&config, &handle);
        if (c.event) {
            EXPECT_EQ(status, ORV_StatusInvalidParameter);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(Events::texts(), std::vector<std::string>{c.event});
            // The settings are checked before any interface is opened, so a refusal leaves nothing
            // to close.
            EXPECT_EQ(fake(0).opens, 0);
        } else {
            EXPECT_EQ(status, ORV_StatusOk);
            EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        }
    }
}

TEST(Open, OpenLogComesFirstWithoutAHandle) {
    FakeTable table({0});
    uint8_t address[4] = {192, 168, 0, 10};
    char pon[] = "731-4050";
    char wiggling[] = "wiggling.dat";
    ORV_Config config = apitest::configWith(0x9BA6, 7);
    config.udpDataIpAddr = address;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = 50002;
    config.udpControlOutIpAddr = address; // no length: not logged
    config.pon = pon;
    // This field is set, yet the expected text below has no entry for it.
    config.wigglingFileName = wiggling;
    config.frameQueueLength = 5;
    config.frameQueueMode = 1;
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);

    char callback[64];
    // The address differs from build to build and the look of %p between C libraries, so the
    // expected text is formatted at run time.
    std::snprintf(callback, sizeof callback, "0x%p", reinterpret_cast<void *>(apitest::onEventEx));
    // deviceType appears as 0x9ba6, the code the caller passed, not the class written back later.
    // An entry appears only for a field that is set.
    const std::string expected = std::string("ORVopen call:    Velmarix v2.5.0  udpDataIpAddr 192.168.0.10  "
                                             "udpDataPort 50002  deviceType 0x9ba6  pon 731-4050  infoEventEx ") +
                                 callback + "  verbosity 7  frameQueueLength 5  frameQueueMode 1";
    auto events = Events::all();
    ASSERT_FALSE(events.empty());
    // The open log carries no handle, so an event callback has to cope with a null one.
    EXPECT_EQ(events[0].handle, nullptr);
    EXPECT_EQ(events[0].status, ORV_StatusInformation);
    EXPECT_EQ(events[0].text, expected);
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);

    // At verbosity 6 there is no open log.
    Events::clear();
    config = apitest::configWith(1, 6);
    ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
    EXPECT_TRUE(Events::all().empty());
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
}

TEST(Open, OpenLogWithLongFileNamesStaysInItsBuffer) {
    FakeTable table({3});
    // Longer than the whole log text may be, so this entry cannot fit.
    const std::string longName(3000, 'n');
    ORV_Config config = apitest::configWith(15, 7);
    config.moxstreamFilename = const_cast<char *>(longName.c_str());
    config.calibFileName = const_cast<char *>("calib.bin");
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
    const std::string text = Events::all().at(0).text;
    EXPECT_LT(text.size(), 1024u);
    EXPECT_NE(text.find("  calibFileName calib.bin"), std::string::npos);
    // An entry that does not fit is left out with its name instead of being cut in the middle, and
    // the closing dots mark the omission.
    EXPECT_EQ(text.find("moxstreamFilename"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), " ...");
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
}

TEST(Open, OpenLogDoesNotGoToTheLogFile) {
    FakeTable table({0});
    // The process id keeps test programs running side by side from sharing a file.
    const std::string path = ::testing::TempDir() + "velmarix_open_" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    // Device type 0 makes the open produce a second event, which proves below that the log file
    // was in use during the open.
    ORV_Config config = apitest::configWith(0, 7);
    config.infoEventFilename = const_cast<char *>(path.c_str());
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
    ASSERT_EQ(ORVclose(&handle), ORV_StatusOk);
    // Read after the close, because the close writes a line that is checked too.
    std::ifstream in(path);
    std::stringstream log;
    log << in.rdbuf();
    std::remove(path.c_str());
    EXPECT_EQ(log.str().find("ORVopen call"), std::string::npos);
    EXPECT_NE(log.str().find("Trying all interfaces (device type not set)!"), std::string::npos);
    EXPECT_NE(log.str().find("ORVclose call"), std::string::npos);
}

TEST(Open, AnyDeviceTriesEveryInterfaceInTableOrder) {
    FakeTable table({0, 1, 2, 3});
    // Every interface fails, with differing statuses. The caller gets ORV_StatusDeviceUnreachable
    // whatever they were, so the individual reasons are lost in this mode.
    for (int i = 0; i < 4; ++i) fake(i).openStatus = ORV_StatusTimeOut;
    fake(3).openStatus = ORV_StatusNotSupported;
    ORV_Config config = apitest::configWith(0, 1);
    ORV_WrapperInst *handle = nullptr;
    EXPECT_EQ(ORVopen(&config, &handle), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(apitest::openOrder(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Events::texts(), std::vector<std::string>{"Trying all interfaces (device type not set)!"});
}

TEST(Open, AnyDeviceStopsAtTheFirstInterfaceThatOpens) {
    FakeTable table({0, 1, 2, 3});
    fake(0).openStatus = ORV_StatusDeviceUnreachable;
    ORV_Config config = apitest::configWith(0, 0);
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
    // Row 0 fails and row 1 opens, so rows 2 and 3 are not tried.
    EXPECT_EQ(apitest::openOrder(), (std::vector<int>{0, 1}));
    EXPECT_EQ(handle->inst, &fake(1));
    EXPECT_NE(handle->ops.close, nullptr);
    EXPECT_NE(handle->ops.restoreDefaultConfig, nullptr);
    EXPECT_TRUE(ORVisRunning(handle));
    EXPECT_EQ(ORVsendReset(handle), ORV_StatusOk);
    EXPECT_EQ(fake(1).calls, std::vector<std::string>{"sendReset"});

    // The frame time-stamp differences keep the newest 50.
    ASSERT_NE(handle->frameTimeDeltas, nullptr);
    // The queue carries the number itself in the pointer, not an address. Sixty go in and fifty
    // remain; the test checks the count, not which ones stayed.
    for (uintptr_t delta = 1; delta <= 60; ++delta)
        ASSERT_EQ(OVQenqueue(handle->frameTimeDeltas, reinterpret_cast<void *>(delta), nullptr), ORV_StatusOk);
    EXPECT_EQ(OVQgetCount(handle->frameTimeDeltas), 50u);
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    EXPECT_EQ(fake(1).closes, 1);
}

TEST(Open, SetClassReturnsItsInterfacesStatus) {
    FakeTable table({0, 1, 2, 3});
    fake(2).openStatus = ORV_StatusNotSupported;
    ORV_Config config = apitest::configWith(3, 0);
    ORV_WrapperInst *handle = nullptr;
    // With a class given, the interface's own status reaches the caller, unlike the search over
    // all interfaces, which turns each failure into ORV_StatusDeviceUnreachable.
    EXPECT_EQ(ORVopen(&config, &handle), ORV_StatusNotSupported);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(apitest::openOrder(), std::vector<int>{2});
}

TEST(Open, FailedOpenReleasesTheHandleLikeClose) {
    FakeTable table({0});
    fake(0).openStatus = ORV_StatusNotConnected;
    ORV_Config config = apitest::configWith(1, 7);
    ORV_WrapperInst *handle = nullptr;
    EXPECT_EQ(ORVopen(&config, &handle), ORV_StatusNotConnected);
    auto events = Events::all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].handle, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(events[0].text.rfind("ORVopen call:", 0), 0u);
    EXPECT_NE(events[1].handle, nullptr);
    EXPECT_EQ(events[1].text.rfind("handle  0x", 0), 0u);
    EXPECT_NE(events[1].text.find(" ORVclose call"), std::string::npos);
    EXPECT_EQ(fake(0).closes, 0) << "an interface that did not open is not closed";
}

TEST(Open, ClassWithoutInterfaceIsUnreachable) {
    FakeTable table({0, 3});
    // 41924 belongs to row 1, which this table lacks. The open must not fall back to rows 0 or 3.
    ORV_Config config = apitest::configWith(41924, 0);
    ORV_WrapperInst *handle = nullptr;
    EXPECT_EQ(ORVopen(&config, &handle), ORV_StatusDeviceUnreachable);
    EXPECT_TRUE(apitest::openOrder().empty());

    // Declared while the first table still exists; the check below relies on the newer, empty one
    // being in effect, since row 0 would otherwise open.
    FakeTable empty({});
    config = apitest::configWith(0, 0);
    EXPECT_EQ(ORVopen(&config, &handle), ORV_StatusDeviceUnreachable);
}

TEST(Close, FailingInterfaceCloseKeepsTheHandle) {
    FakeTable table({0});
    ORV_Config config = apitest::configWith(1, 7);
    ORV_WrapperInst *handle = nullptr;
    ASSERT_EQ(ORVopen(&config, &handle), ORV_StatusOk);
    // Kept for comparing and printing the address after the handle has been closed; it must not be
    // followed then.
    ORV_WrapperInst *const opened = handle;
    Events::clear();

    fake(0).closeStatus = ORV_StatusRuntimeError;
    EXPECT_EQ(ORVclose(&handle), ORV_StatusRuntimeError);
    // A failed close leaves the caller's pointer alone, so the close can be repeated, as happens
    // below.
    EXPECT_EQ(handle, opened);
    EXPECT_TRUE(ORVisRunning(handle)) << "the handle still works";

    fake(0).closeStatus = ORV_StatusOk;
    EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
    EXPECT_EQ(fake(0).closes, 2);

    char expected[64];
    std::snprintf(expected, sizeof expected, "handle  0x%p ORVclose call", static_cast<void *>(opened));
    // Each attempt logs its line, the failed one included, so the same text is expected twice.
    EXPECT_EQ(Events::texts(), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(Events::all()[0].handle, opened);
}

} // namespace
