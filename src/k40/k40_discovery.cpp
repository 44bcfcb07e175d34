// The K40 USB search: a thread that opens every camera it can reach through
// the K40 interface, reports those of the wanted device type and keeps them
// open (so that the next open reaches the next camera) until the search stops.
#include "k40/k40_interface.h"
#include "core/records.h"

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

namespace {

// Cameras a search keeps open at most (the driver's ten slots bound it
// further).
constexpr size_t kMaxHandles = 100;
// Pause after an attempt that found no camera: the search waits for the stop
// instead of trying again at once and keeping a core busy.
constexpr auto kRetryPause = std::chrono::milliseconds(100);

struct K40Discovery {
    int32_t deviceType = 0;
    ORV_DeviceFoundCallback deviceFound = nullptr;
    std::atomic<uint8_t> stop{0};
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    ORV_InfoEventInst *sink = nullptr;

    // Waits for the stop for at most `pause`; true when stopping.
    template <typename D>
    bool waitStop(D pause) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, pause, [&] { return stop.load() != 0; });
    }
};

// A handle of the search's own.
struct OwnHandle {
    ORV_WrapperInst *handle = nullptr;
};

ORV_WrapperInst *newHandle() {
    auto *h = new (std::nothrow) ORV_WrapperInst();
    if (!h) return nullptr;
    h->infoEventInst = orvCreateInfoEventInst(h, nullptr, nullptr, nullptr, 0);
    h->frameArrivedInst = new (std::nothrow) ORV_FrameArrivedInst{};
    if (!h->infoEventInst || !h->frameArrivedInst) {
        orvFreeInfoEventInst(h->infoEventInst);
        delete h->frameArrivedInst;
        delete h;
        return nullptr;
    }
    h->frameArrivedInst->handle = h;
    return h;
}

void freeHandle(ORV_WrapperInst *h) {
    if (!h) return;
    if (h->inst) ORVK40close(h);
    orvFreeInfoEventInst(h->infoEventInst);
    delete h->frameArrivedInst;
    delete h;
}

bool wanted(int32_t configured, int32_t found) {
    return configured == ORV_DeviceTypeAny || configured == ORV_DeviceTypeGenericUsb || configured == found;
}

void discoveryRunFunction(K40Discovery *d) {
    std::vector<ORV_WrapperInst *> open;
    while (!d->stop.load()) {
        if (open.size() >= kMaxHandles) {
            orv::event(d->sink, orv::level::kFailure, ORV_StatusWarning,
                               "Discovery thread: Found 100 devices. Call ORVstopDiscovery now", 0);
            d->waitStop(std::chrono::milliseconds(100));
            continue;
        }
        ORV_WrapperInst *h = newHandle();
        if (!h) {
            orv::event(d->sink, orv::level::kFailure, ORV_StatusOutOfMemory, "Discovery thread: can't allocate", 0);
            break;
        }
        ORV_Config config;
        orv::initConfig(&config);
        if (ORVK40open(&config, h) != ORV_StatusOk) {
            freeHandle(h);
            d->waitStop(kRetryPause);
            continue;
        }
        ORV_DeviceInfo *raw = nullptr;
        if (ORVK40getDeviceInfo(h, &raw) != ORV_StatusOk) {
            freeHandle(h);
            d->waitStop(kRetryPause);
            continue;
        }
        const orv::k40::DeviceInfoPtr info(raw);
        open.push_back(h);
        if (wanted(d->deviceType, info->deviceType) && d->deviceFound) {
            try {
                d->deviceFound(d, info.get());
            } catch (...) {
                // A client callback's exception ends at the search's edge.
            }
        }
    }
    while (!open.empty()) {
        freeHandle(open.back());
        open.pop_back();
    }
}

} // namespace

ORV_Status ORVK40startDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                                ORV_InfoEventCallback infoEvent, void **out) {
    return orv::guard([&]() -> ORV_Status {
        if (!config || !out) return ORV_StatusInvalidParameter;
        *out = nullptr;
        auto *d = new (std::nothrow) K40Discovery;
        if (!d) return ORV_StatusOutOfMemory;
        d->deviceType = config->deviceType;
        d->deviceFound = deviceFound;
        d->sink = orvCreateInfoEventInst(d, infoEvent, nullptr, nullptr, 9);
        if (!d->sink) {
            delete d;
            return ORV_StatusOutOfMemory;
        }
        try {
            d->thread = orv::startThread(d->sink, "k40DiscoveryThread", discoveryRunFunction, d);
        } catch (const std::system_error &e) {
            orv::event(d->sink, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: Could not start discoveryThread",
                               e.code().value());
            orvFreeInfoEventInst(d->sink);
            delete d;
            return ORV_StatusRuntimeError;
        }
        *out = d;
        return ORV_StatusOk;
    });
}

ORV_Status ORVK40stopDiscovery(void **inout) {
    return orv::guard([&]() -> ORV_Status {
        if (!inout || !*inout) return ORV_StatusInvalidParameter;
        auto *d = static_cast<K40Discovery *>(*inout);
        {
            std::lock_guard lock(d->mutex);
            d->stop = 1;
        }
        d->wake.notify_all();
        if (d->thread.joinable()) {
            if (d->thread.get_id() == std::this_thread::get_id()) {
                orv::event(d->sink, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: unable to join thread", 0);
                return ORV_StatusRuntimeError;
            }
            d->thread.join();
        }
        orvFreeInfoEventInst(d->sink);
        delete d;
        *inout = nullptr;
        return ORV_StatusOk;
    });
}
