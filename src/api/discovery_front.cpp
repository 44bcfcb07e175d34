// Exported discovery functions: the front-end that picks the searches for a
// device type, and the start and stop of the Ethernet search.
#include "eth/discovery.h"
#include "k40/k40_interface.h"

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>

using namespace orv;

// Starts and stops device searches behind one handle. ORVstartDiscovery chooses Ethernet, K40 or
// both from the device type and keeps what it started in a record; ORVstopDiscovery ends them slot
// by slot. The Ethernet search is an instance with an event sink, a wake descriptor and a thread,
// built in that order so that the thread starts on finished data. A stop sets the flag, wakes the
// thread, joins it and only then frees the instance.
static_assert(offsetof(ORV_DiscoveryConfig, deviceType) == 0);
static_assert(offsetof(ORV_DiscoveryConfig, broadcastIpAddr) == 8);
static_assert(offsetof(ORV_DiscoveryConfig, broadcastIpAddrLen) == 16);
static_assert(offsetof(ORV_DiscoveryConfig, broadcastPort) == 18);
static_assert(offsetof(ORV_DiscoveryConfig, callbackIpAddr) == 24);
static_assert(offsetof(ORV_DiscoveryConfig, callbackIpAddrLen) == 32);
static_assert(offsetof(ORV_DiscoveryConfig, callbackPort) == 34);
static_assert(sizeof(ORV_DiscoveryConfig) == 40);

namespace {

constexpr const char *kNotDeterminable = "The interface type for the given device type is not determinable";

// Owns a search instance and its event sink until it is handed out.
struct InstDeleter {
    // The sink goes first because its pointer is read from the instance. The search thread works
    // on this instance, so it must have ended, or never started, when this runs.
    void operator()(ORV_DiscoveryInst *inst) const {
        orvFreeInfoEventInst(inst->infoEventInst);
        delete inst;
    }
};
using InstPtr = std::unique_ptr<ORV_DiscoveryInst, InstDeleter>;

// Until release() the unique pointer owns the instance, so an early return frees it together with
// its sink. After that the caller owns it and has to pass it to a stop function.
ORV_Status startEth(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                    ORV_InfoEventCallback infoEvent, ORV_DiscoveryInst **instance) {
    // Cleared before the checks, so a failed start leaves a null that the stop functions refuse.
    if (instance) *instance = nullptr;
    if (!config || !instance) return ORV_StatusInvalidParameter;

    InstPtr inst(new (std::nothrow) ORV_DiscoveryInst);
    if (!inst) return ORV_StatusOutOfMemory;
    inst->infoEventInst = orvCreateInfoEventInst(inst.get(), infoEvent, nullptr, nullptr, kDiscoveryVerbosity);
    if (!inst->infoEventInst) return ORV_StatusOutOfMemory;
    ORV_InfoEventInst *sink = inst->infoEventInst;

    if (orvDiscoveryApplyConfig(*config, *inst) != ORV_StatusOk) {
        orv::event(sink, orv::level::kFailure, ORV_StatusInvalidParameter,
                           "Discovery: broadcastIpAddrLen or callbackIpAddrLen less than 4", 0);
        return ORV_StatusInvalidParameter;
    }
    // Has to be set before the thread starts, because the search runs on this instance from then
    // on.
    inst->deviceFound = deviceFound;

    // Non-blocking, so the write in stopEth cannot hang the stopping thread.
    inst->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inst->wake) {
        orv::event(sink, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: Could not start discoveryThread", errno);
        return ORV_StatusRuntimeError;
    }
    try {
        ORV_DiscoveryInst *raw = inst.get();
        // An escaped exception ends the search; ORVstopDiscovery still releases it.
        inst->thread = orv::startThread(sink, "discoveryThread", discoveryRunFunction, raw);
    } catch (const std::system_error &e) {
        orv::event(sink, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: Could not start discoveryThread",
                           e.code().value());
        return ORV_StatusRuntimeError;
    }
    *instance = inst.release();
    orv::event(sink, orv::level::kFailure, ORV_StatusInformation, "Discovery: started", 0);
    return ORV_StatusOk;
}

ORV_Status stopEth(ORV_DiscoveryInst **instance) {
    if (!instance || !*instance) return ORV_StatusInvalidParameter;
    ORV_DiscoveryInst *inst = *instance;
    // The flag is set before the wake-up, so a thread roused by the descriptor already finds it
    // set.
    inst->stop.store(1);
    if (inst->wake) {
        // An eventfd takes its value as an eight-byte integer; a shorter write fails.
        const uint64_t one = 1;
        (void)!::write(inst->wake.get(), &one, sizeof one);
    }
    if (inst->thread.joinable()) {
        // From a callback on the search thread itself the join would never
        // return; the stop flag is set, so the search still ends.
        bool joined = inst->thread.get_id() != std::this_thread::get_id();
        if (joined) {
            try {
                inst->thread.join();
            } catch (const std::system_error &) {
                joined = false;
            }
        }
        // The thread may still use the instance, so nothing is freed and the caller's pointer
        // stays valid; a later call from another thread can finish the stop.
        if (!joined) {
            orv::event(inst->infoEventInst, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: unable to join thread", 0);
            return ORV_StatusRuntimeError;
        }
    }
    InstDeleter{}(inst);
    *instance = nullptr;
    return ORV_StatusOk;
}

} // namespace

ORV_Status ORVinitDiscoveryConfig(ORV_DiscoveryConfig *config) {
    return orv::guard([&]() -> ORV_Status {
        if (!config) return ORV_StatusInvalidParameter;
        *config = ORV_DiscoveryConfig{};
        return ORV_StatusOk;
    });
}

ORV_Status ORVETHstartDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                                ORV_InfoEventCallback infoEvent, ORV_DiscoveryInst **instance) {
    return orv::guard([&]() -> ORV_Status { return startEth(config, deviceFound, infoEvent, instance); });
}

