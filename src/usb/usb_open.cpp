// Opening and closing a USB bulk device, its connection monitor and its frame
// thread, and the interface's row. The row is not in the table ORVopen walks:
// clients open it with ORVUSBopenHandle, which builds the handle as ORVopen does.
#include "usb/usb_inst.h"

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"
#include "recording/recording.h"
#include "core/device_types.h"
#include "core/fanout.h"
#include "support/platform.h"

#include <velmarix/eth.h>

#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// How long a close waits for operations in progress before it gives up with a timeout and leaves
// the record in place.
constexpr uint32_t kCloseTimeoutMs = 10000;
// Upper bound of one frame read. The thread parses each bulk read on its own, so a frame has to
// fit in here whole.
constexpr uint32_t kFrameBufferSize = 811072;
// The frame thread looks at the stop flags only between reads, so this also bounds how long a
// close may wait for it to end.
constexpr int kFrameReadTimeoutMs = 2000;
constexpr uint32_t kBytesReportIntervalMs = 10000;
constexpr int kDrainReadSize = 512;
// A silence this long on the response endpoint ends the open-time drain.
constexpr int kDrainReadTimeoutMs = 100;
// A device that keeps answering the open-time drain is not drained for ever.
constexpr int kDrainMaxReads = 4096;
// Pauses after failed frame reads that return at once (a vanished device
// fails every read immediately): doubling from the first to the last.
constexpr uint32_t kFrameBackoffFirstMs = 50;
// With the first pause of 50 ms the sequence is 50, 100, 200, 400, 800, 1000, and then stays at
// 1000.
constexpr uint32_t kFrameBackoffMaxMs = 1000;
// The monitor sleeps at most this long between looks at its conditions, and
// at least the minimum between two keep-alives.
constexpr uint32_t kMonitorMaxSleepMs = 1000;
constexpr uint32_t kMonitorMinSleepMs = 10;

using orv::event;

// Undoes a partly finished open through the ordinary close, which copes with whatever was not set
// up yet. The caller gets the reason the open failed; the result of the close is dropped.
ORV_Status abandon(ORV_WrapperInst *handle, ORV_Status status) {
    (void)ORVUSBclose(handle);
    return status;
}

// Opens and claims the first device with our ids that lets itself be
// configured; null when none does.
usb_dev_handle *claimFirstDevice(struct usb_device **deviceOut, int *interfaceOut) {
    // The bus list has to be built before the devices on it can be listed. The device pointers
    // found below belong to libusb, not to the caller.
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device; device = device->next) {
            if (device->descriptor.idVendor != orv::kUsbVendorId || device->descriptor.idProduct != orv::kUsbProductId)
                continue;
            // A device that cannot be opened does not end the search; another one with the same
            // ids may still work.
            usb_dev_handle *h = usb_open(device);
            if (!h) continue;
            int interface = 0;
            bool ok = true;
            // Without a configuration descriptor there is nothing to select, so the other branch
            // just claims interface 0.
            if (device->config) {
                ok = usb_set_configuration(h, device->config[0].bConfigurationValue) >= 0;
                // The interface number comes from the first alternate setting of the first
                // interface. If any part of that descriptor chain is absent, the number stays 0.
                if (ok && device->config[0].bNumInterfaces > 0 && device->config[0].interface &&
                    device->config[0].interface[0].num_altsetting > 0 && device->config[0].interface[0].altsetting)
                    interface = device->config[0].interface[0].altsetting[0].bInterfaceNumber;
                ok = ok && usb_claim_interface(h, interface) >= 0;
                // libusb applies the alternate setting to the interface claimed on this handle, so
                // the claim has to come first. If the setting is refused, the claim is given back
                // before the handle is closed below.
                if (ok && usb_set_altinterface(h, 0) < 0) {
                    usb_release_interface(h, interface);
                    ok = false;
                }
            } else {
                ok = usb_claim_interface(h, interface) >= 0;
            }
            // Every failure after usb_open ends here, so a rejected device leaves no open handle
            // behind.
            if (!ok) {
                usb_close(h);
                continue;
            }
            *deviceOut = device;
            *interfaceOut = interface;
            // The caller now owns the open handle. The two outputs are written only on this path,
            // so after a failed search claimedInterface is still -1 and a close has nothing to
            // release.
            return h;
        }
    }
    return nullptr;
}

