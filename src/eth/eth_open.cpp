// Opening and closing an Ethernet device, and its row in the interface table.
#include "eth/connection.h"
#include "eth/udp_stream.h"

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"
#include "lens/undistort.h"
#include "lens/undistort_state.h"
#include "format/jpeg_switch.h"
#include "recording/recording.h"
#include "support/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orv;

namespace {

// Builds and takes down the connection record of a handle. An open attaches the record, prepares
// the handle's state, copies the addresses, starts the monitor thread, waits for the channels,
// checks the device's identity and starts the frame thread last. A failure after the record is
// attached goes through abandon into the normal close, so the close has to cope with a half-built
// record. The close sets the closing flag, wakes the waiters, waits for the use count to drop,
// joins the threads and then releases what they used.
constexpr uint32_t kOpenTimeoutMs = 5000;
// Longest wait for operations and threads to give up their use counts before a close returns
// TimeOut.
constexpr uint32_t kCloseTimeoutMs = 10000;

using orv::event;

// Fails the open after the record exists: closes what was made so far.
ORV_Status abandon(ORV_WrapperInst *handle, ORV_Status status) {
    (void)ORVETHclose(handle);
    // The close's own result is dropped, so the client learns why the open failed.
    return status;
}

// Refuses a length other than 4 before touching the destination, so a refused address leaves the
// record's zeros in place.
bool copyIpv4(const uint8_t *from, uint8_t length, uint8_t *to, uint8_t *toLength) {
    if (length != 4) return false;
    std::memcpy(to, from, 4);
    *toLength = 4;
    return true;
}

bool alive(const std::atomic<uint8_t> &state) { return state == ORV_EthConnectionStatusAlive; }

// The device's product order number: from registers 0x570..0x572 when the
// first two are set, else the text of its device type.
std::string productOrderNumber(ORV_WrapperInst *handle, int32_t deviceType) {
    uint32_t part[3] = {0, 0, 0};
    // A failed read counts as a part that is not set, so a device without these registers falls
    // back to the table.
    if (ORVETHreadRegister(handle, 0x570, &part[0], nullptr) != ORV_StatusOk) part[0] = 0;
    if (part[0] != 0 && ORVETHreadRegister(handle, 0x571, &part[1], nullptr) != ORV_StatusOk) part[1] = 0;
    if (part[0] != 0 && part[1] != 0 && ORVETHreadRegister(handle, 0x572, &part[2], nullptr) != ORV_StatusOk)
        part[2] = 0;
    if (part[0] != 0 && part[1] != 0) {
        char text[20];
        // The parts 12, 345 and 1 give "012-0345-1". The third part may be missing and is then
        // printed as 0.
        std::snprintf(text, sizeof text, "%03d-%04d-%d", static_cast<int>(part[0]), static_cast<int>(part[1]),
                      static_cast<int>(part[2]));
        return text;
    }
    const char *fromTable = orvEthProductOrderNumber(deviceType);
    // A std::string must not be built from a null pointer, so a device type without a text becomes
    // an empty string, which checkIdentityAndMode treats as no match.
    return fromTable ? fromTable : "";
}

// The configuration's settings that this interface ignores, each with a warning.
void warnIgnoredSettings(ORV_WrapperInst *handle, const ORV_Config &config) {
    // None of these settings stops the open.
    if (config.calibFileName)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Parameter calibFileName ignored, please use ORVflashUpdate()");
    if (config.zFactorsFileName)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Parameter zFactorsFileName ignored, not supported");
    if (config.wigglingFileName)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Parameter wigglingFileName ignored, not supported");
    if (config.averageWindowLength)
        event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Parameter averageWindowLength ignored, not supported");
}

// The handle's undistortion and JPEG state, the frame queue and the wake
// descriptor. On failure the event is reported and the status returned; the
// caller abandons the open.
ORV_Status prepareHandleState(ORV_WrapperInst *handle, ORV_EthLibInst *inst, const ORV_Config &config) {
    // closeDevice tests the undistortion, JPEG, queue and wake members before using them, so a
    // return halfway through leaves a handle that abandon can take apart.
    ORV_Status status = ORVundistortInit(handle);
    if (status != ORV_StatusOk) {
        event(handle, orv::level::kFailure, status, "ORVopen Eth: Error initializing undistort");
        return status;
    }
    // The lens parameters of a new colour resolution come from this device's flash.
    (void)orvUndistortSetFlashRead(handle, ORVETHflashRead);
    status = ORVjpgInit(handle);
    if (status != ORV_StatusOk) {
        event(handle, orv::level::kFailure, status, "ORVopen Eth: Error initializing jpg");
        return status;
    }
    // With a zero length or another mode the queue pointer stays null, and the close skips it.
    if (config.frameQueueLength != 0 &&
        (config.frameQueueMode == ORV_QueueModeDropOldest || config.frameQueueMode == ORV_QueueModeDropCurrent)) {
        status = OFQinit(config.frameQueueLength, config.frameQueueMode, &inst->frameQueue);
        if (status != ORV_StatusOk) {
            event(handle, orv::level::kFailure, status, "ORVopen Eth: Error initializing frameQueue");
            return status;
        }
    }
    // Wakes every socket wait of this connection once it closes.
    inst->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without this descriptor a close could not cut the socket waits short, so the open does not
    // go on.
    if (!inst->wakeFd) {
        event(handle, orv::level::kDetail, ORV_StatusRuntimeError, "ORVopen Eth: Cannot init controlMutex", errno);
        return ORV_StatusRuntimeError;
    }
    return ORV_StatusOk;
}

// Which channels the configuration names.
struct Channels {
    // True when both an address and a nonzero port are given; the same holds for the two control
    // channels.
    bool data;
    bool udpControl;
    bool tcpControl;
};

// Copies the addresses and ports into the record and sets the channels'
// states; InvalidParameter (with its event) for an address that is not IPv4.
ORV_Status takeAddresses(ORV_WrapperInst *handle, ORV_EthLibInst *inst, const ORV_Config &config,
                         const Channels &channels) {
    // One row of the table below: where an address comes from, where its bytes and length go, and
    // the event text for a wrong length.
    struct Address {
        const uint8_t *from;
        uint8_t length;
        uint8_t *to;
        uint8_t *toLength;
        const char *text;
    };
    const Address addresses[] = {
        {config.udpDataIpAddr, config.udpDataIpAddrLen, inst->udpDataIpAddr, &inst->udpDataIpAddrLen,
         "ORVopen Eth: Only IPv4 supported, set udpDataIpAddrLen = 4"},
        {config.udpControlOutIpAddr, config.udpControlOutIpAddrLen, inst->udpControlOutIpAddr,
         &inst->udpControlOutIpAddrLen, "ORVopen Eth: Only IPv4 supported, set udpControlOutIpAddrLen = 4"},
        {config.udpControlInIpAddr, config.udpControlInIpAddrLen, inst->udpControlInIpAddr,
         &inst->udpControlInIpAddrLen, "ORVopen Eth: Only IPv4 supported, set udpControlInIpAddrLen = 4"},
        {config.tcpDeviceIpAddr, config.tcpDeviceIpAddrLen, inst->tcpDeviceIpAddr, &inst->tcpDeviceIpAddrLen,
         "ORVopen Eth: Only IPv4 supported, set tcpDeviceIpAddrLen = 4"},
    };
    for (const Address &a : addresses) {
        // A null address is skipped whatever its length says. The first bad one ends the copying,
        // and the caller abandons the open.
        if (a.from && !copyIpv4(a.from, a.length, a.to, a.toLength)) {
            event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, a.text);
            return ORV_StatusInvalidParameter;
        }
    }
    // Kept as a flag because a missing address leaves zeros in the record, which could not be told
    // from a given 0.0.0.0.
    inst->udpControlInIpAddrGiven = config.udpControlInIpAddr != nullptr;
    inst->udpControlCallbackAddrLen = 4;
    inst->udpDataPort = config.udpDataPort;
    inst->udpControlOutPort = config.udpControlOutPort;
    inst->udpControlInPort = config.udpControlInPort;
    inst->tcpControlPort = config.tcpControlPort;