ORV_Status ORVETHstopDiscovery(ORV_DiscoveryInst **instance) {
    return orv::guard([&]() -> ORV_Status { return stopEth(instance); });
}

// ORV_DeviceTypeAny passes both tests below and starts two searches with the same callbacks. The
// caller gets a handle only if every chosen search started.
ORV_Status ORVstartDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                             ORV_InfoEventCallback infoEvent, ORV_DiscoveryHandle **handle) {
    return orv::guard([&]() -> ORV_Status {
        if (handle) *handle = nullptr;
        if (!config || !handle) return ORV_StatusInvalidParameter;
        auto record = std::make_unique<ORV_DiscoveryHandle>();

        const int32_t type = config->deviceType;
        if (type == ORV_DeviceTypeAny || type == ORV_DeviceTypeGenericEth || ORVisEthDevice(type)) {
            const ORV_Status status = startEth(config, deviceFound, infoEvent, &record->eth);
            if (status != ORV_StatusOk) return status;
        }
        // A generic USB request is served by the K40 search.
        if (type == ORV_DeviceTypeAny || type == ORV_DeviceTypeGenericUsb || ORVisK40Device(type)) {
            const ORV_Status status = ORVK40startDiscovery(config, deviceFound, infoEvent, &record->k40);
            if (status != ORV_StatusOk) {
                // The caller gets no handle on this path, so nobody else could stop the running
                // Ethernet search.
                if (record->eth) stopEth(&record->eth);
                return status;
            }
        }

        // True when the type matched neither test. There is no event sink on this path, so the
        // message goes straight to the callback.
        if (!record->eth && !record->usb && !record->k40 && !record->uart) {
            // A handle without searches would only leak; the caller gets none.
            if (infoEvent) infoEvent(ORV_StatusNotSupported, kNotDeterminable);
            return ORV_StatusNotSupported;
        }
        *handle = record.release();
        return ORV_StatusOk;
    });
}

// If one search cannot be stopped, the handle stays in place for another call. stopEth clears its
// slot on success, so a retry after a K40 failure skips Ethernet and goes on from there.
ORV_Status ORVstopDiscovery(ORV_DiscoveryHandle **handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!handle || !*handle) return ORV_StatusInvalidParameter;
        ORV_DiscoveryHandle *record = *handle;
        // Slot order: Ethernet, USB, K40, serial; only the Ethernet and the
        // K40 slots are ever filled.
        if (record->eth) {
            const ORV_Status status = stopEth(&record->eth);
            if (status != ORV_StatusOk) return status;
        }
        if (record->k40) {
            const ORV_Status status = ORVK40stopDiscovery(&record->k40);
            if (status != ORV_StatusOk) return status;
        }
        delete record;
        *handle = nullptr;
        return ORV_StatusOk;
    });
}