// Builds the record in the order the later parts depend on: record, configuration checks, queue,
// device, clean endpoints, and the two threads last, because they use all the rest without waiting
// for it. From the moment the record hangs on the handle, every failure has to leave through
// abandon(), or the record and whatever it holds would leak.
ORV_Status openDevice(ORV_Config *config, ORV_WrapperInst *handle) {
    if (!config || !handle) return ORV_StatusInvalidParameter;
    auto *inst = new (std::nothrow) orv::UsbLibInst;
    if (!inst) return ORV_StatusOutOfMemory;
    // Attached before anything else can fail, because both the close and the threads find the
    // record only through the handle.
    handle->inst = inst;

    // Settings this interface cannot honour are reported as warnings, and the open goes on without
    // them.
    if (config->calibFileName)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen usb: Parameter calibFileName ignored, please use ORVflashUpdate()");
    if (config->zFactorsFileName)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen usb: Parameter zFactorsFileName ignored, not supported");
    if (config->wigglingFileName)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen usb: Parameter wigglingFileName ignored, not supported");
    if (config->averageWindowLength)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen usb: Parameter averageWindowLength ignored, not supported");

    // At least one way to deliver frames is required: a callback of either kind or a queue mode.
    // With none of them, every received frame would be lost.
    if (!config->frameArrived && !config->frameArrivedEx && !config->frameQueueMode) {
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter,
              "ORVopen usb: A data interface connection is given, but queueing and frameArrived callback are "
              "disabled");
        return abandon(handle, ORV_StatusInvalidParameter);
    }
    // In all other cases frameQueue stays null. A client that sets only a callback and a queue
    // length of 0, for example, opens without a queue.
    if (config->frameQueueLength != 0 && (config->frameQueueMode == ORV_QueueModeDropOldest ||
                                          config->frameQueueMode == ORV_QueueModeDropCurrent)) {
        // Created before the frame thread starts, since that thread reads the pointer without a
        // lock.
        const ORV_Status status = OFQinit(config->frameQueueLength, config->frameQueueMode, &inst->frameQueue);
        if (status != ORV_StatusOk) {
            event(handle, orv::level::kFailure, status, "ORVopen usb: Error initializing frameQueue", status);
            return abandon(handle, status);
        }
    }

    inst->deviceHandle = claimFirstDevice(&inst->device, &inst->claimedInterface);
    if (!inst->deviceHandle) {
        event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable, "ORVopen usb: No valid usb device found");
        return abandon(handle, ORV_StatusDeviceUnreachable);
    }

    const int reset = usb_reset(inst->deviceHandle);
    if (reset < 0) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen usb: usb_reset failed", reset);
        return abandon(handle, ORV_StatusRuntimeError);
    }
    usb_resetep(inst->deviceHandle, orv::kUsbEndpointResponse);
    usb_resetep(inst->deviceHandle, orv::kUsbEndpointRequest);
    usb_resetep(inst->deviceHandle, orv::kUsbEndpointFrames);
    char drain[kDrainReadSize];
    // Throws away what an earlier session left on the response endpoint, so that the first
    // exchange does not take it for its own answer. The loop ends at the first negative result,
    // normally the timeout of an empty endpoint; a read of zero bytes does not end it. At most
    // 4096 reads of 512 bytes, 2 MiB, are discarded.
    for (int i = 0; i < kDrainMaxReads; ++i) {
        if (usb_bulk_read(inst->deviceHandle, orv::kUsbEndpointResponse, drain, sizeof drain, kDrainReadTimeoutMs) < 0)
            break;
    }

    // A std::thread that cannot be created throws std::system_error; it is caught here so that the
    // open can still be undone and the error code reported.
    try {
        inst->connectionMonitorThread =
            orv::startThread(orvSink(handle), "connectionMonitorThread", orv::usb::connectionMonitorRunFunction, handle);
    } catch (const std::system_error &e) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen usb: Could not start connectionMonitorThread",
              e.code().value());
        return abandon(handle, ORV_StatusRuntimeError);
    }
    // Set only after the thread exists; ORVUSBisRunning reports this flag.
    inst->monitorStarted = true;
    try {
        inst->readFramesThread =
            orv::startThread(orvSink(handle), "readFramesThread", orv::usb::readFramesRunFunction, handle);
    } catch (const std::system_error &e) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen usb: Could not start readFramesThread", e.code().value());
        // The monitor is already running at this point; the close inside abandon() stops and joins
        // it before the record is deleted.
        return abandon(handle, ORV_StatusRuntimeError);
    }
    return ORV_StatusOk;
}

