/*
 * Lets tests drive the API without a camera. A FakeTable installs chosen rows as the interface
 * table; a row's open function ties the handle to one of the global fake devices, and later
 * operations find that device through the handle, log a text and return the status the test has
 * set. Events arrive separately through the two callbacks and are kept in one list. All of this
 * state is global to the process, so only one FakeTable should exist at a time, and creating one
 * wipes what the previous test left.
 */
#include "api_fakes.h"

#include <cstdlib>
#include <cstring>

using namespace orv;

namespace apitest {
namespace {

// Guards the events list only. The fakes and the open order have no lock, so a test must not touch
// them while another thread may be calling an operation.
std::mutex eventMutex;
std::vector<Event> events;
FakeDevice fakes[kFakeCount];
std::vector<int> order;

// Valid only after a successful open, which is what sets inst.
FakeDevice &of(ORV_WrapperInst *handle) { return *static_cast<FakeDevice *>(handle->inst); }

// The open call gets no row index, so each row needs its own instance, with N naming its device.
// The attempt is counted and put in the order before the status is looked at, so refused opens
// show up too; they leave inst as it was.
template <int N>
ORV_Status fakeOpen(ORV_Config *config, ORV_WrapperInst *handle) {
    FakeDevice &device = fakes[N];
    ++device.opens;
    device.deviceTypeSeenAtOpen = config->deviceType;
    order.push_back(N);
    if (device.openStatus != ORV_StatusOk) return device.openStatus;
    handle->inst = &device;
    return ORV_StatusOk;
}

// Counts the close even when it reports a failure, and leaves inst pointing at the device.
ORV_Status fakeClose(ORV_WrapperInst *handle) {
    FakeDevice &device = of(handle);
    ++device.closes;
    return device.closeStatus;
}

// The output is nulled before the status check, so a failed call hands out no record. On success
// the record, its order number and its address bytes are separate heap blocks that now belong to
// the caller.
ORV_Status fakeGetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo) {
    FakeDevice &device = of(handle);
    device.calls.push_back("getDeviceInfo");
    *deviceInfo = nullptr;
    if (device.deviceInfoStatus != ORV_StatusOk) return device.deviceInfoStatus;
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    info->deviceType = 0x9BA6;
    info->serialNumber = 4711;
    info->productOrderNumber = strdup("731-4050");
    info->deviceMacAddr = static_cast<uint8_t *>(std::calloc(6, 1));
    info->deviceMacAddrLen = 6;
    *deviceInfo = info;
    return ORV_StatusOk;
}

bool fakeIsRunning(ORV_WrapperInst *handle) { return of(handle).isRunning; }
bool fakeIsConnected(ORV_WrapperInst *) { return true; }

// Logs before returning slotStatus, so a refused operation is still visible in calls. Tests see
// the exact text, such as "getFrame 500" for a timeout of 500.
ORV_Status record(ORV_WrapperInst *handle, const std::string &call) {
    FakeDevice &device = of(handle);
    device.calls.push_back(call);
    return device.slotStatus;
}

ORV_Status fakeSetFrameMode(ORV_WrapperInst *h, ORV_FrameMode mode) {
    return record(h, "setFrameMode " + std::to_string(mode));
}
ORV_Status fakeGetFrame(ORV_WrapperInst *h, ORV_Frame **frame, uint32_t timeout) {
    ORV_Status status = record(h, "getFrame " + std::to_string(timeout));
    *frame = nullptr;
    if (status != ORV_StatusOk) return status;
    // An otherwise zeroed frame without channels; the caller owns it.
    auto *f = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    f->frameCounter = of(h).frameCounter;
    *frame = f;
    return ORV_StatusOk;
}
ORV_Status fakeFlush(ORV_WrapperInst *h) { return record(h, "flushFrameQueue"); }
ORV_Status fakeSetIntegrationTime(ORV_WrapperInst *h, uint32_t t) {
    return record(h, "setIntegrationTime " + std::to_string(t));
}
// This getter and the three like it below write their fixed value even when slotStatus is a
// failure; fakeGetLibParam writes only on success.
ORV_Status fakeGetIntegrationTime(ORV_WrapperInst *h, uint32_t *t) {
    *t = 1500;
    return record(h, "getIntegrationTime");
}
// The float setters and fakeSetLibParam leave the value out of the log.
ORV_Status fakeSetFrameRate(ORV_WrapperInst *h, float) { return record(h, "setFrameRate"); }
ORV_Status fakeGetFrameRate(ORV_WrapperInst *h, float *r) {
    *r = 12.5f;
    return record(h, "getFrameRate");
}
ORV_Status fakeSetModFreq(ORV_WrapperInst *h, uint32_t f) {
    return record(h, "setModulationFrequency " + std::to_string(f));
}
ORV_Status fakeGetModFreq(ORV_WrapperInst *h, uint32_t *f) {
    *f = 20000000;
    return record(h, "getModulationFrequency");
}
ORV_Status fakeSetGlobalOffset(ORV_WrapperInst *h, float) { return record(h, "setGlobalOffset"); }
ORV_Status fakeGetGlobalOffset(ORV_WrapperInst *h, float *o) {
    *o = -0.25f;
    return record(h, "getGlobalOffset");
}
ORV_Status fakeReadRegister(ORV_WrapperInst *h, uint32_t address, uint32_t *data, uint32_t *count) {
    ORV_Status status = record(h, "readRegister " + std::to_string(address));
    if (status != ORV_StatusOk) return status;
    uint32_t wanted = count ? *count : 1;
    // A nonzero registersRead replaces the requested number. With *count 4 and registersRead 2,
    // data gets 0xA0 and 0xA1 and *count becomes 2; with registersRead 6, four values are written
    // but *count becomes 6.
    if (of(h).registersRead != 0) wanted = of(h).registersRead;
    for (uint32_t i = 0; data && i < wanted && (!count || i < *count); ++i) data[i] = 0xA0 + i;
    if (count) *count = wanted;
    return ORV_StatusOk;
}
ORV_Status fakeWriteRegister(ORV_WrapperInst *h, uint32_t address, uint32_t *, uint32_t *) {
    return record(h, "writeRegister " + std::to_string(address));
}
ORV_Status fakeSetLibParam(ORV_WrapperInst *h, ORV_LibParam p, float) {
    return record(h, "setLibParam " + std::to_string(p));
}
ORV_Status fakeGetLibParam(ORV_WrapperInst *h, ORV_LibParam p, float *v) {
    ORV_Status status = record(h, "getLibParam " + std::to_string(p));
    if (status == ORV_StatusOk) *v = of(h).libParamValue;
    return status;
}
ORV_Status fakeSendReset(ORV_WrapperInst *h) { return record(h, "sendReset"); }
ORV_Status fakeStartGrabbing(ORV_WrapperInst *h, uint8_t *libNameVer, ORV_DeviceInfo *info, ORV_GrabbingConfig *) {
    FakeDevice &device = of(h);
    device.libNameVerAtGrab = reinterpret_cast<const char *>(libNameVer);
    // Drops the copy from an earlier start, so the last one is kept. The new copy is shallow: its
    // pointers still refer to the caller's memory and may be followed only while that lives.
    std::free(device.deviceInfoAtGrab);
    device.deviceInfoAtGrab = static_cast<ORV_DeviceInfo *>(std::malloc(sizeof(ORV_DeviceInfo)));
    std::memcpy(device.deviceInfoAtGrab, info, sizeof *info);
    return record(h, "startGrabbing");
}
// Serves both flashUpdate and flashRead, so the log cannot tell them apart.
ORV_Status fakeFlash(ORV_WrapperInst *h, ORV_FlashUpdateConfig *) { return record(h, "flash"); }
ORV_Status fakeStore(ORV_WrapperInst *h) { return record(h, "writeCurrentConfigToNvm"); }
ORV_Status fakeRestore(ORV_WrapperInst *h) { return record(h, "restoreDefaultConfig"); }

constexpr InterfaceOps kOps = {
    .close = fakeClose,
    .getDeviceInfo = fakeGetDeviceInfo,
    .isRunning = fakeIsRunning,
    .isConnected = fakeIsConnected,
    .setFrameMode = fakeSetFrameMode,
    .getFrame = fakeGetFrame,
    .flushFrameQueue = fakeFlush,
    .setIntegrationTime = fakeSetIntegrationTime,
    .getIntegrationTime = fakeGetIntegrationTime,
    .setFrameRate = fakeSetFrameRate,
    .getFrameRate = fakeGetFrameRate,
    .setModulationFrequency = fakeSetModFreq,
    .getModulationFrequency = fakeGetModFreq,
    .setGlobalOffset = fakeSetGlobalOffset,
    .getGlobalOffset = fakeGetGlobalOffset,
    .readRegister = fakeReadRegister,
    .writeRegister = fakeWriteRegister,
    .setLibParam = fakeSetLibParam,
    .getLibParam = fakeGetLibParam,
    .sendReset = fakeSendReset,
    .startGrabbing = fakeStartGrabbing,
    .flashUpdate = fakeFlash,
    .flashRead = fakeFlash,
    .writeCurrentConfigToNvm = fakeStore,
    .restoreDefaultConfig = fakeRestore,
};

// The position of a row must equal the N of its fakeOpen, because fake() and fakeRow() use the
// same index for device and row.
const Interface kRows[kFakeCount] = {
    {"fake-eth", 1, fakeOpen<0>, kOps},
    {"fake-k40", 2, fakeOpen<1>, kOps},
    {"fake-uart", 3, fakeOpen<2>, kOps},
    {"fake-stream", 15, fakeOpen<3>, kOps},
};

} // namespace

