// `velmarix view`: a web page on 127.0.0.1 that shows what a camera (or a
// recording) delivers, live: depth, amplitude, color, a point cloud, rates
// and losses, with the camera's settings, recording and playback controls.
#include "command.h"
#include "embedded_sim.h"
#include "options.h"

#ifdef VELMARIX_HAVE_VIEWER
#include "camera_hub.h"
#include "web_server.h"
#endif

#include <velmarix/velmarix.h>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace velmarix_cli {
namespace {

const char kUsage[] =
    "usage: velmarix view [source] [--port N] [--bind ADDR] [--record-dir DIR]\n"
    "Serves a web page that shows the frames of a camera or a recording live: depth with a\n"
    "color scale, amplitude, color, a 3D point cloud, frame rate, latency and losses; with\n"
    "controls for the camera's settings, recording, and playback of a recording.\n"
    "source (one of):\n"
    "  --control-udp ADDR:PORT --data ADDR:PORT   a camera (UDP control), frames streamed to --data\n"
    "  --control-tcp ADDR:PORT --data ADDR:PORT   a camera (TCP control)\n"
    "  --serial PATH [--baud N]                   a serial camera (addresses 1 and 2)\n"
    "  --k40 [--pon PON] [--serial-number N]      a K40 USB camera (--k40-sim: a simulated one)\n"
    "  --sim                                      a simulated camera started inside this program\n"
    "  FILE.moxstream                             a recording, played back with a seek bar\n"
    "  --port N         the server's TCP port (default 8080; 0: a free port)\n"
    "  --bind ADDR      the IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 opens the\n"
    "                   viewer, and the camera's controls, to the network)\n"
    "  --record-dir DIR where the page's recordings go (default: the current directory)\n"
    "  --frame-mode N   frame mode to set while opening (6: distance, amplitude, color)\n"
    "  --verbose N      show library events up to level N (0..10, default 2)\n"
    "Prints 'viewer: http://ADDR:PORT/' once it listens and serves until Ctrl-C.\n"
    "Exit codes: 0 stopped by a signal, 1 failure, 2 usage error.\n";

#ifdef VELMARIX_HAVE_VIEWER
volatile sig_atomic_t gStop = 0;
int gWakeWrite = -1;
extern "C" void onStopSignal(int) {
    gStop = 1;
    if (gWakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(gWakeWrite, &byte, 1);
    }
}

#endif

int run(int argc, char **argv) {
    static CameraAddresses addresses;
    static std::string serialPath, file;
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    bool sim = false;
    long port = 8080;
    std::string bind = "127.0.0.1", recordDir = ".";
    uint8_t verbosity = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true, takesValue = true;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (takeCameraOption(argc, argv, i, addresses, serialPath, config, ok)) {
        } else if (arg == "--sim") {
            sim = true;
            takesValue = false;
        } else if (arg == "--port") {
            ok = parseLong(value, 0, 65535, &port);
        } else if (arg == "--bind") {
            in_addr parsed{};
            ok = value && ::inet_pton(AF_INET, value, &parsed) == 1;
            if (ok) bind = value;
        } else if (arg == "--record-dir") {
            ok = value && *value;
            if (ok) recordDir = value;
        } else if (arg == "--frame-mode") {
            ok = parseLong(value, 0, 12, &n);
            if (ok) config.frameMode = static_cast<int32_t>(n);
        } else if (arg == "--verbose") {
            ok = parseLong(value, 0, 10, &n);
            if (ok) verbosity = static_cast<uint8_t>(n);
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
            takesValue = false;
        } else {
            return unknownOption("view", arg, kUsage);
        }
        if (!ok) return badValue("view", arg, kUsage);
        if (takesValue) ++i;
    }
    const bool camera = addresses.haveControl || addresses.haveData || wantsK40(config) || !serialPath.empty();
    const int sources = (camera ? 1 : 0) + (sim ? 1 : 0) + (file.empty() ? 0 : 1);
    if (sources != 1) return usageError("view", "give exactly one source (a camera, --sim or FILE.moxstream)");
    if ((addresses.haveControl || addresses.haveData) && !(addresses.haveControl && addresses.haveData))
        return usageError("view", "a camera needs both a control address and --data ADDR:PORT");

#ifndef VELMARIX_HAVE_VIEWER
    (void)verbosity;
    std::fprintf(stderr, "velmarix view: unavailable: this program was built without the civetweb library "
                         "(Debian package libcivetweb-dev)\n");
    return 1;
#else
    using namespace velmarix_viewer;
    {
        std::error_code error;
        if (!std::filesystem::is_directory(recordDir, error)) {
            std::fprintf(stderr, "velmarix view: the record folder %s is not a folder\n", recordDir.c_str());
            return 1;
        }
    }
    CameraHub::Options hubOptions;
    hubOptions.recordDir = recordDir;
    hubOptions.verbosity = verbosity;
#ifdef VELMARIX_HAVE_SIM
    std::unique_ptr<velmarix::sim::EthCamera> simulated;
    if (sim) {
        velmarix::sim::EthCameraOptions options;
        options.width = 320;
        options.height = 240;
        options.imageMode = 2; // distance, amplitude, color
        if (!startEmbeddedSim("view", options, config, addresses, simulated)) return 1;
        hubOptions.description = "the simulated camera";
    }
#else
    if (sim) {
        std::fprintf(stderr, "velmarix view: this program was built without the simulated camera\n");
        return 1;
    }
#endif
    if (!file.empty()) {
        FILE *probe = std::fopen(file.c_str(), "rb");
        if (!probe) {
            std::fprintf(stderr, "velmarix view: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
            return 1;
        }
        std::fclose(probe);
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = file.data();
        hubOptions.recordingSource = true;
        hubOptions.description = file;
    } else if (!sim) {
        hubOptions.description = "the camera " + describeCamera(config, false);
    }

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "velmarix view: cannot create a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    gWakeWrite = wake[1];
    struct sigaction stop{};
    stop.sa_handler = onStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN); // a page that went away is a failed write, not the end of the program

    int result = 0;
    {
        WebServer server;
        CameraHub hub(server);
        std::string error;
        if (!hub.open(config, hubOptions, error)) {
            std::fprintf(stderr, "velmarix view: %s\n", error.c_str());
            result = 1;
        } else if (!server.start(bind, static_cast<uint16_t>(port),
                                 {[&](ClientId c) { hub.pageConnected(c); },
                                  [&](ClientId c, std::string_view text) { hub.pageText(c, text); }},
                                 error)) {
            std::fprintf(stderr, "velmarix view: %s\n", error.c_str());
            result = 1;
        } else {
            std::printf("viewer: http://%s:%u/\n", bind == "0.0.0.0" ? "127.0.0.1" : bind.c_str(),
                        static_cast<unsigned>(server.port()));
            std::fflush(stdout);
            char byte;
            while (!gStop) {
                const ssize_t n = ::read(wake[0], &byte, 1);
                if (n < 0 && errno != EINTR) break;
            }
        }
        server.stop(); // no page commands after this
        hub.close();
    }
    gWakeWrite = -1;
    ::close(wake[0]);
    ::close(wake[1]);
#ifdef VELMARIX_HAVE_SIM
    if (simulated) simulated->stop();
#endif
    return result;
#endif
}

Command reg{"view", "serve a live web page of a camera or a recording (depth, color, point cloud)", &run};

} // namespace
} // namespace velmarix_cli
