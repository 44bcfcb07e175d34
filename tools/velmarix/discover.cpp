// `velmarix discover`: broadcasts one search request and lists the cameras
// that answer, one line each.
#include "command.h"
#include "json_writer.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace velmarix_cli {
namespace {

std::atomic<bool> gInterrupted{false};
extern "C" void onDiscoverInterrupt(int) { gInterrupted = true; }

// State shared with the callbacks, which run on the library's discovery thread.
struct Listing {
    std::mutex mutex;
    std::set<std::tuple<int32_t, uint32_t, std::string>> seen; // type, serial, MAC
    unsigned cameras = 0;
    unsigned answers = 0;
    bool showRepeats = false;
    bool verbose = false;
    bool json = false;
};
Listing *gListing = nullptr;

std::string dotted(const uint8_t *bytes, uint32_t length) {
    std::string out;
    char part[8];
    for (uint32_t i = 0; bytes && i < length; ++i) {
        std::snprintf(part, sizeof part, i ? ".%u" : "%u", bytes[i]);
        out += part;
    }
    return out.empty() ? "-" : out;
}

std::string mac(const uint8_t *bytes, uint32_t length) {
    std::string out;
    char part[8];
    for (uint32_t i = 0; bytes && i < length; ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", bytes[i]);
        out += part;
    }
    return out.empty() ? "-" : out;
}

const char kHeader[] = "%-7s %-10s %-22s %-9s %-15s %-17s %-8s %-8s %-21s %s\n";
const char kRow[] = "0x%04X  %-10u %-22s %-9s %-15s %-17s %-8u %-8u %-21s %u\n";

void onDevice(void *, ORV_DeviceInfo *info) {
    Listing *l = gListing;
    if (!l) return;
    const std::string macText = mac(info->deviceMacAddr, info->deviceMacAddrLen);
    std::lock_guard lock(l->mutex);
    ++l->answers;
    const bool fresh = l->seen.emplace(info->deviceType, info->serialNumber, macText).second;
    if (fresh) ++l->cameras;
    if (!fresh && !l->showRepeats) return;
    char firmware[32];
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", info->firmwareVersionMajor, info->firmwareVersionMinor,
                  info->firmwareVersionPatch);
    const std::string data =
        dotted(info->udpDataIpAddr, info->udpDataIpAddrLen) + ":" + std::to_string(info->udpDataPort);
    if (l->json) {
        JsonLine()
            .text("type", "camera")
            .integer("device_type", info->deviceType)
            .integer("serial", info->serialNumber)
            .text("order_number", info->productOrderNumber ? info->productOrderNumber : "")
            .text("firmware", firmware)
            .text("ip", dotted(info->deviceIpAddr, info->deviceIpAddrLen))
            .text("mac", macText)
            .integer("udp_control_port", info->udpControlPort)
            .integer("tcp_control_port", info->tcpControlPort)
            .text("udp_data", data)
            .integer("tcp_data_port", info->tcpDataPort)
            .print();
        return;
    }
    std::printf(kRow, static_cast<unsigned>(info->deviceType) & 0xFFFFu, info->serialNumber,
                info->productOrderNumber ? info->productOrderNumber : "-", firmware,
                dotted(info->deviceIpAddr, info->deviceIpAddrLen).c_str(), macText.c_str(), info->udpControlPort,
                info->tcpControlPort, data.c_str(), info->tcpDataPort);
    std::fflush(stdout);
}

void onEvent(ORV_Status status, const char *text) {
    Listing *l = gListing;
    if (!l || (status >= 0 && !l->verbose)) return;
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    std::fprintf(stderr, "  [%s] %s\n", name, text);
}

bool parseAddress(const char *text, uint8_t address[4], uint16_t *port) {
    unsigned a, b, c, d, p = 0;
    char tail;
    if (!text) return false;
    const int n = std::sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail);
    if (n != 4 && n != 5) return false;
    if (n == 4 && std::strchr(text, ':')) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255 || p > 65535) return false;
    if (!port && n == 5) return false;
    address[0] = static_cast<uint8_t>(a), address[1] = static_cast<uint8_t>(b);
    address[2] = static_cast<uint8_t>(c), address[3] = static_cast<uint8_t>(d);
    if (port) *port = static_cast<uint16_t>(p);
    return true;
}

