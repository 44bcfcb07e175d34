// Helpers for the Ethernet tests: a configuration that points at a simulated
// camera, the shared event capture, and bounded waits.
#pragma once

#include <velmarix/velmarix.h>

#include "eth/eth_inst.h"
#include "lens/undistort_inst.h"

#include "event_capture.h"
#include "loopback.h"

#include <ethcam/ethcam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ethtest {

using looptest::freeUdpPort;
using looptest::gLoopback;
using looptest::waitFor;

// Every event of every handle, in order (events arrive on library threads).
inline testsupport::EventCapture &events() { return testsupport::EventCapture::global(); }

// The configuration of one open, with its address storage.
struct Target {
    ORV_Config config{};
    Target() {
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericEth;
        config.infoEventEx = testsupport::EventCapture::onEventEx;
        config.verbosity = 10;
    }
    Target &udpControl(uint16_t port) {
        looptest::setUdpControl(config, port);
        return *this;
    }
    Target &tcpControl(uint16_t port) {
        looptest::setTcpControl(config, port);
        return *this;
    }
    Target &data(uint16_t port) {
        looptest::setData(config, port);
        return *this;
    }
};

// A started simulated camera.
struct Camera {
    velmarix::sim::EthCamera cam;
    explicit Camera(velmarix::sim::EthCameraOptions options = {}) : cam(options) {
        std::string error;
        if (!cam.start(&error)) ADD_FAILURE() << "camera did not start: " << error;
    }
};

// Opens through the public entry point; the handle is closed by the destructor.
struct Opened {
    ORV_WrapperInst *handle = nullptr;
    ORV_Status status;
    explicit Opened(Target &target) { status = ORVopen(&target.config, &handle); }
    ~Opened() {
        if (handle) {
            EXPECT_EQ(ORVclose(&handle), ORV_StatusOk);
        }
    }
    ORV_EthLibInst &inst() const { return *orvEthInst(handle); }
    uint32_t read(uint32_t address) {
        uint32_t value = 0xFFFFFFFF;
        EXPECT_EQ(ORVreadRegister(handle, address, &value, nullptr), ORV_StatusOk) << address;
        return value;
    }
};

inline int32_t useCount(ORV_EthLibInst &inst) {
    std::lock_guard lock(inst.handleMutex);
    return inst.handleUseCount;
}

} // namespace ethtest
