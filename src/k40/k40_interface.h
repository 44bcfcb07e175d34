// The K40 interface: the record behind a handle opened on a K40 USB camera,
// and the operations that fill the handle's slots. k40_interface.cpp opens,
// streams and closes; k40_registers.cpp holds registers, settings, device
// information and flash; k40_discovery.cpp the USB search.
#pragma once

#include "core/handle.h"
#include "core/records.h"
#include "support/queue.h"

#include <velmarix/discovery.h>
#include <velmarix/flash.h>
#include <velmarix/k40.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

struct ORV_GrabInst;

namespace orv::k40 {

// The product table: order number + suffix is the PON; row r has product code
// r + 1 (bits 31..20 of register 1).
struct Product {
    const char *pon;
    uint32_t productCode;
    int32_t deviceType;
};
inline constexpr std::array<Product, 5> kProducts = {{
    {"731-4408-1", 1, 41924},
    {"742-5519-1", 2, 41924},
    {"742-5519-2", 3, 41924},
    {"731-4662-1", 4, 5035},
    {"753-4662-2", 5, 5035},
}};

// Library registers, answered by the interface itself.
inline constexpr uint32_t kRegImgProcConfig = 0x1E0;
inline constexpr uint32_t kRegFilterBilateralConfig2 = 0x1E6;

// Largest raw frame: four sub-images.
inline constexpr uint32_t kMaxRawFrameBytes = 4 * 38912;

// The interface record of one open handle.
struct K40Inst {
    // The driver slot; -1 while none is held (before the open, and while the
    // camera is lost).
    std::atomic<int32_t> slot{-1};
    std::mutex handleMutex;
    std::atomic<uint8_t> closing{0};
    std::atomic<uint8_t> pauseCaptureThread{0};
    std::atomic<uint8_t> outputPhase{0};
    std::thread captureThread;
    std::atomic<uint8_t> abortCaptureThread{0};
    // The idle capture thread waits here; woken when the pause ends or the
    // handle closes.
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
    std::vector<float> calibX, calibY, calibZ; // empty without a calibration file
    std::atomic<int32_t> frameMode{0};
    std::atomic<uint32_t> rawDataSize{0};
    OFQ frameQueue = nullptr;
    std::atomic<uint32_t> imgProcConfig{0};
    std::atomic<uint32_t> filterBilateralConfig2{3};
    uint32_t firmwareVersion = 0;
    std::atomic<ORV_GrabInst *> grabInst{nullptr};
    // Register 1 (product code, serial number) as read when the capture
    // thread starts; 0 when unknown.
    uint32_t identity = 0;
    // Set by the capture thread while the camera does not answer; cleared
    // when the same camera is back.
    std::atomic<bool> deviceLost{false};
};

// Sets or clears the pause of the capture thread (or its abort) and wakes it.
inline void setCaptureFlag(K40Inst *inst, std::atomic<uint8_t> K40Inst::*flag, uint8_t value) {
    {
        std::lock_guard lock(inst->pauseMutex);
        (inst->*flag) = value;
    }
    inst->pauseWake.notify_all();
}

// The record of a handle, or null.
inline K40Inst *instOf(ORV_WrapperInst *handle) { return handle ? static_cast<K40Inst *>(handle->inst) : nullptr; }

// A firmware date code rearranged as year, month, day; newer firmware was
// built after 15 July 2014.
inline uint32_t rearrangedDateCode(uint32_t v) {
    return (v & 0xFFFF) << 16 | ((v >> 16) & 0xFF) << 8 | (v >> 24);
}
inline bool isNewerFirmware(uint32_t dateCode) { return rearrangedDateCode(dateCode) > 0x20140715; }

// Owners of the records the library hands out, released with their free
// functions.
struct DeviceInfoDeleter {
    void operator()(ORV_DeviceInfo *info) const noexcept { orv::freeDeviceInfo(info); }
};
using DeviceInfoPtr = std::unique_ptr<ORV_DeviceInfo, DeviceInfoDeleter>;
struct FrameDeleter {
    void operator()(ORV_Frame *frame) const noexcept { ORVfreeFrame(&frame); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;

// ORVK40flashUpdate with an explicit progress callback (may be null).
ORV_Status flashUpdateWithProgress(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                                   ORV_ProgressReport progressReport);

} // namespace orv::k40

// The exported operations and the discovery are declared in <velmarix/k40.h>.