void join(ORV_WrapperInst *handle, std::thread &thread, const char *text) {
    // A thread that was never started, as after an open that failed early, is not joinable and
    // needs nothing.
    if (!thread.joinable()) return;
    try {
        thread.join();
    } catch (const std::system_error &e) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, text, e.code().value());
    }
}

// Takes the record down in the reverse order of its use: refuse new operations, wait for the
// running ones, end both threads, then release the device, the grabber and the queue the threads
// worked with, and last the record itself. Failures of the later steps are only reported, so the
// record is freed in any case once the threads have been dealt with.
ORV_Status closeDevice(ORV_WrapperInst *handle) {
    orv::UsbLibInst *inst = orvUsbInst(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    // A frame or event callback runs on one of the threads the close joins:
    // refused before anything changes, so the handle stays usable.
    const std::thread::id self = std::this_thread::get_id();
    // A default thread id belongs to no running thread, so a thread that never started cannot
    // match here.
    if (inst->readFramesThreadId.load() == self || inst->monitorThreadId.load() == self) {
        event(handle, orv::level::kFailure, ORV_StatusIllegalOperation,
              "ORVclose: Not allowed from a callback of the same handle", ORV_StatusIllegalOperation);
        return ORV_StatusIllegalOperation;
    }
    {
        std::lock_guard lock(inst->useMutex);
        // Set under the mutex that also guards useCount, so the flag changes in a fixed order with
        // the count that is waited for below.
        inst->closing = 1;
    }
    // Sleeping operations have to notice the closing now; otherwise the wait below would last as
    // long as their pauses.
    orvUsbWakeAll(*inst);
    {
        std::unique_lock lock(inst->useMutex);
        if (!inst->useCountChanged.wait_for(lock, std::chrono::milliseconds(kCloseTimeoutMs),
                                            [&] { return inst->useCount <= 0; })) {
            // The event is raised without useMutex held. After this timeout closing stays set and
            // the record stays attached, so a later close can run through the same steps again.
            lock.unlock();
            event(handle, orv::level::kFailure, ORV_StatusTimeOut, "ORVclose: Handle still in use, timeout");
            return ORV_StatusTimeOut;
        }
    }
    inst->readFramesStop = true;
    inst->monitorStop = true;
    // The frame thread may be inside a bulk read, so this join can take up to about the 2000 ms
    // read timeout.
    join(handle, inst->readFramesThread, "ORVclose: Failed to join udpDataThread");
    join(handle, inst->connectionMonitorThread, "ORVclose: Failed to join connectionMonitorThread");

    // Only after both joins: the frame thread reads through this handle and the monitor sends its
    // keep-alives over it. The interface is released first, while the handle is still open.
    if (inst->deviceHandle) {
        if (inst->claimedInterface >= 0) {
            const int r = usb_release_interface(inst->deviceHandle, inst->claimedInterface);
            if (r < 0) event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVclose: Failed to release usb handle", r);
        }
        const int r = usb_close(inst->deviceHandle);
        if (r < 0) event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVclose: Failed to close usb handle", r);
        inst->deviceHandle = nullptr;
    }
    // Taken out of the slot before it is closed, so the record never points to a grabber that is
    // being torn down.
    ORV_GrabInst *grab = inst->grabInst.exchange(nullptr);
    if (grab) {
        const ORV_Status status = OGRBclose(&grab);
        if (status != ORV_StatusOk) event(handle, orv::level::kFailure, status, "ORVclose: Failed to close grabber");
    }
    if (inst->frameQueue) {
        const ORV_Status status = OFQclose(&inst->frameQueue);
        if (status != ORV_StatusOk) event(handle, orv::level::kFailure, status, "ORVclose: Failed to close frameQueue");
    }
    // Detached before the delete, so that a second close finds no record and returns
    // InvalidParameter instead of touching freed memory.
    handle->inst = nullptr;
    delete inst;
    return ORV_StatusOk;
}

} // namespace