    inst->udpDataSocket = kSocketNone;
    inst->udpControlSocket = kSocketNone;
    inst->tcpControlSocket = kSocketNone;
    // Pending marks a channel that still has to come up, None one that was not asked for.
    // waitUntilConnected waits for Alive, while ORVETHisConnected accepts None as well.
    auto initial = [](bool given) { return given ? ORV_EthConnectionStatusPending : ORV_EthConnectionStatusNone; };
    inst->udpDataConnectionStatus = initial(channels.data);
    inst->udpControlConnectionStatus = initial(channels.udpControl);
    inst->tcpControlConnectionStatus = initial(channels.tcpControl);
    return ORV_StatusOk;
}

// Waits up to the open time-out until the channels the configuration names
// are up: DeviceUnreachable (with its event) when they are not.
ORV_Status waitUntilConnected(ORV_WrapperInst *handle, ORV_EthLibInst *inst, const Channels &channels) {
    const bool control = channels.udpControl || channels.tcpControl;
    auto ready = [&] {
        // One live control channel is enough, even when both UDP and TCP control are configured.
        const bool controlUp = alive(inst->udpControlConnectionStatus) || alive(inst->tcpControlConnectionStatus);
        if (channels.data && control) return alive(inst->udpDataConnectionStatus) && controlUp;
        if (channels.data) return alive(inst->udpDataConnectionStatus);
        // Reached for a connection without a data channel. openDevice has already refused a
        // configuration with no channel at all.
        return controlUp;
    };
    std::unique_lock lock(inst->monitorMutex);
    // The predicate is tested before sleeping, after each wake-up and once more at the time-out,
    // so a channel that came up earlier or at the last moment still counts.
    if (!inst->monitorWake.wait_for(lock, std::chrono::milliseconds(kOpenTimeoutMs), ready)) {
        // The mutex is released first so that the monitor thread is not held up while the event is
        // delivered.
        lock.unlock();
        event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable, "ORVopen Eth: Timeout, aborting connecting to the device");
        return ORV_StatusDeviceUnreachable;
    }
    return ORV_StatusOk;
}

