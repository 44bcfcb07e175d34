// `velmarix discover`: broadcasts one search request and lists the cameras
// that answer, one line each.
#include "camera_source.h"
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

// Turns the parsed options into a discovery configuration, starts the search and waits while a
// callback prints the answers. setup() binds the options to gArgs, and run() reads them after
// parsing. onDevice() and onEvent() reach the Listing on run()'s stack through gListing, so that
// pointer is set before the search starts and cleared once the search has been stopped or has
// failed to start. The wait ends at the deadline or when the SIGINT handler raises gInterrupted;
// both ways lead to the same stop and summary.
std::atomic<bool> gInterrupted{false};
// Only stores a flag, because very little is allowed inside a signal handler; run() polls the flag
// and does the stopping and printing itself.
extern "C" void onDiscoverInterrupt(int) { gInterrupted = true; }

// State shared with the callbacks, which run on the library's discovery thread.
struct Listing {
    // Held by onDevice() from the counting to the end of the row, so counters, set and output stay
    // consistent.
    std::mutex mutex;
    // The MAC text is part of the key, so two devices with equal type and serial number but
    // different MACs count as two cameras.
    std::set<std::tuple<int32_t, uint32_t, std::string>> seen; // type, serial, MAC
    unsigned cameras = 0;
    // Counts repeats too: one camera that answers three times leaves cameras at 1 and answers at
    // 3.
    unsigned answers = 0;
    // The three flags are set by run() before the search starts and only read afterwards, which is
    // why onEvent() can read verbose without the lock.
    bool showRepeats = false;
    bool verbose = false;
    bool json = false;
};
Listing *gListing = nullptr;

// The separator belongs to the format from the second byte on, so {10, 0, 0, 7} gives 10.0.0.7. A
// null pointer skips the loop and, like a zero length, gives "-", which keeps the table column
// filled.
std::string dotted(const uint8_t *bytes, uint32_t length) {
    std::string out;
    char part[8];
    for (uint32_t i = 0; bytes && i < length; ++i) {
        std::snprintf(part, sizeof part, i ? ".%u" : "%u", bytes[i]);
        out += part;
    }
    return out.empty() ? "-" : out;
}

// Two hex digits per byte with leading zeros: {0, 10, 255} gives 00:0a:ff. The result also serves
// as part of the key in Listing::seen.
std::string mac(const uint8_t *bytes, uint32_t length) {
    std::string out;
    char part[8];
    for (uint32_t i = 0; bytes && i < length; ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", bytes[i]);
        out += part;
    }
    return out.empty() ? "-" : out;
}

// The widths here and in kRow must change together. kRow prints the type as six characters and two
// spaces, the same eight columns as %-7s and a space here.
const char kHeader[] = "%-7s %-10s %-22s %-9s %-15s %-17s %-8s %-8s %-21s %s\n";
const char kRow[] = "0x%04X  %-10u %-22s %-9s %-15s %-17s %-8u %-8u %-21s %u\n";

// Counts first and filters afterwards, so a repeat that is not listed still shows up in the
// summary's number of answers.
void onDevice(void *, ORV_DeviceInfo *info) {
    Listing *l = gListing;
    if (!l) return;
    const std::string macText = mac(info->deviceMacAddr, info->deviceMacAddrLen);
    std::lock_guard lock(l->mutex);
    ++l->answers;
    // emplace() tells through .second whether the key was new, which makes lookup and insertion
    // one step.
    const bool fresh = l->seen.emplace(info->deviceType, info->serialNumber, macText).second;
    if (fresh) ++l->cameras;
    if (!fresh && !l->showRepeats) return;
    char firmware[32];
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", info->firmwareVersionMajor, info->firmwareVersionMinor,
                  info->firmwareVersionPatch);
    // Without an address the part before the colon is "-", so such a camera with port 0 shows -:0.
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
    // The mask holds the type to four hex digits; a type of -1 would otherwise print as 0xFFFFFFFF
    // and push the columns to the right.
    std::printf(kRow, static_cast<unsigned>(info->deviceType) & 0xFFFFu, info->serialNumber,
                info->productOrderNumber ? info->productOrderNumber : "-", firmware,
                dotted(info->deviceIpAddr, info->deviceIpAddrLen).c_str(), macText.c_str(), info->udpControlPort,
                info->tcpControlPort, data.c_str(), info->tcpDataPort);
    // Output into a pipe or file is normally buffered in blocks; the flush makes each row visible
    // while the search is still running.
    std::fflush(stdout);
}

// Negative statuses are failures and pass at any verbosity, the others only with verbose. The text
// goes to stderr, so stdout carries just the listing.
void onEvent(ORV_Status status, const char *text) {
    Listing *l = gListing;
    if (!l || (status >= 0 && !l->verbose)) return;
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    std::fprintf(stderr, "  [%s] %s\n", name, text);
}

// Serves as the check in setup() and as the parser in run(). A null port means that no port is
// allowed; otherwise a missing port is stored as 0. The outputs are written after the last test,
// so a refused text leaves them unchanged.
bool parseAddress(const char *text, uint8_t address[4], uint16_t *port) {
    unsigned a, b, c, d, p = 0;
    char tail;
    if (!text) return false;
    const int n = std::sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail);
    if (n != 4 && n != 5) return false;
    if (n == 4 && std::strchr(text, ':')) return false;
    // Has to come before the casts below, which would turn 300 into 44.
    if (a > 255 || b > 255 || c > 255 || d > 255 || p > 65535) return false;
    if (!port && n == 5) return false;
    address[0] = static_cast<uint8_t>(a), address[1] = static_cast<uint8_t>(b);
    address[2] = static_cast<uint8_t>(c), address[3] = static_cast<uint8_t>(d);
    if (port) *port = static_cast<uint16_t>(p);
    return true;
}

