// Test doubles for the API core: an event recorder behind the plain C
// callbacks, and fake interfaces that ORVopen can pick from a test table.
#pragma once

#include "core/handle.h"
#include "api/interface_table.h"

#include <mutex>
#include <string>
#include <vector>

namespace apitest {

struct Event {
    void *handle;
    bool ex; // delivered through infoEventEx
    ORV_Status status;
    std::string text;
};

// All events delivered to onEventEx / onEvent since the last clear().
class Events {
public:
    static void clear();
    static std::vector<Event> all();
    static std::vector<std::string> texts();
    static bool contains(const std::string &text);
};

void onEventEx(void *handle, ORV_Status status, const char *text);
void onEvent(ORV_Status status, const char *text);

// What a fake interface does and what it was asked.
struct FakeDevice {
    ORV_Status openStatus = ORV_StatusOk;
    ORV_Status closeStatus = ORV_StatusOk;
    ORV_Status slotStatus = ORV_StatusOk;       // every other operation
    ORV_Status deviceInfoStatus = ORV_StatusOk; // getDeviceInfo
    int opens = 0;
    int closes = 0;
    int32_t deviceTypeSeenAtOpen = -1;
    // Recorded arguments of the last calls.
    std::vector<std::string> calls;
    uint32_t registersRead = 0; // 0: as many as asked
    float libParamValue = 0.0f;
    ORV_DeviceInfo *deviceInfoAtGrab = nullptr; // copy of the record startGrabbing received
    std::string libNameVerAtGrab;
    uint32_t frameCounter = 0;
    bool isRunning = true;
};

inline constexpr int kFakeCount = 4;
// Fake rows: 0 Ethernet (class 1), 1 K40 (class 2), 2 serial (class 3), 3 stream (class 15).
FakeDevice &fake(int index);
const orv::Interface *fakeRow(int index);
// Order in which the fake interfaces' open functions were called.
std::vector<int> &openOrder();

// Installs the given fake rows (by index) as the interface table and resets
// the fakes and the event recorder; restores the built-in table on destruction.
class FakeTable {
public:
    explicit FakeTable(std::vector<int> rows);
    ~FakeTable();

private:
    std::vector<const orv::Interface *> rows_;
};

// A configuration that reports every event to onEventEx.
ORV_Config configWith(int32_t deviceType, uint8_t verbosity);

} // namespace apitest