// Over a control channel that is up: checks the product order number and
// serial number the configuration asks for (DeviceUnreachable when the device
// is another one) and sets the frame mode.
ORV_Status checkIdentityAndMode(ORV_WrapperInst *handle, const ORV_Config &config) {
    uint32_t deviceType = 0;
    // The read is made even when no product order number is asked for, so a control channel that
    // cannot answer it fails the open here.
    ORV_Status status = ORVETHreadRegister(handle, 6, &deviceType, nullptr);
    if (status != ORV_StatusOk) return status;
    if (config.pon) {
        const std::string pon = productOrderNumber(handle, static_cast<int32_t>(deviceType));
        // A substring match: asking for "012-0345" accepts a device that reports "012-0345-1".
        if (pon.empty() || pon.find(config.pon) == std::string::npos) {
            event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Connected, but PON does not match");
            return ORV_StatusDeviceUnreachable;
        }
    }
    if (config.serialNumber != 0) {
        // The serial number spans two registers, low half first: 0x5678 and 0x1234 give
        // 0x12345678.
        uint32_t halves[2] = {0, 0};
        uint32_t count = 2;
        status = ORVETHreadRegister(handle, 12, halves, &count);
        if (status != ORV_StatusOk) return status;
        const uint32_t serial = (halves[0] & 0xFFFF) | (halves[1] << 16);
        if (serial != config.serialNumber) {
            // The event carries the serial number that was read, so the client can see which
            // device answered.
            event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Connected, but serial number does not match",
                  static_cast<int32_t>(serial));
            return ORV_StatusDeviceUnreachable;
        }
    }
    status = ORVETHsetFrameMode(handle, config.frameMode);
    // A frame mode that could not be set is reported but does not fail the open.
    if (status != ORV_StatusOk) event(handle, orv::level::kFailure, status, "ORVopen Eth: Error in ORVsetFrameMode");
    return ORV_StatusOk;
}

