// `velmarix record`: records frames from a camera (or the simulated camera, or
// another recording played back) into a moxstream file for a number of
// frames or seconds, with a progress line.
#include "command.h"
#include "options.h"

#include <velmarix/velmarix.h>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velmarix_cli {
namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: velmarix record OUT.moxstream [source] [--frames N | --seconds S] [--verbose N]\n"
    "source (one of):\n"
    "  --control-udp ADDR:PORT --data ADDR:PORT   a camera (UDP control), frames streamed to --data\n"
    "  --control-tcp ADDR:PORT --data ADDR:PORT   a camera (TCP control)\n"
    "  --serial PATH [--baud N]                   a serial camera (addresses 1 and 2, default 115200 baud)\n"
    "  --sim                                      a simulated camera started inside this program\n"
    "  --k40 [--pon PON] [--serial-number N]             a K40 USB camera (--k40-sim: a simulated one)\n"
    "  --from FILE.moxstream [--speed S]          another recording, played back at speed S (default 1)\n"
    "  --frames N     stop after N recorded frames\n"
    "  --seconds S    stop after S seconds (default 5 when --frames is not given)\n"
    "Ctrl-C stops the recording cleanly.\n";

std::atomic<bool> gInterrupted{false};
std::atomic<uint64_t> gFrames{0};
extern "C" void onRecordInterrupt(int) { gInterrupted = true; }

void onFrame(ORV_WrapperInst *, ORV_Frame *) { gFrames.fetch_add(1); }

uint8_t gVerbosity = 2;
void onEvent(void *, ORV_Status status, const char *text) {
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    std::fprintf(stderr, "\n  [%s] %s\n", name, text);
}

#ifdef VELMARIX_HAVE_SIM
uint16_t freeLoopbackPort() {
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
#endif

int run(int argc, char **argv) {
    static CameraAddresses addresses;
    static std::string serialPath;
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    std::string out, from;
    bool sim = false;
    long frames = 0;
    double seconds = 0, speed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true, takesValue = true;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (takeK40Option(argc, argv, i, config, ok)) {
        } else if (arg == "--control-udp") {
            ok = setControlUdp(value, addresses, config);
        } else if (arg == "--control-tcp") {
            ok = setControlTcp(value, addresses, config);
        } else if (arg == "--data") {
            ok = setDataAddress(value, addresses, config);
        } else if (arg == "--serial") {
            ok = setSerialPort(value, serialPath, config);
        } else if (arg == "--baud") {
            ok = setSerialBaud(value, config);
        } else if (arg == "--sim") {
            sim = true;
            takesValue = false;
        } else if (arg == "--from") {
            ok = value != nullptr;
            if (ok) from = value;
        } else if (arg == "--speed") {
            ok = parseDouble(value, &speed) && speed > 0;
        } else if (arg == "--frames") {
            ok = parseLong(value, 1, LONG_MAX, &frames);
        } else if (arg == "--seconds") {
            ok = parseDouble(value, &seconds) && seconds > 0;
        } else if (arg == "--verbose") {
            ok = parseLong(value, 0, 10, &n);
            if (ok) gVerbosity = static_cast<uint8_t>(n);
        } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
            out = arg;
            takesValue = false;
        } else {
            return unknownOption("record", arg, kUsage);
        }
        if (!ok) return badValue("record", arg, kUsage);
        if (takesValue) ++i;
    }
    const bool fromCamera = addresses.haveControl || addresses.haveData;
    const int sources = (fromCamera || wantsK40(config) ? 1 : 0) + (sim ? 1 : 0) + (from.empty() ? 0 : 1) +
                        (serialPath.empty() ? 0 : 1);
    if (out.empty() || sources != 1 || (fromCamera && !(addresses.haveControl && addresses.haveData))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (frames == 0 && seconds == 0) seconds = 5;

#ifdef VELMARIX_HAVE_SIM
    std::unique_ptr<velmarix::sim::EthCamera> camera;
    static uint8_t loopback[4] = {127, 0, 0, 1};
    if (sim) {
        velmarix::sim::EthCameraOptions options;
        options.tcpControl.reset();
        const uint16_t dataPort = freeLoopbackPort();
        options.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
        camera = std::make_unique<velmarix::sim::EthCamera>(options);
        std::string error;
        if (dataPort == 0 || !camera->start(&error)) {
            std::fprintf(stderr, "velmarix record: the simulated camera did not start: %s\n", error.c_str());
            return 1;
        }
        config.udpControlOutIpAddr = loopback;
        config.udpControlOutIpAddrLen = 4;
        config.udpControlOutPort = camera->udpControlPort();
        std::memcpy(addresses.data, loopback, 4);
        config.udpDataIpAddr = addresses.data;
        config.udpDataIpAddrLen = 4;
        config.udpDataPort = dataPort;
    }
#else
    if (sim) {
        std::fprintf(stderr, "velmarix record: this program was built without the simulated camera\n");
        return 1;
    }
#endif
    if (!from.empty()) {
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = const_cast<char *>(from.c_str());
    }
    config.frameArrivedEx = onFrame;
    config.infoEventEx = onEvent;
    config.verbosity = gVerbosity;

    ORV_WrapperInst *handle = nullptr;
    if (ORV_Status status = ORVopen(&config, &handle); status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix record: cannot open the source (status %d)\n", status);
        return 1;
    }
    ORV_GrabbingConfig grabbing;
    ORVinitGrabbingConfig(&grabbing);
    grabbing.filename = const_cast<char *>(out.c_str());
    if (ORV_Status status = ORVstartGrabbing(handle, &grabbing); status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix record: cannot start recording into %s (status %d)\n", out.c_str(), status);
        ORVclose(&handle);
        return 1;
    }
    signal(SIGINT, onRecordInterrupt);
    if (!from.empty()) ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, static_cast<float>(speed));

    const auto start = Clock::now();
    const uint64_t first = gFrames.load();
    auto lastLine = start - std::chrono::seconds(1);
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t got = gFrames.load() - first;
        const bool done = gInterrupted || (frames && got >= static_cast<uint64_t>(frames)) ||
                          (seconds && elapsed >= seconds);
        float playing = 1;
        if (!from.empty()) ORVgetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, &playing);
        if (done || playing == 0 || Clock::now() - lastLine >= std::chrono::seconds(1)) {
            std::error_code error;
            const auto size = std::filesystem::file_size(out, error);
            std::printf("\r%8.1f s  %8llu frames  %10.1f MB on disk", elapsed, static_cast<unsigned long long>(got),
                        error ? 0.0 : static_cast<double>(size) / 1e6);
            std::fflush(stdout);
            lastLine = Clock::now();
        }
        if (done || playing == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ORVstartGrabbing(handle, nullptr); // drains the ring and writes the frame count
    std::printf("\nrecorded into %s\n", out.c_str());
    ORVclose(&handle);
#ifdef VELMARIX_HAVE_SIM
    if (camera) camera->stop();
#endif
    return 0;
}

Command reg{"record", "record frames from a camera (or a recording) into a moxstream file", &run};

} // namespace
} // namespace velmarix_cli