const char kUsage[] =
    "usage: velmarix discover [options]\n"
    "Broadcasts one search request and lists every camera that answers, one line each:\n"
    "device type, serial number, product order number, firmware, IP address, MAC address,\n"
    "UDP and TCP control ports, the UDP data destination and the TCP data port.\n"
    "\n"
    "  --broadcast ADDR        where the request goes (default 255.255.255.255; use\n"
    "                          127.255.255.255 for simulated cameras on loopback)\n"
    "  --port N                the cameras' discovery port (default 11003)\n"
    "  --callback ADDR[:PORT]  local address (and port) the cameras answer to (default:\n"
    "                          they answer the sender, on a port the system chooses)\n"
    "  --device-type N         search only this device type (decimal or 0x...; default all)\n"
    "  --seconds S             how long to listen for answers (default 2)\n"
    "  --all                   also list repeated answers of the same camera\n"
    "  --k40                   search K40 USB cameras only (--k40-sim: simulated ones); device\n"
    "                          type 0 searches Ethernet and USB\n"
    "  --verbose               show every library event (search parameters included);\n"
    "                          failures are always shown\n"
    "  --json                  one JSON object per line: {\"type\":\"camera\",...} for each camera,\n"
    "                          then {\"type\":\"summary\",\"cameras\":N,\"answers\":N}\n"
    "Exit codes: 0 the search ran (even when no camera answered), 1 failure, 2 usage error.\n";

int run(int argc, char **argv) {
    static uint8_t broadcast[4], callback[4];
    ORV_DiscoveryConfig config;
    ORVinitDiscoveryConfig(&config);
    double seconds = 2;
    Listing listing;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        long n = 0;
        double s = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--broadcast") {
            ok = parseAddress(value, broadcast, nullptr);
            config.broadcastIpAddr = broadcast;
            config.broadcastIpAddrLen = 4;
        } else if (arg == "--port") {
            ok = parseLong(value, 1, 65535, &n);
            config.broadcastPort = static_cast<uint16_t>(n);
        } else if (arg == "--callback") {
            ok = parseAddress(value, callback, &config.callbackPort);
            config.callbackIpAddr = callback;
            config.callbackIpAddrLen = 4;
        } else if (arg == "--device-type") {
            ok = parseLong(value, 0, 65535, &n, 0);
            config.deviceType = static_cast<int32_t>(n);
        } else if (arg == "--seconds") {
            ok = parseDouble(value, &s) && s > 0 && s <= 86400;
            seconds = s;
        } else if (arg == "--k40") {
            config.deviceType = ORV_DeviceTypeGenericUsb; // the K40 USB search only
            continue;
        } else if (arg == "--all") {
            listing.showRepeats = true;
            continue;
        } else if (arg == "--json") {
            listing.json = true;
            continue;
        } else if (arg == "--verbose") {
            // --verbose N, as in the other commands; a bare --verbose shows everything.
            listing.verbose = true;
            if (value && parseLong(value, 0, 10, &n)) {
                listing.verbose = n > 1;
                ++i;
            }
            continue;
        } else {
            return unknownOption("discover", arg, kUsage);
        }
        if (!ok) return badValue("discover", arg, kUsage);
        ++i;
    }

    struct sigaction interrupt{};
    interrupt.sa_handler = onDiscoverInterrupt;
    sigaction(SIGINT, &interrupt, nullptr);

    // The header goes out before the search starts: rows may follow at once.
    if (!listing.json) {
        std::lock_guard lock(listing.mutex);
        std::printf(kHeader, "TYPE", "SERIAL", "ORDER NUMBER", "FIRMWARE", "IP", "MAC", "UDP-CTRL", "TCP-CTRL",
                    "UDP-DATA", "TCP-DATA");
        std::fflush(stdout);
    }
    gListing = &listing;
    ORV_DiscoveryHandle *handle = nullptr;
    const ORV_Status status = ORVstartDiscovery(&config, onDevice, onEvent, &handle);
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix discover: the search did not start: %s\n", statusName(status).c_str());
        gListing = nullptr;
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!gInterrupted && std::chrono::steady_clock::now() < deadline) {
        // Answers arrive on the discovery thread; this thread only watches
        // the clock and Ctrl-C.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const ORV_Status stopped = ORVstopDiscovery(&handle);
    gListing = nullptr;
    if (listing.json)
        JsonLine()
            .text("type", "summary")
            .integer("cameras", listing.cameras)
            .integer("answers", listing.answers)
            .print();
    else
    std::printf("%u camera%s found (%u answer%s)\n", listing.cameras, listing.cameras == 1 ? "" : "s",
                listing.answers, listing.answers == 1 ? "" : "s");
    return stopped == ORV_StatusOk ? 0 : 1;
}

Command reg{"discover", "search the network for cameras and list them", &run};

} // namespace
} // namespace velmarix_cli