ORV_Status openDevice(ORV_Config *config, ORV_WrapperInst *handle) {
    if (!config || !handle) {
        event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVopen Eth: Parameters config or handle missing");
        return ORV_StatusInvalidParameter;
    }
    // Refused before anything is allocated, so these early exits return directly and need no
    // abandon.
    if (!config->tcpDeviceIpAddr && !config->udpControlOutIpAddr && !config->udpDataIpAddr) {
        event(handle, orv::level::kDetail, ORV_StatusInvalidParameter,
              "ORVopen Eth: Parameters tcpDeviceIpAddr, udpControlOutIpAddr and udpDataIpAddr missing");
        return ORV_StatusInvalidParameter;
    }
    auto *inst = new (std::nothrow) ORV_EthLibInst;
    if (!inst) {
        event(handle, orv::level::kDetail, ORV_StatusOutOfMemory, "ORVopen Eth: Cannot allocate");
        return ORV_StatusOutOfMemory;
    }
    // Attached before the first step that can fail, because abandon finds the record through the
    // handle.
    handle->inst = inst;

    warnIgnoredSettings(handle, *config);
    ORV_Status status = prepareHandleState(handle, inst, *config);
    if (status != ORV_StatusOk) return abandon(handle, status);

    const Channels channels{config->udpDataIpAddr && config->udpDataPort != 0,
                            config->udpControlOutIpAddr && config->udpControlOutPort != 0,
                            config->tcpDeviceIpAddr && config->tcpControlPort != 0};
    // Catches addresses given without a port, which pass the earlier test for missing addresses.
    if (!channels.data && !channels.udpControl && !channels.tcpControl) {
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen Eth: No connection information. Aborting.");
        return abandon(handle, ORV_StatusInvalidParameter);
    }
    // Frames would have nowhere to go without a callback or a queue mode.
    if (channels.data && !config->frameArrived && !config->frameArrivedEx && !config->frameQueueMode) {
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter,
              "ORVopen Eth: A data interface connection is given, but queueing and frameArrived callback are "
              "disabled");
        return abandon(handle, ORV_StatusInvalidParameter);
    }
    // Has to come before the monitor starts: that thread works on the same record, and the plain
    // address and port fields have no lock.
    status = takeAddresses(handle, inst, *config, channels);
    if (status != ORV_StatusOk) return abandon(handle, status);

    // When the thread cannot be created its member stays empty, and join skips it during the
    // abandon.
    try {
        inst->connectionMonitorThread =
            orv::startThread(orvSink(handle), "connectionMonitorThread", connectionMonitorRunFunction, handle);
    } catch (const std::system_error &e) {
        event(handle, orv::level::kDetail, ORV_StatusRuntimeError, "ORVopen Eth: Could not start connectionMonitorThread",
              e.code().value());
        return abandon(handle, ORV_StatusRuntimeError);
    }
    // ORVETHisRunning reads this flag, so it reports true while the open is still waiting for the
    // channels.
    inst->monitorStarted = true;

    status = waitUntilConnected(handle, inst, channels);
    if (status != ORV_StatusOk) return abandon(handle, status);
    // A connection with just a data channel has no way to read registers, so its identity is not
    // checked and its frame mode is not set.
    if (alive(inst->udpControlConnectionStatus) || alive(inst->tcpControlConnectionStatus)) {
        status = checkIdentityAndMode(handle, *config);
        if (status != ORV_StatusOk) return abandon(handle, status);
    }

    if (config->udpDataIpAddr) {
        // Started last, so that a device refused by the identity check has no frame thread working
        // for it.
        try {
            inst->udpDataThread = orv::startThread(orvSink(handle), "udpDataThread", udpDataRunFunction, handle);
        } catch (const std::system_error &e) {
            event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen Eth: Could not start udpDataThread", e.code().value());
            return abandon(handle, ORV_StatusRuntimeError);
        }
    }
    return ORV_StatusOk;
}

ORV_Status join(ORV_WrapperInst *handle, std::thread &thread, const char *text) {
    // Covers a thread that was never started and one that an earlier close attempt has already
    // joined, so a close can be repeated.
    if (!thread.joinable()) return ORV_StatusOk;
    try {
        thread.join();
    } catch (const std::system_error &e) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, text, e.code().value());
        return ORV_StatusRuntimeError;
    }
    return ORV_StatusOk;
}

