// `velmarix demo`: starts a simulated camera inside this program on loopback
// and streams from it through the library, exactly as `velmarix stream` does
// with a real camera.
#include "camera_source.h"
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
    // Only the frame rate is always taken over from the shared camera options. Their size is
    // 320x240 by default, too wide for the 8-bit fields here, so 64x48 stands unless --size was
    // given.
    o.frameRate = camera.frameRate;
    o.width = 64;
    o.height = 48;
    if (sizeGiven) {
        // Each side must fit in 8 bits and the whole image in 65535 bytes. 128x96 gives 15 + 49152
        // = 49167 and passes; 128x128 gives 65551 and is refused although both sides fit. The
        // limit comes to 16380 pixels.
        if (camera.width > 255 || camera.height > 255 || 15u + camera.width * camera.height * 4u > 65535u) {
            std::fprintf(stderr, "velmarix demo: serial images hold at most 65535 bytes (e.g. 128x96)\n");
            return 2;
        }
        // The check above makes these casts lossless.
        o.width = static_cast<uint8_t>(camera.width);
        o.height = static_cast<uint8_t>(camera.height);
    }
    velmarix::sim::SerialCamera cam(o);
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix demo: the simulated serial camera did not start: %s\n", error.c_str());
        return 1;
    }
    // The configuration gets a pointer into this string, so it must not go away or change while
    // the session uses it.
    static std::string path;
    path = cam.portPath();
    std::printf("simulated serial camera: %s, %ux%u at %u frames/s\n", path.c_str(), unsigned(o.width),
                unsigned(o.height), unsigned(o.frameRate));
    ORV_Config config;
    // Initialization comes first, so that the fields set below are kept and the others have the
    // library's defaults.
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericUart;
    config.uartPortName = path.data();
    config.uartBaudRate = 921600;
    // The transmitter is the camera and the receiver is this program; both are read from the
    // simulator's options so that the two ends agree.
    config.uartTransmitterAddress = o.deviceAddress;
    config.uartReceiverAddress = o.hostAddress;
    const int result = runStreamSession(config, options);
    cam.stop();
    return result;
#endif
}
#endif

// Command holds plain function pointers without an argument for state, so setup() and run() share
// the parsed options through this object. setup() binds the parser to its fields and run() reads
// them after parsing.
struct {
    SessionOptions options;
#ifdef VELMARIX_HAVE_SIM
    velmarix::sim::EthCameraOptions camera;
#endif
    double drop = 0, reorder = 0, duplicate = 0, corrupt = 0;
    std::string size;
    bool serial = false, k40 = false;
} gArgs;

void setup(CLI::App &app) {
    app.description("Starts a simulated camera on 127.0.0.1 (ports chosen by the system), streams from it\n"
                    "through the library and shows frame rate, latency and losses; writes the last frame's\n"
                    "depth and color images as PNG files.");
    // The defaults are stored before the options are bound, and the parser overwrites only what
    // the user gives.
    SessionOptions &options = gArgs.options;
    options.seconds = 3;
    options.prefix = "demo";
    options.outDir = (std::filesystem::temp_directory_path() / "velmarix-demo").string();
    // Both checks must pass: the range alone would accept 0, and the first check alone has no
    // upper limit.
    app.add_option("--seconds", options.seconds, "how long to stream (default 3)")
        ->check(kPositiveFinite & CLI::Range(0.0, 3600.0))->type_name("S");
#ifdef VELMARIX_HAVE_SIM
    velmarix::sim::EthCameraOptions &camera = gArgs.camera;
    // The session is given only the UDP control port, so the camera is set up without TCP control.
    camera.tcpControl.reset();
    camera.width = 320;
    camera.height = 240;
    camera.imageMode = 2; // distance, amplitude, color
    app.add_option("--fps", camera.frameRate, "the camera's frame rate (default 25)")
        ->check(CLI::Range(1, 1000))->type_name("N");
#endif
    app.add_option("--size", gArgs.size, "depth resolution (default 320x240)")
        ->check([](const std::string &value) {
            // The extra %c catches trailing text: "320x240" converts two items and passes,
            // "320x240p" converts three and "320" one, and both are refused. The upper limits also
            // keep the later casts to uint16_t lossless.
            unsigned w = 0, h = 0;
            char tail;
            return std::sscanf(value.c_str(), "%ux%u%c", &w, &h, &tail) == 2 && w >= 8 && h >= 8 && w <= 1280 &&
                           h <= 960
                       ? std::string()
                       : "'" + value + "' is not WxH (8x8 .. 1280x960)";
        })
        ->type_name("WxH");
    // The four rates differ only in name and target. name + 2 skips the dashes, so "--drop" reads
    // "let the camera drop datagrams" in the help.
    for (auto [name, rate] : {std::pair{"--drop", &gArgs.drop}, std::pair{"--reorder", &gArgs.reorder},
                              std::pair{"--duplicate", &gArgs.duplicate}, std::pair{"--corrupt", &gArgs.corrupt}})
        app.add_option(name, *rate, std::string("let the camera ") + (name + 2) + " datagrams with probability R")
            ->check(CLI::Range(0.0, 1.0))->type_name("R");
    app.add_flag("--serial", gArgs.serial,
                 "a simulated serial camera on a pseudo-terminal instead (64x48 at 25 frames/s unless --size "
                 "and --fps say otherwise; at most 255x255)");
    app.add_option("--out", options.outDir, "where the PNG files go (default: <temp>/velmarix-demo)")->type_name("DIR");
    addVerboseOption(app, options.verbosity, 1);
    addJsonOption(app, options.json, "one JSON object per line instead of the table (as 'velmarix stream --json')");
    app.add_flag("--k40", gArgs.k40,
                 "also stream from a simulated K40 USB camera afterwards (the program runs again with the "
                 "simulated USB bus preloaded) and write its depth image beside the Ethernet camera's "
                 "(demo-k40-depth.png)");
}