struct {
    std::string broadcast, callback;
    // 0 and -1 mean "not given". They differ because 0 lies outside the range of --port but is a
    // valid device type.
    long port = 0, deviceType = -1;
    double seconds = 2;
    bool k40 = false, all = false, json = false;
    uint8_t verbosity = 1;
} gArgs;

void setup(CLI::App &app) {
    app.description("Broadcasts one search request and lists every camera that answers, one line each:\n"
                    "device type, serial number, product order number, firmware, IP address, MAC address,\n"
                    "UDP and TCP control ports, the UDP data destination and the TCP data port.");
    auto address = [](bool withPort) {
        // CLI11 takes an empty string from a check as acceptance and any other text as the error
        // message. withPort is captured by value because the check is used after this lambda has
        // returned.
        return [withPort](const std::string &value) {
            uint8_t bytes[4];
            uint16_t port = 0;
            return parseAddress(value.c_str(), bytes, withPort ? &port : nullptr)
                       ? std::string()
                       : "'" + value + "' is not an IPv4 address" + (withPort ? " (with an optional :PORT)" : "");
        };
    };
    app.add_option("--broadcast", gArgs.broadcast, "where the request goes (default 255.255.255.255; "
                                                   "127.255.255.255 for simulated cameras on loopback)")
        ->check(address(false))->type_name("ADDR");
    app.add_option("--port", gArgs.port, "the cameras' discovery port (default 11003)")
        ->check(CLI::Range(1, 65535))->type_name("N");
    app.add_option("--callback", gArgs.callback, "local address (and port) the cameras answer to (default: they "
                                                 "answer the sender, on a port the system chooses)")
        ->check(address(true))->type_name("ADDR[:PORT]");
    app.add_option("--device-type", gArgs.deviceType, "search only this device type (decimal or 0x...; default all)")
        ->check(CLI::Range(0, 65535))->type_name("N");
    app.add_option("--seconds", gArgs.seconds, "how long to listen for answers (default 2)")
        ->check(kPositiveFinite & CLI::Range(0.0, 86400.0))->type_name("S");
    app.add_flag("--all", gArgs.all, "also list repeated answers of the same camera");
    app.add_flag("--k40,--k40-sim", gArgs.k40, "search K40 USB cameras only (--k40-sim: simulated ones); device "
                                               "type 0 searches Ethernet and USB");
    addVerboseOption(app, gArgs.verbosity, 1);
    addJsonOption(app, gArgs.json, "one JSON object per line: {\"type\":\"camera\",...} for each camera, then "
                                   "{\"type\":\"summary\",\"cameras\":N,\"answers\":N}");
    app.footer("Failures are always shown; --verbose 2 and above shows every library event.\n"
               "Exit codes: 0 the search ran (even when no camera answered), 1 failure, 2 usage error.");
}

int run() {
    // Static, since config stores pointers to these bytes and not the bytes themselves.
    static uint8_t broadcast[4], callback[4];
    ORV_DiscoveryConfig config;
    ORVinitDiscoveryConfig(&config);
    const double seconds = gArgs.seconds;
    Listing listing;
    if (!gArgs.broadcast.empty()) {
        // The result is not tested because the option's check has already accepted the same text.
        parseAddress(gArgs.broadcast.c_str(), broadcast, nullptr);
        config.broadcastIpAddr = broadcast;
        config.broadcastIpAddrLen = 4;
    }
    // Without the option the value set by ORVinitDiscoveryConfig() stays in place.
    if (gArgs.port) config.broadcastPort = static_cast<uint16_t>(gArgs.port);
    if (!gArgs.callback.empty()) {
        parseAddress(gArgs.callback.c_str(), callback, &config.callbackPort);
        config.callbackIpAddr = callback;
        config.callbackIpAddrLen = 4;
    }
    if (gArgs.deviceType >= 0) config.deviceType = static_cast<int32_t>(gArgs.deviceType);
    // Comes after --device-type and therefore replaces it when both are given.
    if (gArgs.k40) config.deviceType = ORV_DeviceTypeGenericUsb; // the K40 USB search only
    listing.showRepeats = gArgs.all;
    listing.json = gArgs.json;
    listing.verbose = gArgs.verbosity > 1;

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
    // The steady clock is unaffected by changes of the system time, so these neither shorten nor
    // extend the search.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The 50 ms slices limit how late the deadline or Ctrl-C is noticed. Ctrl-C is no error: the
    // search just ends early, with the usual summary and exit code.
    while (!gInterrupted && std::chrono::steady_clock::now() < deadline) {
        // Answers arrive on the discovery thread; this thread only watches
        // the clock and Ctrl-C.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The status is kept for the exit code; the summary is printed even when stopping fails.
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

} // namespace

// A const at namespace scope is private to its source file by default; extern makes it visible to
// the rest of the program.
extern const Command discoverCommand{"discover", "search the network for cameras and list them", &setup, &run};
} // namespace velmarix_cli