void onEventEx(void *handle, ORV_Status status, const char *text) {
    std::lock_guard lock(eventMutex);
    events.push_back({handle, true, status, text});
}

void onEvent(ORV_Status status, const char *text) {
    std::lock_guard lock(eventMutex);
    events.push_back({nullptr, false, status, text});
}

void Events::clear() {
    std::lock_guard lock(eventMutex);
    events.clear();
}

// Returns a copy, so callers can loop without the lock. texts() and contains() take the lock
// through this call and must not hold it themselves, as the mutex is not recursive.
std::vector<Event> Events::all() {
    std::lock_guard lock(eventMutex);
    return events;
}

std::vector<std::string> Events::texts() {
    std::vector<std::string> result;
    for (const Event &event : all()) result.push_back(event.text);
    return result;
}

bool Events::contains(const std::string &text) {
    for (const Event &event : all())
        if (event.text == text) return true;
    return false;
}

FakeDevice &fake(int index) { return fakes[index]; }
const Interface *fakeRow(int index) { return &kRows[index]; }
std::vector<int> &openOrder() { return order; }

FakeTable::FakeTable(std::vector<int> rows) {
    for (FakeDevice &device : fakes) {
        // Freed before the reset below, which would overwrite the only pointer to it.
        std::free(device.deviceInfoAtGrab);
        device = FakeDevice{};
    }
    order.clear();
    Events::clear();
    for (int index : rows) rows_.push_back(&kRows[index]);
    // The table points into rows_, so the vector must not change once installed.
    orvSetInterfaceTableForTesting(rows_.data(), static_cast<unsigned>(rows_.size()));
}

FakeTable::~FakeTable() {
    // The built-in table comes back before anything is released. Counters and calls stay readable
    // until the next FakeTable; the nulled pointer keeps its constructor from freeing the copy
    // twice.
    orvSetInterfaceTableForTesting(nullptr, 0);
    for (FakeDevice &device : fakes) {
        std::free(device.deviceInfoAtGrab);
        device.deviceInfoAtGrab = nullptr;
    }
}

ORV_Config configWith(int32_t deviceType, uint8_t verbosity) {
    ORV_Config config;
    // Defaults go in first, so that the fields set below are not overwritten.
    ORVinitConfig(&config);
    config.deviceType = deviceType;
    config.verbosity = verbosity;
    config.infoEventEx = onEventEx;
    return config;
}

} // namespace apitest