// Runs one session against a camera in this process and returns its exit code. --serial replaces
// the Ethernet camera altogether, and --k40 adds a second session after it.
int run() {
#ifndef VELMARIX_HAVE_SIM
    std::fprintf(stderr, "velmarix demo: this program was built without the simulated camera\n");
    return 1;
#else
    SessionOptions &options = gArgs.options;
    velmarix::sim::EthCameraOptions &camera = gArgs.camera;
    const double drop = gArgs.drop, reorder = gArgs.reorder, duplicate = gArgs.duplicate, corrupt = gArgs.corrupt;
    const bool serial = gArgs.serial, k40 = gArgs.k40, sizeGiven = !gArgs.size.empty();
    if (sizeGiven) {
        unsigned w = 0, h = 0;
        // The result needs no check, because the validator in setup() has already accepted this
        // text.
        std::sscanf(gArgs.size.c_str(), "%ux%u", &w, &h);
        camera.width = static_cast<uint16_t>(w);
        camera.height = static_cast<uint16_t>(h);
    }

    if (serial) return runSerial(camera, sizeGiven, options);

    // The port is chosen before the camera exists because both ends need it: the camera as its
    // destination and the library as the port it listens on. 0 means that none was found.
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
    // The rates are in place before the session opens, so they act on its frames from the start.
    cam.faults().dropRate = drop;
    cam.faults().reorderRate = reorder;
    cam.faults().duplicateRate = duplicate;
    cam.faults().corruptRate = corrupt;
    std::printf("simulated camera: UDP control 127.0.0.1:%u, frames to 127.0.0.1:%u, %ux%u at %u frames/s\n",
                cam.udpControlPort(), dataPort, camera.width, camera.height, camera.frameRate);

    // The configuration stores pointers to these bytes, so the arrays must live as long as it is
    // in use.
    static uint8_t loopback[4] = {127, 0, 0, 1};
    static uint8_t dataAddress[4] = {127, 0, 0, 1};
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = loopback;
    config.udpControlOutIpAddrLen = 4;
    // The port is read from the camera after start(), since the system picks it.
    config.udpControlOutPort = cam.udpControlPort();
    config.udpDataIpAddr = dataAddress;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = dataPort;
    int result = runStreamSession(config, options);
    cam.stop();
    // The second session runs only after a successful first one, so a failure of the Ethernet part
    // remains the exit code.
    if (k40 && result == 0) {
        // The simulated USB bus was preloaded by main (prepareSimulatedK40).
        std::printf("\nsimulated K40 USB camera: 160x120 at 45 frames/s\n");
        ORV_Config usb;
        ORVinitConfig(&usb);
        usb.deviceType = ORV_DeviceTypeGenericUsb;
        // A copy, so that only the prefix differs: the K40 images land in the same directory under
        // other names, and do not overwrite those of the first session.
        SessionOptions k40Options = options;
        k40Options.prefix = "demo-k40";
        result = runStreamSession(usb, k40Options);
    }
    return result;
#endif
}

} // namespace

// setup() and run() are local to this file and are reached only through the pointers in this
// object.
extern const Command demoCommand{"demo", "stream from a simulated camera started inside this program", &setup, &run};

} // namespace velmarix_cli
