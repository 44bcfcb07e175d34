// velmarix-sim: runs a simulated Ethernet camera on the addresses it is given,
// or a simulated serial camera on a pseudo-terminal, until SIGINT or SIGTERM.
#include "ethcam/ethcam.h"
#include "serial/serialcam.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

using velmarix::sim::Endpoint;

const char kUsage[] =
    "usage: velmarix-sim [options]\n"
    "Runs a simulated Ethernet time-of-flight camera. It binds only the addresses given\n"
    "(port 0 picks a free port) and prints the ports it got. Stop it with Ctrl-C.\n"
    "\n"
    "Channels (at least one control channel):\n"
    "  --control-udp ADDR:PORT   UDP control channel, e.g. 127.0.0.1:10002\n"
    "  --control-tcp ADDR:PORT   TCP control channel, e.g. 127.0.0.1:10001\n"
    "  --discovery ADDR:PORT     answer searches; 127.255.255.255:11003 for loopback broadcasts\n"
    "  --data ADDR:PORT          initial frame destination (data registers 588-590); clients may\n"
    "                            write another one\n"
    "Device:\n"
    "  --device-type N           device type code (default 0x9BA6)\n"
    "  --serial-number N         serial number (default 20240001; serial camera 20240002)\n"
    "  --pon A-B-C               product order number parts (default 731-4050-1)\n"
    "  --firmware X.Y.Z          firmware version (default 2.5.0)\n"
    "  --nvm-guard N             guard value required before store/restore (default: any)\n"
    "Frames:\n"
    "  --fps N                   frame rate (default 25; 0 pauses)\n"
    "  --mode N                  image mode 0..25 (default 0: distance and amplitude)\n"
    "  --size WxH                depth resolution (default 176x132)\n"
    "  --color-size WxH          color resolution (default 640x480)\n"
    "  --color-format F          jpeg or rgb565 (default jpeg; mode 5 is always rgb565)\n"
    "  --packet-payload N        frame bytes per datagram (default 1440)\n"
    "  --first-counter N         first frame counter (default 0)\n"
    "  --no-lens                 no lens records in flash\n"
    "Faults:\n"
    "  --drop R --duplicate R --reorder R --corrupt R --oversize R --undersize R\n"
    "                            probability (0..1) per datagram\n"
    "  --delay MS                answer control requests this late\n"
    "  --ignore-frame-mode       ignore image-mode changes\n"
    "  --seed N                  seed of the fault generator\n"
    "Serial camera (instead of the Ethernet camera):\n"
    "  --serial                  run a serial camera on a pseudo-terminal and print its path;\n"
    "                            --fps, --mode (0 or 12), --size (up to 255x255), --device-type,\n"
    "                            --serial-number and --nvm-guard apply\n"
    "  --baud N                  pace the camera's output to N baud (default: unpaced)\n"
    "  --addresses D:H           device and host addresses (default 1:2)\n"
    "Other:\n"
    "  --stats S                 print counters every S seconds (with faults: also what was injected)\n"
    "  --help                    this text\n";

bool parseEndpoint(std::string_view text, Endpoint &out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    char *end = nullptr;
    const std::string port(text.substr(colon + 1));
    errno = 0;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end || errno || p > 65535) return false;
    out.address = std::string(text.substr(0, colon));
    out.port = uint16_t(p);
    return true;
}

bool parseNumber(const char *text, unsigned long max, unsigned long &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 0);
    return *text && !*end && !errno && out <= max;
}

bool parseRate(const char *text, double &out) {
    char *end = nullptr;
    out = std::strtod(text, &end);
    return *text && !*end && out >= 0 && out <= 1;
}

bool parseSize(const char *text, uint16_t &w, uint16_t &h) {
    unsigned a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(text, "%ux%u%c", &a, &b, &tail) != 2 || a == 0 || b == 0 || a > 4096 || b > 4096) return false;
    w = uint16_t(a), h = uint16_t(b);
    return true;
}