ORV_Status closeDevice(ORV_WrapperInst *handle) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    // A completed close leaves no record on the handle, so a second one ends here.
    if (!inst) return ORV_StatusInvalidParameter;

    {
        std::unique_lock lock(inst->handleMutex);
        inst->closing = 1;
    }
    {
        // Taking and releasing the mutex is enough. A waiter that tested its condition just before
        // closing was set is asleep by the time this lock is granted, so the notification below
        // reaches it instead of being lost.
        std::lock_guard lock(inst->monitorMutex);
    }
    inst->monitorWake.notify_all();
    // Empty when the open failed before the descriptor was made.
    if (inst->wakeFd) {
        // An eventfd takes an 8-byte integer. It stays readable until someone reads it, so one
        // write can wake several waits.
        const uint64_t one = 1;
        (void)!::write(inst->wakeFd.get(), &one, sizeof one);
    }
    {
        std::unique_lock lock(inst->handleMutex);
        // Threads hold a use count while they run, so this wait covers them too and the joins
        // below should not take long.
        if (!inst->useCountChanged.wait_for(lock, std::chrono::milliseconds(kCloseTimeoutMs),
                                            [&] { return inst->handleUseCount <= 0; })) {
            lock.unlock();
            // The record stays attached and the threads are not joined, so nothing still in use is
            // released and the close can be tried again.
            event(handle, orv::level::kFailure, ORV_StatusTimeOut, "ORVclose: Handle still in use, timeout");
            return ORV_StatusTimeOut;
        }
    }

    // Both threads have to be gone before anything they use is released. A failed join returns
    // with the record in place, since deleting it could pull it from under a running thread.
    ORV_Status status = join(handle, inst->udpDataThread, "ORVclose: Failed to join udpDataThread");
    if (status != ORV_StatusOk) return status;
    status = join(handle, inst->connectionMonitorThread, "ORVclose: Failed to join connectionMonitorThread");
    if (status != ORV_StatusOk) return status;

    // The monitor woke the frame thread; now that it has ended the data
    // socket can be closed without pulling it from under a recvfrom.
    const int data = inst->udpDataSocket.exchange(kSocketNone);
    // While no socket is open the member holds -100, so the test skips it. The exchange above
    // keeps a repeated close from closing the same descriptor twice.
    if (data >= 0) {
        if (::close(data) == 0) {
            inst->udpDataConnectionStatus = ORV_EthConnectionStatusClosed;
            event(handle, orv::level::kConnection, ORV_StatusInformation, "UDP data: Connection closed");
        } else {
            // A failed close of the socket is just a warning; the teardown goes on.
            event(handle, orv::level::kConnection, ORV_StatusWarning, "UDP data: Connection close FAILED", errno);
        }
    }

    ORV_GrabInst *grab = inst->grabInst.exchange(nullptr);
    if (grab) {
        status = OGRBclose(&grab);
        if (status != ORV_StatusOk) {
            // The recorder goes back into its slot so that another close can find it and try
            // again.
            inst->grabInst = grab;
            event(handle, orv::level::kFailure, status, "ORVclose: Failed to close grabber");
            return status;
        }
    }
    // These members are tested one by one, because an abandoned open may have made some of them
    // and not the others.
    if (handle->undistortInst) {
        status = ORVundistortClose(handle);
        if (status != ORV_StatusOk) {
            event(handle, orv::level::kFailure, status, "ORVclose: Failed to close undistort");
            return status;
        }
    }
    if (handle->jpgInst) {
        status = ORVjpgClose(handle);
        if (status != ORV_StatusOk) {
            event(handle, orv::level::kFailure, status, "ORVclose: Failed to close jpg");
            return status;
        }
    }
    if (inst->frameQueue) {
        status = OFQclose(&inst->frameQueue);
        if (status != ORV_StatusOk) {
            event(handle, orv::level::kFailure, status, "ORVclose: Failed to close frameQueue");
            return status;
        }
    }
    // Cleared before the delete, so that the handle does not keep a dangling pointer and later
    // calls find no record.
    handle->inst = nullptr;
    delete inst;
    return ORV_StatusOk;
}

} // namespace

ORV_Status ORVETHopen(ORV_Config *config, ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return openDevice(config, handle); });
}

ORV_Status ORVETHclose(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return closeDevice(handle); });
}

bool ORVETHisRunning(ORV_WrapperInst *handle) {
    const ORV_EthLibInst *inst = orvEthInst(handle);
    // The flag is not cleared by a close; after a completed one the missing record gives false.
    return inst && inst->monitorStarted;
}

bool ORVETHisConnected(ORV_WrapperInst *handle) {
    const ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return false;
    // None means that the channel was not configured, so it does not count against the connection.
    // Pending and Closed do.
    auto ok = [](uint8_t state) {
        return state == ORV_EthConnectionStatusNone || state == ORV_EthConnectionStatusAlive;
    };
    // The three states are read one after another, so the result is not a snapshot taken at a
    // single moment.
    return ok(inst->udpDataConnectionStatus) && ok(inst->udpControlConnectionStatus) &&
           ok(inst->tcpControlConnectionStatus);
}
