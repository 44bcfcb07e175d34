// `velmarix demo`: starts a simulated camera inside this program on loopback
// and streams from it through the library, exactly as `velmarix stream` does
// with a real camera.
#include "command.h"
#include "embedded_sim.h"
#include "options.h"
#include "stream_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#ifdef VELMARIX_HAVE_SERIAL_SIM
#include <serial/serialcam.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmarix_cli {
namespace {

const char kUsage[] =
    "usage: velmarix demo [options]\n"
    "Starts a simulated camera on 127.0.0.1 (ports chosen by the system), streams from it\n"
    "through the library and shows frame rate, latency and losses; writes the last frame's\n"
    "depth and color images as PNG files.\n"
    "\n"
    "  --seconds S       how long to stream (default 3)\n"
    "  --fps N           the camera's frame rate (default 25)\n"
    "  --size WxH        depth resolution (default 320x240)\n"
    "  --drop R          let the camera drop datagrams with probability R (also --reorder R,\n"
    "                    --duplicate R, --corrupt R)\n"
    "  --serial          a simulated serial camera on a pseudo-terminal instead (64x48 at\n"
    "                    25 frames/s unless --size and --fps say otherwise; at most 255x255)\n"
    "  --out DIR         where the PNG files go (default: <temp>/velmarix-demo)\n"
    "  --verbose N       show library events up to level N (default 2)\n"
    "  --k40             also stream from a simulated K40 USB camera afterwards (the program\n"
    "                    runs again with the simulated USB bus preloaded) and write its depth\n"
    "                    image beside the Ethernet camera's (demo-k40-depth.png)\n";

#ifdef VELMARIX_HAVE_SIM

bool parseRate(const char *value, double *rate) {
    double r = -1;
    if (!parseDouble(value, &r) || !(r >= 0 && r <= 1)) return false;
    *rate = r;
    return true;
}
#endif

#ifdef VELMARIX_HAVE_SIM
// The serial camera on a pseudo-terminal, opened like a real serial port.
int runSerial(const velmarix::sim::EthCameraOptions &camera, bool sizeGiven, const SessionOptions &options) {
#ifndef VELMARIX_HAVE_SERIAL_SIM
    (void)camera;
    (void)sizeGiven;
    (void)options;
    std::fprintf(stderr, "velmarix demo: this program was built without the simulated serial camera\n");
    return 1;
#else
    velmarix::sim::SerialCameraOptions o;
    o.frameRate = camera.frameRate;
    o.width = 64;
    o.height = 48;
    if (sizeGiven) {
        if (camera.width > 255 || camera.height > 255 || 15u + camera.width * camera.height * 4u > 65535u) {
            std::fprintf(stderr, "velmarix demo: serial images hold at most 65535 bytes (e.g. 128x96)\n");
            return 2;
        }
        o.width = static_cast<uint8_t>(camera.width);
        o.height = static_cast<uint8_t>(camera.height);
    }
    velmarix::sim::SerialCamera cam(o);
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix demo: the simulated serial camera did not start: %s\n", error.c_str());
        return 1;
    }
    static std::string path;
    path = cam.portPath();
    std::printf("simulated serial camera: %s, %ux%u at %u frames/s\n", path.c_str(), unsigned(o.width),
                unsigned(o.height), unsigned(o.frameRate));
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericUart;
    config.uartPortName = path.data();
    config.uartBaudRate = 921600;
    config.uartTransmitterAddress = o.deviceAddress;
    config.uartReceiverAddress = o.hostAddress;
    const int result = runStreamSession(config, options);
    cam.stop();
    return result;
#endif
}
#endif

int run(int argc, char **argv) {
#ifndef VELMARIX_HAVE_SIM
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "velmarix demo: this program was built without the simulated camera\n");
    return 1;
#else
    SessionOptions options;
    options.seconds = 3;
    options.prefix = "demo";
    options.outDir = (std::filesystem::temp_directory_path() / "velmarix-demo").string();
    velmarix::sim::EthCameraOptions camera;
    camera.tcpControl.reset();
    camera.width = 320;
    camera.height = 240;
    camera.imageMode = 2; // distance, amplitude, color
    double drop = 0, reorder = 0, duplicate = 0, corrupt = 0;
    bool serial = false, sizeGiven = false, k40 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        long n = 0;
        double s = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--serial") {
            serial = true;
            continue;
        } else if (arg == "--seconds") {
            ok = parseDouble(value, &s) && s > 0 && s <= 3600;
            options.seconds = s;
        } else if (arg == "--fps") {
            ok = parseLong(value, 1, 1000, &n);
            camera.frameRate = static_cast<uint16_t>(n);
        } else if (arg == "--size") {
            unsigned w = 0, h = 0;
            char tail;
            ok = value && std::sscanf(value, "%ux%u%c", &w, &h, &tail) == 2 && w >= 8 && h >= 8 && w <= 1280 && h <= 960;
            camera.width = static_cast<uint16_t>(w);
            camera.height = static_cast<uint16_t>(h);
            sizeGiven = true;
        } else if (arg == "--drop") {
            ok = parseRate(value, &drop);
        } else if (arg == "--reorder") {
            ok = parseRate(value, &reorder);
        } else if (arg == "--duplicate") {
            ok = parseRate(value, &duplicate);
        } else if (arg == "--corrupt") {
            ok = parseRate(value, &corrupt);
        } else if (arg == "--out") {
            ok = value != nullptr;
            if (ok) options.outDir = value;
        } else if (arg == "--verbose") {
            ok = parseLong(value, 0, 10, &n);
            options.verbosity = static_cast<uint8_t>(n);
        } else if (arg == "--k40") {
            k40 = true;
            continue;
        } else {
            return unknownOption("demo", arg, kUsage);
        }
        if (!ok) return badValue("demo", arg, kUsage);
        ++i;
    }

    if (serial) return runSerial(camera, sizeGiven, options);

    const uint16_t dataPort = freeLoopbackUdpPort();
    if (dataPort == 0) {
        std::fprintf(stderr, "velmarix demo: no free UDP port on 127.0.0.1\n");
        return 1;
    }
    camera.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    velmarix::sim::EthCamera cam(camera);
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix demo: the simulated camera did not start: %s\n", error.c_str());
        return 1;
    }
    cam.faults().dropRate = drop;
    cam.faults().reorderRate = reorder;
    cam.faults().duplicateRate = duplicate;
    cam.faults().corruptRate = corrupt;
    std::printf("simulated camera: UDP control 127.0.0.1:%u, frames to 127.0.0.1:%u, %ux%u at %u frames/s\n",
                cam.udpControlPort(), dataPort, camera.width, camera.height, camera.frameRate);

    static uint8_t loopback[4] = {127, 0, 0, 1};
    static uint8_t dataAddress[4] = {127, 0, 0, 1};
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = loopback;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = cam.udpControlPort();
    config.udpDataIpAddr = dataAddress;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = dataPort;
    int result = runStreamSession(config, options);
    cam.stop();
    if (k40 && result == 0) {
        // The simulated USB bus was preloaded by main (prepareSimulatedK40).
        std::printf("\nsimulated K40 USB camera: 160x120 at 45 frames/s\n");
        ORV_Config usb;
        ORVinitConfig(&usb);
        usb.deviceType = ORV_DeviceTypeGenericUsb;
        SessionOptions k40Options = options;
        k40Options.prefix = "demo-k40";
        result = runStreamSession(usb, k40Options);
    }
    return result;
#endif
}

Command reg{"demo", "stream from a simulated camera started inside this program", &run};

} // namespace
} // namespace velmarix_cli
