// A camera that goes away and comes back on the same ports while a handle
// streams from it: shared by the TCP case (fast) and the UDP case, which waits
// for the control requests' time-outs (slow label).
#pragma once

#include "eth_fixture.h"

#include <atomic>
#include <memory>

namespace ethtest {

// Frames the callback saw, from any handle of the test.
inline std::atomic<uint64_t> gRestartFrames{0};
inline void countRestartFrame(ORV_WrapperInst *, ORV_Frame *) { gRestartFrames++; }

// Streams, stops the camera, waits for `outage` to be reported, starts a new
// camera on the same control port and frame destination, and checks that
// frames resume and `recovered` has been reported `recoveredCount` times in
// all, without any call of the client. `tcp` selects the control channel.
inline void restartOnTheSamePorts(bool tcp, const char *outage, const char *recovered, size_t recoveredCount,
                                  std::chrono::milliseconds outageLimit) {
    events().clear();
    gRestartFrames = 0;
    const uint16_t dataPort = looptest::freeUdpPort();
    velmarix::sim::EthCameraOptions options;
    if (tcp) options.udpControl.reset();
    else options.tcpControl.reset();
    options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    options.width = 64;
    options.height = 48;
    options.frameRate = 50;
    auto camera = std::make_unique<velmarix::sim::EthCamera>(options);
    std::string error;
    ASSERT_TRUE(camera->start(&error)) << error;
    const uint16_t controlPort = tcp ? camera->tcpControlPort() : camera->udpControlPort();

    Target target;
    if (tcp) target.tcpControl(controlPort);
    else target.udpControl(controlPort);
    target.data(dataPort);
    target.config.frameArrivedEx = countRestartFrame;
    target.config.verbosity = 2; // the default: state changes only
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk) << events().dump();
    ASSERT_EQ(ORVsetLibParam(opened.handle, ORV_LibParamKeepAliveMsgInterval, 0.1f), ORV_StatusOk);
    ASSERT_TRUE(looptest::waitFor([] { return gRestartFrames >= 5; })) << events().dump();

    camera.reset(); // stopped: no answers, no frames, the ports are free
    ASSERT_TRUE(looptest::waitFor([&] { return events().hasPrefix(outage); }, outageLimit))
        << events().dump();
    EXPECT_EQ(events().countPrefix(outage), 1u) << events().dump();

    if (tcp) options.tcpControl = velmarix::sim::Endpoint{"127.0.0.1", controlPort};
    else options.udpControl = velmarix::sim::Endpoint{"127.0.0.1", controlPort};
    velmarix::sim::EthCamera again(options);
    ASSERT_TRUE(again.start(&error)) << error;
    const uint64_t before = gRestartFrames;
    ASSERT_TRUE(looptest::waitFor([&] { return gRestartFrames >= before + 10; }, std::chrono::seconds(15)))
        << "frames did not resume\n"
        << events().dump();
    ASSERT_TRUE(looptest::waitFor([&] { return events().countPrefix(recovered) >= recoveredCount; },
                                  outageLimit))
        << events().dump();
    EXPECT_EQ(events().countPrefix(outage), 1u) << "one report per outage\n" << events().dump();
    EXPECT_EQ(events().countPrefix(recovered), recoveredCount) << events().dump();
    EXPECT_EQ(opened.read(6), again.options().deviceType);
}

} // namespace ethtest
