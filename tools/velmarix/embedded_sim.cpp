// The simulated camera of `--sim`, started inside the program.
#include "embedded_sim.h"

#ifdef VELMARIX_HAVE_SIM

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace velmarix_cli {

uint16_t freeLoopbackUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool startEmbeddedSim(const char *command, velmarix::sim::EthCameraOptions options, ORV_Config &config,
                      CameraAddresses &addresses, std::unique_ptr<velmarix::sim::EthCamera> &camera) {
    static uint8_t loopback[4] = {127, 0, 0, 1};
    options.tcpControl.reset();
    const uint16_t dataPort = freeLoopbackUdpPort();
    options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    camera = std::make_unique<velmarix::sim::EthCamera>(options);
    std::string error;
    if (dataPort == 0 || !camera->start(&error)) {
        std::fprintf(stderr, "velmarix %s: the simulated camera did not start: %s\n", command,
                     dataPort == 0 ? "no free UDP port on 127.0.0.1" : error.c_str());
        camera.reset();
        return false;
    }
    config.udpControlOutIpAddr = loopback;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = camera->udpControlPort();
    std::memcpy(addresses.data, loopback, 4);
    config.udpDataIpAddr = addresses.data;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = dataPort;
    return true;
}

} // namespace velmarix_cli

#endif
