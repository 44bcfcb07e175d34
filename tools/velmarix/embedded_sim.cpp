// The simulated camera of `--sim`, started inside the program.
#include "embedded_sim.h"

#ifdef VELMARIX_HAVE_SIM

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace velmarix_cli {
namespace {

// The simulated cameras started in this process. A command keeps its camera
// in its options, which live until the process's static objects are destroyed;
// the camera's threads must not run on into the destruction of the
// simulator's own tables, so they are stopped first, at exit.
struct StartedSims {
    std::mutex mutex;
    std::vector<velmarix::sim::EthCamera *> cameras;
};
StartedSims &startedSims() {
    static StartedSims sims;
    return sims;
}
void stopStartedSims() {
    StartedSims &sims = startedSims();
    std::lock_guard<std::mutex> lock(sims.mutex);
    for (velmarix::sim::EthCamera *camera : sims.cameras) camera->stop();
    sims.cameras.clear();
}
// Registered after the list exists, so it runs before the list (and every
// static object made before the first camera) is destroyed.
void stopAtExit(velmarix::sim::EthCamera *camera) {
    StartedSims &sims = startedSims();
    static const bool registered = std::atexit(stopStartedSims) == 0;
    (void)registered;
    std::lock_guard<std::mutex> lock(sims.mutex);
    sims.cameras.push_back(camera);
}

} // namespace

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
    stopAtExit(camera.get());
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