namespace orv::usb {

// Each pass sends a keep-alive if one is due and then sleeps until the next is due, a wake or the
// maximum sleep, whichever comes first. An interval of 0 turns the keep-alives off while the
// thread goes on looking.
void connectionMonitorRunFunction(ORV_WrapperInst *handle) {
    orv::UsbLibInst *instPtr = orvUsbInst(handle);
    if (!instPtr) return;
    orv::UsbLibInst &inst = *instPtr;
    inst.monitorThreadId.store(std::this_thread::get_id());
    try {
        event(handle, orv::level::kDetail, ORV_StatusInformation, "ConnectionMonitorThread started");
        while (!inst.closing && !inst.monitorStop) {
            const float interval = inst.keepAliveMsgInterval;
            const uint32_t now = ORVgetTickCount();
            // The signed difference stays right when the 32-bit tick counter wraps. With now at
            // 4294967196 and the due time at 100, the subtraction gives 200: still 200 ms to go.
            const auto untilDue = static_cast<int32_t>(inst.keepAliveTime.load() - now);
            if (interval > 0.0f && untilDue <= 0) {
                const ORV_Status status =
                    orvUsbExchange(handle, ORV_EthCommandKeepAlive, 0, nullptr, 0, nullptr, nullptr);
                if (status == ORV_StatusOk) event(handle, orv::level::kDetail, ORV_StatusInformation, "Alive");
                else event(handle, orv::level::kDetail, ORV_StatusWarning, "Failed to send keep-alive-message", status);
                // An exchange that never reached the wire did not push the
                // time on; the next attempt still waits an interval.
                if (static_cast<int32_t>(inst.keepAliveTime.load() - ORVgetTickCount()) <= 0)
                    inst.keepAliveTime = ORVgetTickCount() + static_cast<uint32_t>(interval * 1000.0f);
            }
            uint32_t sleepMs = kMonitorMaxSleepMs;
            if (interval > 0.0f) {
                const auto left = static_cast<int32_t>(inst.keepAliveTime.load() - ORVgetTickCount());
                // 25000 ms left gives a sleep of 1000, 400 gives 400, and 3 or a time already past
                // gives 10, so the loop cannot spin.
                sleepMs = static_cast<uint32_t>(std::clamp<int32_t>(left, kMonitorMinSleepMs, kMonitorMaxSleepMs));
            }
            std::unique_lock lock(inst.wakeMutex);
            // The flag is part of the condition, so a wake that arrives during the exchange,
            // before this wait begins, is not lost.
            inst.wake.wait_for(lock, std::chrono::milliseconds(sleepMs),
                               [&] { return inst.closing || inst.monitorStop || inst.wakeFlag; });
            // Cleared under wakeMutex. Left set, it would end every following wait at once.
            inst.wakeFlag = false;
        }
        event(handle, orv::level::kDetail, ORV_StatusInformation, "ConnectionMonitorThread terminated");
    } catch (...) {
        // Nothing may leave a library thread; the monitor simply ends.
    }
}

// Reads the frame endpoint until the close, one bulk read per frame, and hands each parsed frame
// on. Callbacks run on this thread, so a slow one delays the next read.
void readFramesRunFunction(ORV_WrapperInst *handle) {
    orv::UsbLibInst *instPtr = orvUsbInst(handle);
    if (!instPtr) return;
    orv::UsbLibInst &inst = *instPtr;
    inst.readFramesThreadId.store(std::this_thread::get_id());
    try {
        event(handle, orv::level::kDetail, ORV_StatusInformation, "readFrames thread started");
        std::vector<uint8_t> buffer(kFrameBufferSize);
        uint32_t lastReport = ORVgetTickCount();
        uint64_t bytes = 0;
        uint32_t backoffMs = 0;
        while (!inst.closing && !inst.readFramesStop) {
            // The unsigned difference of two ticks holds across a wrap of the counter.
            if (ORVgetTickCount() - lastReport >= kBytesReportIntervalMs) {
                // The format takes an int, so the 64-bit sum is capped: 5000000000 bytes would be
                // reported as 2147483647.
                orv::eventf(orvSink(handle), orv::level::kDetail, ORV_StatusInformation, 0, "USB data: %d bytes received",
                          static_cast<int>(std::min<uint64_t>(bytes, INT32_MAX)));
                bytes = 0;
                lastReport = ORVgetTickCount();
            }
            // Taken before the lock, so time spent waiting for dataMutex counts as part of the
            // read.
            const uint32_t started = ORVgetTickCount();
            int result = 0;
            {
                std::lock_guard lock(inst.dataMutex);
                result = usb_bulk_read(inst.deviceHandle, orv::kUsbEndpointFrames,
                                       reinterpret_cast<char *>(buffer.data()), static_cast<int>(buffer.size()),
                                       kFrameReadTimeoutMs);
            }
            // Any completed read, even an empty one, proves the device is there. Errors other than
            // -ENODEV, such as a timeout while no frames are sent, leave the flag as it was.
            if (result >= 0) inst.deviceLost = false;
            else if (result == -ENODEV) inst.deviceLost = true;
            if (result <= 0) {
                if (result < 0) event(handle, orv::level::kFrameAssembly, ORV_StatusInformation, "readFramesRunFunction read header error", result);
                // A read that fails (or brings nothing) at once would turn
                // this loop into a spin: pause, longer each time.
                if (ORVgetTickCount() - started < kFrameBackoffFirstMs) {
                    backoffMs = backoffMs == 0 ? kFrameBackoffFirstMs : std::min(2 * backoffMs, kFrameBackoffMaxMs);
                    orvUsbSleepUnlessClosing(inst, backoffMs);
                } else {
                    // The read took at least 50 ms, as a plain timeout does, and so paced the loop
                    // by itself; the next quick failure starts again at 50 ms.
                    backoffMs = 0;
                }
                continue;
            }
            backoffMs = 0;
            bytes += static_cast<uint32_t>(result);
            ORV_Frame *frame = nullptr;
            // Only the bytes actually received are parsed; the rest of the buffer still holds
            // older data. The grabber is loaded anew for each frame because grabbing may start
            // while frames already flow.
            if (ORVparseFrame(handle, buffer.data(), static_cast<uint32_t>(result), &frame) == ORV_StatusOk && frame)
                ORVgrabCallbackEnqueue(handle, inst.grabInst.load(), inst.frameQueue, frame);
        }
        event(handle, orv::level::kDetail, ORV_StatusInformation, "readFrames thread terminated");
    } catch (...) {
        // Out of memory for the buffer, or a throwing callback: the thread ends.
    }
}

} // namespace orv::usb