int fail(const char *option, const char *value) {
    std::fprintf(stderr, "velmarix-sim: bad value for %s: '%s' (see --help)\n", option, value ? value : "");
    return 2;
}

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// The serial camera: frame rate, mode and size come from the shared options.
int runSerial(velmarix::sim::SerialCameraOptions so, const velmarix::sim::EthCameraOptions &o, bool sizeGiven,
              bool typeGiven, unsigned long statsEvery) {
    if (o.imageMode != 0 && o.imageMode != 12) {
        std::fputs("velmarix-sim: the serial camera sends mode 0 or 12\n", stderr);
        return 2;
    }
    if (sizeGiven) {
        if (o.width > 255 || o.height > 255 ||
            15u + o.width * o.height * 2u * (o.imageMode == 0 ? 2u : 1u) > 65535u) {
            std::fputs("velmarix-sim: serial images hold at most 255x255 pixels and 65535 bytes\n", stderr);
            return 2;
        }
        so.width = uint8_t(o.width), so.height = uint8_t(o.height);
    }
    if (!typeGiven) so.deviceType = 0x7A3D;
    so.frameRate = o.frameRate;
    so.imageMode = o.imageMode;
    so.nvmGuard = o.nvmGuard;

    sigset_t stopSignals = blockStopSignals();
    velmarix::sim::SerialCamera cam(so);
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("serial %s\n", cam.portPath().c_str());
    std::printf("device-type 0x%04X serial %u addresses %u:%u mode %u fps %u size %ux%u\n", unsigned(so.deviceType),
                unsigned(so.serialNumber), unsigned(so.deviceAddress), unsigned(so.hostAddress),
                unsigned(so.imageMode), unsigned(so.frameRate), unsigned(so.width), unsigned(so.height));
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        if (statsEvery == 0) {
            if (sigwait(&stopSignals, &sig) == 0) break;
            continue;
        }
        timespec every{time_t(statsEvery), 0};
        if (sigtimedwait(&stopSignals, nullptr, &every) > 0) break;
        const auto &c = cam.counters();
        std::printf("requests %llu bad-requests %llu answers %llu images %llu bytes %llu\n",
                    (unsigned long long)c.requests.load(), (unsigned long long)c.badRequests.load(),
                    (unsigned long long)c.answersSent.load(), (unsigned long long)c.imagesSent.load(),
                    (unsigned long long)c.bytesSent.load());
        std::fflush(stdout);
    }
    cam.stop();
    std::puts("stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    velmarix::sim::EthCameraOptions o;
    o.udpControl.reset();
    o.tcpControl.reset();
    struct {
        double drop = 0, duplicate = 0, reorder = 0, corrupt = 0, oversize = 0, undersize = 0;
        unsigned long delay = 0;
        bool ignoreMode = false;
    } faults;
    unsigned long statsEvery = 0;
    bool serialMode = false;
    bool sizeGiven = false, typeGiven = false;
    velmarix::sim::SerialCameraOptions so;

    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // --serial is the serial camera, as in `velmarix`; the serial number
        // is --serial-number (a number after --serial used to mean that).
        if (a == "--serial") {
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) {
                std::fprintf(stderr, "velmarix-sim: --serial takes no value (it runs a serial camera); the serial "
                                     "number is --serial-number %s\n",
                             argv[i + 1]);
                return 2;
            }
            serialMode = true;
            continue;
        }
        if (a == "--no-lens") {
            o.lensRecords = false;
            continue;
        }
        if (a == "--ignore-frame-mode") {
            faults.ignoreMode = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "velmarix-sim: unknown option or missing value: %s (see --help)\n", argv[i]);
            return 2;
        }
        const char *v = argv[++i];
        unsigned long n = 0;
        Endpoint ep;
        if (a == "--control-udp" || a == "--control-tcp" || a == "--discovery" || a == "--data") {
            if (!parseEndpoint(v, ep)) return fail(argv[i - 1], v);
            (a == "--control-udp" ? o.udpControl : a == "--control-tcp" ? o.tcpControl
                                                 : a == "--discovery"   ? o.discovery
                                                                        : o.dataDestination) = ep;
        } else if (a == "--device-type") {
            if (!parseNumber(v, 0xFFFF, n)) return fail(argv[i - 1], v);
            o.deviceType = uint16_t(n);
            so.deviceType = uint16_t(n);
            typeGiven = true;
        } else if (a == "--baud") {
            if (!parseNumber(v, 4000000, n)) return fail(argv[i - 1], v);
            so.baudRate = uint32_t(n);
        } else if (a == "--addresses") {
            unsigned d = 0, h = 0;
            char tail;
            if (std::sscanf(v, "%u:%u%c", &d, &h, &tail) != 2 || d > 255 || h > 255 || d == h)
                return fail(argv[i - 1], v);
            so.deviceAddress = uint8_t(d), so.hostAddress = uint8_t(h);
        } else if (a == "--serial-number") {
            if (!parseNumber(v, 0xFFFFFFFF, n)) return fail(argv[i - 1], v);
            o.serialNumber = uint32_t(n);
            so.serialNumber = uint32_t(n);
        } else if (a == "--pon") {
            unsigned p0, p1, p2;
            char tail;
            if (std::sscanf(v, "%u-%u-%u%c", &p0, &p1, &p2, &tail) != 3 || p0 > 0xFFFF || p1 > 0xFFFF || p2 > 0xFFFF)
                return fail(argv[i - 1], v);
            o.pon[0] = uint16_t(p0), o.pon[1] = uint16_t(p1), o.pon[2] = uint16_t(p2);
        } else if (a == "--firmware") {
            unsigned x, y, z;
            char tail;
            if (std::sscanf(v, "%u.%u.%u%c", &x, &y, &z, &tail) != 3 || x > 31 || y > 31 || z > 63)
                return fail(argv[i - 1], v);
            o.firmwareMajor = uint8_t(x), o.firmwareMinor = uint8_t(y), o.firmwarePatch = uint8_t(z);
        } else if (a == "--nvm-guard") {
            if (!parseNumber(v, 0xFFFF, n)) return fail(argv[i - 1], v);
            o.nvmGuard = uint16_t(n);
        } else if (a == "--fps") {
            if (!parseNumber(v, 1000, n)) return fail(argv[i - 1], v);
            o.frameRate = uint16_t(n);
        } else if (a == "--mode") {
            if (!parseNumber(v, 25, n)) return fail(argv[i - 1], v);
            o.imageMode = uint8_t(n);
        } else if (a == "--size") {
            if (!parseSize(v, o.width, o.height)) return fail(argv[i - 1], v);
            sizeGiven = true;
        } else if (a == "--color-size") {
            if (!parseSize(v, o.colorWidth, o.colorHeight)) return fail(argv[i - 1], v);
        } else if (a == "--color-format") {
            if (std::string_view(v) == "jpeg") o.colorFormat = 2;
            else if (std::string_view(v) == "rgb565") o.colorFormat = 1;
            else return fail(argv[i - 1], v);
        } else if (a == "--packet-payload") {
            if (!parseNumber(v, 65507 - 32, n) || n == 0) return fail(argv[i - 1], v);
            o.packetPayload = uint16_t(n);
        } else if (a == "--first-counter") {
            if (!parseNumber(v, 0xFFFF, n)) return fail(argv[i - 1], v);
            o.firstFrameCounter = uint16_t(n);
        } else if (a == "--seed") {
            if (!parseNumber(v, 0xFFFFFFFF, n)) return fail(argv[i - 1], v);
            o.seed = uint32_t(n);
        } else if (a == "--delay") {
            if (!parseNumber(v, 600000, faults.delay)) return fail(argv[i - 1], v);
        } else if (a == "--stats") {
            if (!parseNumber(v, 3600, statsEvery)) return fail(argv[i - 1], v);
        } else {
            double *rate = a == "--drop"        ? &faults.drop
                           : a == "--duplicate" ? &faults.duplicate
                           : a == "--reorder"   ? &faults.reorder
                           : a == "--corrupt"   ? &faults.corrupt
                           : a == "--oversize"  ? &faults.oversize
                           : a == "--undersize" ? &faults.undersize
                                                : nullptr;
            if (!rate) {
                std::fprintf(stderr, "velmarix-sim: unknown option %s (see --help)\n", argv[i - 1]);
                return 2;
            }
            if (!parseRate(v, *rate)) return fail(argv[i - 1], v);
        }
    }
    if (serialMode) return runSerial(so, o, sizeGiven, typeGiven, statsEvery);
    if (!o.udpControl && !o.tcpControl) {
        std::fputs("velmarix-sim: give --control-udp and/or --control-tcp (see --help)\n", stderr);
        return 2;
    }

    // Block the stop signals before any thread starts so that only sigwait sees them.
    sigset_t stopSignals = blockStopSignals();

    velmarix::sim::EthCamera cam(o);
    auto &f = cam.faults();
    f.dropRate = faults.drop;
    f.duplicateRate = faults.duplicate;
    f.reorderRate = faults.reorder;
    f.corruptRate = faults.corrupt;
    f.oversizeRate = faults.oversize;
    f.undersizeRate = faults.undersize;
    f.controlDelayMs = uint32_t(faults.delay);
    f.ignoreFrameMode = faults.ignoreMode;
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix-sim: %s\n", error.c_str());
        return 1;
    }
    if (o.udpControl) std::printf("udp-control %s:%u\n", o.udpControl->address.c_str(), cam.udpControlPort());
    if (o.tcpControl) std::printf("tcp-control %s:%u\n", o.tcpControl->address.c_str(), cam.tcpControlPort());
    if (o.discovery) std::printf("discovery %s:%u\n", o.discovery->address.c_str(), cam.discoveryPort());
    if (o.dataDestination)
        std::printf("data %s:%u\n", o.dataDestination->address.c_str(), unsigned(o.dataDestination->port));
    std::printf("device-type 0x%04X serial %u pon %03u-%04u-%u mode %u fps %u\n", unsigned(o.deviceType),
                unsigned(o.serialNumber), unsigned(o.pon[0]), unsigned(o.pon[1]), unsigned(o.pon[2]),
                unsigned(o.imageMode), unsigned(o.frameRate));
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        if (statsEvery == 0) {
            if (sigwait(&stopSignals, &sig) == 0) break;
            continue;
        }
        timespec every{time_t(statsEvery), 0};
        sig = sigtimedwait(&stopSignals, nullptr, &every);
        if (sig > 0) break;
        const auto &c = cam.counters();
        std::printf("requests %llu keep-alives %llu frames %llu datagrams %llu tcp-connections %llu\n",
                    (unsigned long long)c.requests.load(), (unsigned long long)c.keepAlives.load(),
                    (unsigned long long)c.framesSent.load(), (unsigned long long)c.datagramsSent.load(),
                    (unsigned long long)c.tcpConnections.load());
        if (faults.drop > 0 || faults.duplicate > 0 || faults.reorder > 0 || faults.corrupt > 0 ||
            faults.oversize > 0 || faults.undersize > 0)
            std::printf("injected: dropped %llu duplicated %llu reordered %llu corrupted %llu oversize %llu "
                        "undersize %llu; frames complete %llu\n",
                        (unsigned long long)c.datagramsDropped.load(), (unsigned long long)c.datagramsDuplicated.load(),
                        (unsigned long long)c.datagramsReordered.load(), (unsigned long long)c.datagramsCorrupted.load(),
                        (unsigned long long)c.datagramsOversize.load(), (unsigned long long)c.datagramsUndersize.load(),
                        (unsigned long long)c.framesComplete.load());
        std::fflush(stdout);
    }
    cam.stop();
    std::puts("stopped");
    return 0;
}
