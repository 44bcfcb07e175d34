// Pieces shared by the integration tests against simulated cameras on
// loopback: bounded waits, a free UDP port, and configurations that point at
// 127.0.0.1.
#pragma once

#include <velmarix/velmarix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace looptest {

// Waits for `condition`, at most `limit`; true when it held.
inline bool waitFor(const std::function<bool()> &condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline uint8_t gLoopback[4] = {127, 0, 0, 1};

// UDP control requests go to 127.0.0.1:port.
inline void setUdpControl(ORV_Config &config, uint16_t port) {
    config.udpControlOutIpAddr = gLoopback;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = port;
}

// The TCP control connection goes to 127.0.0.1:port.
inline void setTcpControl(ORV_Config &config, uint16_t port) {
    config.tcpDeviceIpAddr = gLoopback;
    config.tcpDeviceIpAddrLen = 4;
    config.tcpControlPort = port;
}

// Frames arrive on 127.0.0.1:port, into a queue of four that drops the oldest.
inline void setData(ORV_Config &config, uint16_t port) {
    config.udpDataIpAddr = gLoopback;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = port;
    config.frameQueueLength = 4;
    config.frameQueueMode = ORV_QueueModeDropOldest;
}

} // namespace looptest
