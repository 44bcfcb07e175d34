// Helpers for the flash and lens tests against the simulated camera: a
// started camera, an opened handle with its events, and recorded progress.
#pragma once

#include <velmarix/velmarix.h>

#include "event_capture.h"
#include "loopback.h"

#include <ethcam/ethcam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace flashtest {

using looptest::freeUdpPort;
using looptest::waitFor;

using Bytes = std::vector<uint8_t>;
using Progress = std::vector<std::pair<ORV_Status, int>>;

// Events of every handle, in the shared capture (they arrive on the
// library's threads too).
struct Events {
    static testsupport::EventCapture &get() { return testsupport::EventCapture::global(); }
    static void callback(void *handle, ORV_Status status, const char *text) {
        testsupport::EventCapture::onEventEx(handle, status, text);
    }
};

// Progress reports of the transfer running (one at a time per test).
class Reports {
public:
    static Reports &get() {
        static Reports r;
        return r;
    }
    static int callback(ORV_Status status, uint8_t percentage) {
        std::lock_guard lock(get().mutex_);
        get().progress_.emplace_back(status, percentage);
        return 0;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        progress_.clear();
    }
    Progress all() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    bool seen(ORV_Status status, int percentage) const {
        std::lock_guard lock(mutex_);
        return std::find(progress_.begin(), progress_.end(), std::make_pair(status, percentage)) != progress_.end();
    }

private:
    mutable std::mutex mutex_;
    Progress progress_;
};

enum class Control { Udp, Tcp };

// Camera options for a control channel, without a frame stream.
inline velmarix::sim::EthCameraOptions cameraOptions(Control control) {
    velmarix::sim::EthCameraOptions o;
    if (control == Control::Udp) o.tcpControl.reset();
    else o.udpControl.reset();
    o.frameRate = 0;
    o.flashStepMs = 20;
    return o;
}

// A started camera and a handle opened on it through the given channel.
struct Device {
    velmarix::sim::EthCamera cam;
    ORV_WrapperInst *handle = nullptr;

    // dataPort: where the camera streams (its options name the same port).
    explicit Device(velmarix::sim::EthCameraOptions options, uint16_t dataPort = 0) : cam(options) {
        Events::get().clear();
        Reports::get().clear();
        std::string error;
        if (!cam.start(&error)) {
            ADD_FAILURE() << "camera did not start: " << error;
            return;
        }
        ORV_Config config;
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericEth;
        config.infoEventEx = Events::callback;
        config.verbosity = 10;
        if (cam.udpControlPort()) looptest::setUdpControl(config, cam.udpControlPort());
        if (cam.tcpControlPort()) looptest::setTcpControl(config, cam.tcpControlPort());
        if (dataPort) looptest::setData(config, dataPort);
        const ORV_Status status = ORVopen(&config, &handle);
        EXPECT_EQ(status, ORV_StatusOk);
    }
    ~Device() {
        if (handle) {
            EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        }
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
};

inline Bytes content(size_t n, unsigned seed = 1) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 31 + seed * 7 + (i >> 8));
    return d;
}

// Percentages of Ok reports never go down.
inline bool nonDecreasing(const Progress &p) {
    int last = -1;
    for (auto [status, percentage] : p) {
        if (status != ORV_StatusOk) continue;
        if (percentage < last) return false;
        last = percentage;
    }
    return true;
}

} // namespace flashtest
