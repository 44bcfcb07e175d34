// ORVopen and ORVclose: the open sequence that picks an interface from the
// interface table, and the release of a handle.
#include <velmarix/config.h>
#include <velmarix/usb.h>

#include "core/call_log.h"
#include "core/device_types.h"
#include "core/events.h"
#include "support/guard.h"
#include "api/interface_table.h"
#include "core/log_text.h"
#include "support/queue.h"
#include "velmarix_version.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

using namespace orv;

namespace {

constexpr uint32_t kFrameTimeDeltasCapacity = 50;
constexpr int kVersionMajor = VELMARIX_VERSION_MAJOR, kVersionMinor = VELMARIX_VERSION_MINOR,
              kVersionPatch = VELMARIX_VERSION_PATCH;

const Interface *const *testRows = nullptr;
unsigned testRowCount = 0;

template <typename F>
const void *fnAddress(F function) {
    return reinterpret_cast<const void *>(function);
}

void appendAddress(orv::LogText &log, const char *name, const uint8_t *address, uint8_t length) {
    if (!address || length == 0) return;
    log.append("  %s %d", name, address[0]);
    for (uint8_t i = 1; i < length; ++i) log.append(".%d", address[i]);
}

// The configuration as one line, for the client before any handle exists.
void buildOpenLog(orv::LogText &log, const ORV_Config &c) {
    log.append("ORVopen call:  ");
    log.append("  Velmarix v%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);
    appendAddress(log, "udpDataIpAddr", c.udpDataIpAddr, c.udpDataIpAddrLen);
    if (c.udpDataPort) log.append("  udpDataPort %d", c.udpDataPort);
    appendAddress(log, "udpControlOutIpAddr", c.udpControlOutIpAddr, c.udpControlOutIpAddrLen);
    if (c.udpControlOutPort) log.append("  udpControlOutPort %d", c.udpControlOutPort);
    appendAddress(log, "udpControlInIpAddr", c.udpControlInIpAddr, c.udpControlInIpAddrLen);
    if (c.udpControlInPort) log.append("  udpControlInPort %d", c.udpControlInPort);
    appendAddress(log, "tcpDeviceIpAddr", c.tcpDeviceIpAddr, c.tcpDeviceIpAddrLen);
    if (c.tcpDataPort) log.append("  tcpDataPort %d", c.tcpDataPort);
    if (c.tcpControlPort) log.append("  tcpControlPort %d", c.tcpControlPort);
    if (c.uartPortName) log.append("  uartPortName %s", c.uartPortName);
    if (c.uartBaudRate) log.append("  uartBaudRate %d", static_cast<int>(c.uartBaudRate));
    if (c.uartDataBits) log.append("  uartDataBits %d", c.uartDataBits);
    if (c.uartStopBits) log.append("  uartStopBits %d", c.uartStopBits);
    if (c.uartParity) log.append("  uartParity %d", c.uartParity);
    if (c.uartTransmitterAddress) log.append("  uartTransmitterAddress %d", c.uartTransmitterAddress);
    if (c.uartReceiverAddress) log.append("  uartReceiverAddress %d", c.uartReceiverAddress);
    if (c.deviceType) log.append("  deviceType 0x%x", static_cast<unsigned>(c.deviceType));
    if (c.pon) log.append("  pon %s", c.pon);
    if (c.serialNumber) log.append("  serialNumber %d", static_cast<int>(c.serialNumber));
    if (c.calibFileName) log.append("  calibFileName %s", c.calibFileName);
    if (c.zFactorsFileName) log.append("  zFactorsFileName %s", c.zFactorsFileName);
    if (c.frameMode) log.append("  frameMode %d", c.frameMode);
    if (c.infoEvent) log.append("  infoEvent 0x%p", fnAddress(c.infoEvent));
    if (c.infoEventEx) log.append("  infoEventEx 0x%p", fnAddress(c.infoEventEx));
    if (c.infoEventFilename) log.append("  infoEventFilename %s", c.infoEventFilename);
    if (c.verbosity) log.append("  verbosity %d", c.verbosity);
    if (c.frameArrived) log.append("  frameArrived 0x%p", fnAddress(c.frameArrived));
    if (c.frameArrivedEx) log.append("  frameArrivedEx 0x%p", fnAddress(c.frameArrivedEx));
    if (c.frameQueueLength) log.append("  frameQueueLength %d", c.frameQueueLength);
    if (c.frameQueueMode) log.append("  frameQueueMode %d", c.frameQueueMode);
    if (c.averageWindowLength) log.append("  averageWindowLength %d", c.averageWindowLength);
    if (c.moxstreamFilename) log.append("  moxstreamFilename %s", c.moxstreamFilename);
}

// Releases what the handle itself owns; the interface (if any) is closed already.
void releaseHandle(ORV_WrapperInst *handle) {
    orvFreeInfoEventInst(handle->infoEventInst);
    handle->infoEventInst = nullptr;
    delete handle->frameArrivedInst;
    handle->frameArrivedInst = nullptr;
    (void)OVQclose(&handle->frameTimeDeltas, nullptr);
    delete handle;
}

// The close call log. Returns false only when it was due and its buffer could
// not be allocated.
bool logCloseCall(ORV_WrapperInst *handle) {
    return orv::logIfDue(handle, orv::kChangeThreshold, [&](orv::LogText &log) {
        log.append("handle  0x%p ORVclose call", static_cast<void *>(handle));
    });
}

// A half-built handle of a failed open goes the way of ORVclose (with its
// call log); no interface is open, and the release must happen even when the
// log cannot be written.
void discardHandle(ORV_WrapperInst *handle) {
    (void)logCloseCall(handle);
    releaseHandle(handle);
}

// An interface that failed to open has released its state; make sure no
// pointer of it survives into the next interface's attempt.
void forgetInterfaceState(ORV_WrapperInst *handle) {
    handle->inst = nullptr;
    handle->jpgInst = nullptr;
    handle->undistortInst = nullptr;
    handle->ops = InterfaceOps{};
}

ORV_Status queueSettingsStatus(ORV_InfoEventInst *sink, const ORV_Config &config) {
    if (config.frameQueueLength != 0) {
        if (config.frameQueueMode == ORV_QueueModeDropOldest || config.frameQueueMode == ORV_QueueModeDropCurrent)
            return ORV_StatusOk;
        if (config.frameQueueMode == ORV_QueueModeDoNotQueue)
            orv::event(sink, orv::level::kFailure, ORV_StatusInvalidParameter,
                               "Invalid frameQueueLength - frameQueueMode combination", 0);
        else
            orv::event(sink, orv::level::kFailure, ORV_StatusInvalidParameter,
                               "Invalid frameQueueMode use ORV_QueueModeDropOldest or ORV_QueueModeDropCurrent", 0);
        return ORV_StatusInvalidParameter;
    }
    if (config.frameQueueMode != ORV_QueueModeDoNotQueue) {
        orv::event(sink, orv::level::kFailure, ORV_StatusInvalidParameter, "Invalid frameQueueLength - frameQueueMode combination",
                           0);
        return ORV_StatusInvalidParameter;
    }
    return ORV_StatusOk;
}

// A new handle with its event sink; null when an allocation fails.
ORV_WrapperInst *newHandle(const ORV_Config &config) {
    auto *handle = new (std::nothrow) ORV_WrapperInst{};
    if (!handle) return nullptr;
    handle->infoEventInst = orvCreateInfoEventInst(handle, config.infoEvent, config.infoEventEx,
                                                   config.infoEventFilename, config.verbosity);
    if (!handle->infoEventInst) {
        discardHandle(handle);
        return nullptr;
    }
    return handle;
}

// The part every open shares once the handle has its sink: the queue settings,
// the frame callbacks, the frame-time record, and the rows of `rows` that
// answer to `deviceClass` (any class: all of them), in order, until one opens.
// The handle goes to the client, or it is released with what it holds.
ORV_Status openThroughRows(ORV_Config *config, ORV_WrapperInst *handle, std::span<const Interface *const> rows,
                           int32_t deviceClass, ORV_WrapperInst **clientHandle) {
    if (ORV_Status status = queueSettingsStatus(handle->infoEventInst, *config); status != ORV_StatusOk) {
        discardHandle(handle);
        return status;
    }

    handle->frameArrivedInst = new (std::nothrow) ORV_FrameArrivedInst{handle, config->frameArrived,
                                                                       config->frameArrivedEx};
    if (!handle->frameArrivedInst) {
        discardHandle(handle);
        return ORV_StatusOutOfMemory;
    }

    if (deviceClass == orvClassAny)
        orv::event(handle->infoEventInst, orv::level::kFailure, ORV_StatusInformation,
                           "Trying all interfaces (device type not set)!", 0);

    // Without it the measured frame rate reads 0; the device still works.
    if (OVQinit(kFrameTimeDeltasCapacity, ORV_QueueModeDropOldest, &handle->frameTimeDeltas) != ORV_StatusOk)
        handle->frameTimeDeltas = nullptr;

    // A class with no row fails like an interface that found nothing.
    ORV_Status status = ORV_StatusDeviceUnreachable;
    for (const Interface *row : rows) {
        if (!row || !row->open) continue;
        if (deviceClass != orvClassAny && row->deviceClass != deviceClass) continue;
        // The slots are filled before the interface starts its threads: a
        // frame callback that runs while the open is still going may already
        // call back into the handle.
        handle->ops = row->ops;
        status = row->open(config, handle);
        if (status == ORV_StatusOk) {
            *clientHandle = handle;
            return ORV_StatusOk;
        }
        forgetInterfaceState(handle);
    }
    discardHandle(handle);
    // Trying every interface reports only that none found the device.
    return deviceClass == orvClassAny ? ORV_StatusDeviceUnreachable : status;
}

ORV_Status openSequence(ORV_Config *config, ORV_WrapperInst **clientHandle) {
    if (!config || !clientHandle) return ORV_StatusInvalidParameter;
    *clientHandle = nullptr;

    if (config->verbosity > orv::kChangeThreshold) {
        orv::LogText log(orv::kLogBufferSize);
        if (!log.ok()) return ORV_StatusOutOfMemory;
        buildOpenLog(log, *config);
        // No handle exists yet: straight to the callbacks, never to the log file.
        if (config->infoEventEx) config->infoEventEx(nullptr, ORV_StatusInformation, log.c_str());
        else if (config->infoEvent) config->infoEvent(ORV_StatusInformation, log.c_str());
    }

    ORV_WrapperInst *handle = newHandle(*config);
    if (!handle) return ORV_StatusOutOfMemory;
    ORV_InfoEventInst *sink = handle->infoEventInst;

    const int32_t deviceClass = orvDeviceClass(config->deviceType);
    if (deviceClass < 0) {
        // At the sink's own verbosity, so that it is always delivered.
        orv::event(sink, sink->verbosity.load(), ORV_StatusInvalidParameter, "Invalid device type",
                           config->deviceType);
        discardHandle(handle);
        return ORV_StatusInvalidParameter;
    }
    // The interfaces read the class from the configuration.
    config->deviceType = deviceClass;
    return openThroughRows(config, handle, orvActiveInterfaces(), deviceClass, clientHandle);
}

// The USB bulk interface is never picked by ORVopen: a client names it, and
// its row goes through the same handle building and release.
ORV_Status openUsbBulkHandle(ORV_Config *config, ORV_WrapperInst **clientHandle) {
    if (!config || !clientHandle) return ORV_StatusInvalidParameter;
    *clientHandle = nullptr;
    ORV_WrapperInst *handle = newHandle(*config);
    if (!handle) return ORV_StatusOutOfMemory;
    const Interface *const rows[] = {&orvUsbBulkInterface};
    return openThroughRows(config, handle, rows, orvUsbBulkInterface.deviceClass, clientHandle);
}

// The handles whose close is running. A second ORVclose of the same handle
// meanwhile (two client threads, or a callback of the handle while its close
// joins the thread) is refused without touching the handle, instead of
// releasing it twice. Closes that follow one another cannot be told apart
// from a new handle at the same address: that remains the client's error.
class ClosesInProgress {
public:
    bool enter(const ORV_WrapperInst *handle) {
        std::lock_guard lock(mutex_);
        if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) return false;
        handles_.push_back(handle);
        return true;
    }
    void leave(const ORV_WrapperInst *handle) {
        std::lock_guard lock(mutex_);
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
    }

private:
    std::mutex mutex_;
    std::vector<const ORV_WrapperInst *> handles_;
};

ClosesInProgress &closesInProgress() {
    static ClosesInProgress closes;
    return closes;
}

ORV_Status closeHandle(ORV_WrapperInst **clientHandle) {
    if (!clientHandle || !*clientHandle) return ORV_StatusInvalidParameter;
    ORV_WrapperInst *handle = *clientHandle;

    ClosesInProgress &closes = closesInProgress();
    if (!closes.enter(handle)) return ORV_StatusIllegalOperation;
    // Left after the release: the address stays taken until the handle is gone.
    struct Leave {
        ClosesInProgress &closes;
        const ORV_WrapperInst *handle;
        ~Leave() { closes.leave(handle); }
    } leave{closes, handle};

    if (!logCloseCall(handle)) return ORV_StatusOutOfMemory;

    if (handle->ops.close) {
        // A failing close keeps the handle usable, so the client may try again.
        if (ORV_Status status = handle->ops.close(handle); status != ORV_StatusOk) return status;
    }
    releaseHandle(handle);
    return ORV_StatusOk;
}

} // namespace

std::span<const Interface *const> orvActiveInterfaces() {
    if (testRows) return {testRows, testRowCount};
    return {orvInterfaces, orvInterfaceCount};
}

void orvSetInterfaceTableForTesting(const Interface *const *rows, unsigned count) {
    testRows = rows;
    testRowCount = rows ? count : 0;
}

ORV_Status ORVopen(ORV_Config *config, ORV_WrapperInst **handle) {
    return orv::guard([&] { return openSequence(config, handle); });
}

ORV_Status ORVUSBopenHandle(ORV_Config *config, ORV_WrapperInst **handle) {
    return orv::guard([&] { return openUsbBulkHandle(config, handle); });
}

ORV_Status ORVclose(ORV_WrapperInst **handle) {
    return orv::guard([&] { return closeHandle(handle); });
}