ORV_Status ORVUSBopen(ORV_Config *config, ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return openDevice(config, handle); });
}

ORV_Status ORVUSBclose(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return closeDevice(handle); });
}

bool ORVUSBisRunning(ORV_WrapperInst *handle) {
    const orv::UsbLibInst *inst = orvUsbInst(handle);
    return inst && inst->monitorStarted;
}

bool ORVUSBisConnected(ORV_WrapperInst *handle) {
    const orv::UsbLibInst *inst = orvUsbInst(handle);
    // deviceLost starts out false, so a freshly opened device counts as connected until a transfer
    // finds it gone.
    return inst && !inst->deviceLost;
}

ORV_Status ORVUSBstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                               ORV_GrabbingConfig *grabbingConfig) {
    return orv::guard([&]() -> ORV_Status {
        orv::UsbLibInst *inst = orvUsbInst(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        // The slot is the atomic pointer the frame thread loads for each frame, so no restart of
        // that thread is needed.
        return orvStartGrabbingInSlot(inst->grabInst, handle, libNameVer, deviceInfo, grabbingConfig);
    });
}

// The row of the USB bulk interface. ORVopen never picks it: ORVUSBopenHandle
// (api/open.cpp) opens through it alone. Flash transfers are not offered.
extern const orv::Interface orvUsbBulkInterface;
// The extern declaration gives this object external linkage; a const at namespace scope would
// otherwise be visible only in this file.
const orv::Interface orvUsbBulkInterface = {
    .name = "USB bulk",
    .deviceClass = orvClassUsb,
    .open = ORVUSBopen,
    .ops =
        {
            .close = ORVUSBclose,
            .getDeviceInfo = ORVUSBgetDeviceInfo,
            .isRunning = ORVUSBisRunning,
            .isConnected = ORVUSBisConnected,
            .setFrameMode = ORVUSBsetFrameMode,
            .getFrame = ORVUSBgetFrame,
            .flushFrameQueue = ORVUSBflushFrameQueue,
            .setIntegrationTime = ORVUSBsetIntegrationTime,
            .getIntegrationTime = ORVUSBgetIntegrationTime,
            .setFrameRate = ORVUSBsetFrameRate,
            .getFrameRate = ORVUSBgetFrameRate,
            .setModulationFrequency = ORVUSBsetModulationFrequency,
            .getModulationFrequency = ORVUSBgetModulationFrequency,
            .setGlobalOffset = ORVUSBsetGlobalOffset,
            .getGlobalOffset = ORVUSBgetGlobalOffset,
            .readRegister = ORVUSBreadRegister,
            .writeRegister = ORVUSBwriteRegister,
            .setLibParam = ORVUSBsetLibParam,
            .getLibParam = ORVUSBgetLibParam,
            .sendReset = ORVUSBsendReset,
            .startGrabbing = ORVUSBstartGrabbing,
            .writeCurrentConfigToNvm = ORVUSBwriteCurrentConfigToNvm,
            .restoreDefaultConfig = ORVUSBrestoreDefaultConfig,
        },
};
