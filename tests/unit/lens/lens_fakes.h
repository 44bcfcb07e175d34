// A handle whose flash read operation serves records from memory, with a
// count of the reads per target and a record of the events.
#pragma once

#include <velmarix/velmarix.h>

#include "core/events.h"
#include "core/handle.h"
#include "lens/undistort.h"
#include "lens/undistort_state.h"

#include "event_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace lenstest {

using Bytes = std::vector<uint8_t>;

inline void putLe16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void putLe32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void putLeFloat(Bytes &b, size_t at, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putLe32(b, at, v);
}

// A geometric lens model record: tag words, version, flags; the rest zero.
inline Bytes geomRecord(uint16_t flags, uint16_t version = 1, size_t size = 356) {
    Bytes r(size, 0);
    if (size >= 2) putLe16(r, 0, 0x9E17);
    if (size >= 4) putLe16(r, 2, 0xA35C);
    if (size >= 6) putLe16(r, 4, version);
    if (size >= 20) putLe16(r, 18, flags);
    return r;
}

// Writes intrinsic set `set` (0 or 1) into a model record.
inline void putSet(Bytes &r, int set, uint16_t xRes, uint16_t yRes, const float pinhole[4], const float dist[8],
                   uint16_t tag = 0) {
    putLe16(r, 6 + 2 * set, tag);
    putLe16(r, 10 + 4 * set, xRes);
    putLe16(r, 12 + 4 * set, yRes);
    for (int i = 0; i < 4; ++i) putLeFloat(r, 64 + 16 * set + 4 * i, pinhole[i]);
    for (int i = 0; i < 8; ++i) putLeFloat(r, 96 + 32 * set + 4 * i, dist[i]);
}

// A color intrinsics record of `size` bytes (values beyond it are cut off).
inline Bytes metrilusRecord(uint16_t xRes, uint16_t yRes, const float values[9], size_t size = 48) {
    Bytes r(48, 0);
    putLe32(r, 0, 0x2EB27A52);
    putLe32(r, 4, yRes);
    putLe32(r, 8, xRes);
    for (int i = 0; i < 9; ++i) putLeFloat(r, 12 + 4 * i, values[i]);
    r.resize(size);
    return r;
}

// Flash contents by target, the reads made, and the events seen.
struct FakeFlash {
    std::map<ORV_FlashTarget, Bytes> records;
    std::map<ORV_FlashTarget, int> reads;
    testsupport::EventCapture events;
    ORV_Status failure = ORV_StatusOk; // returned by every read when set

    static FakeFlash *&current() {
        static FakeFlash *f = nullptr;
        return f;
    }
    static ORV_Status read(ORV_WrapperInst *, ORV_FlashUpdateConfig *config) {
        FakeFlash &f = *current();
        f.reads[config->target]++;
        if (f.failure != ORV_StatusOk) return f.failure;
        auto it = f.records.find(config->target);
        if (it == f.records.end()) return ORV_StatusIllegalOperation;
        if (it->second.size() > config->dataLen) {
            config->dataLen = 0;
            return ORV_StatusOutOfMemory;
        }
        std::memcpy(config->data, it->second.data(), it->second.size());
        config->dataLen = uint32_t(it->second.size());
        return ORV_StatusOk;
    }
    static void event(void *handle, ORV_Status status, const char *text) {
        current()->events.record(handle, status, text);
    }
    int totalReads() const {
        int n = 0;
        for (auto &[target, count] : reads) n += count;
        return n;
    }
    bool hasEvent(const std::string &text) const { return events.hasPrefix(text); }
};

// A handle with only the flash read operation and an undistortion state.
class FakeHandle {
public:
    explicit FakeHandle(FakeFlash &flash) {
        FakeFlash::current() = &flash;
        handle_.infoEventInst = orvCreateInfoEventInst(&handle_, nullptr, FakeFlash::event, nullptr, 10);
        handle_.ops.flashRead = FakeFlash::read;
        EXPECT_EQ(ORVundistortInit(&handle_), ORV_StatusOk);
        // The undistortion reads through the Ethernet interface; here through the fake.
        EXPECT_EQ(orvUndistortSetFlashRead(&handle_, FakeFlash::read), ORV_StatusOk);
    }
    ~FakeHandle() {
        if (handle_.undistortInst) ORVundistortClose(&handle_);
        orvFreeInfoEventInst(handle_.infoEventInst);
        FakeFlash::current() = nullptr;
    }
    FakeHandle(const FakeHandle &) = delete;
    FakeHandle &operator=(const FakeHandle &) = delete;
    ORV_WrapperInst *get() { return &handle_; }

private:
    ORV_WrapperInst handle_{};
};

} // namespace lenstest
