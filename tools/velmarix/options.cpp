/*
 * Turns option text into checked numbers, IPv4 endpoints and camera configuration fields, and
 * turns configurations, statuses and events back into text for messages. The address setters go
 * through parseEndpoint, which uses parseLong for the port and resolveHost for the host. The
 * configuration receives pointers into storage the caller owns, not copies of the bytes. Bad input
 * is answered with false, and the caller decides what to print.
 */
#include "options.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <cstdlib>

namespace velmarix_cli {

bool resolveHost(const std::string &host, uint8_t address[4]) {
    // An empty host, as in ":5000", stops here before the resolver sees it. 253 characters is the
    // longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return false;
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        std::memcpy(address, &numeric, 4);
        return true;
    }
    // A host name: its first IPv4 address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type. The
    // address alone is taken from the result, so it serves TCP as well.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    for (addrinfo *a = found; a && !ok; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(address, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, 4);
            ok = true;
        }
    ::freeaddrinfo(found);
    return ok;
}

bool parseEndpoint(const char *text, uint8_t address[4], uint16_t *port) {
    if (!text) return false;
    const char *colon = std::strrchr(text, ':');
    if (!colon) return false;
    long p = 0;
    // The check for a character after the colon is needed because parseLong reads empty text as 0,
    // which would turn "host:" into port 0. An explicit "host:0" is accepted.
    if (!colon[1] || !parseLong(colon + 1, 0, 65535, &p)) return false;
    // Resolving into a local buffer means a failed lookup leaves the caller's address and port as
    // they were.
    uint8_t resolved[4];
    if (!resolveHost(std::string(text, colon), resolved)) return false;
    std::memcpy(address, resolved, 4);
    *port = static_cast<uint16_t>(p);
    return true;
}

bool parseLong(const char *text, long min, long max, long *out, int base) {
    if (!text) return false;
    char *end = nullptr;
    const long v = std::strtol(text, &end, base);
    // strtol stops at the first character it cannot use, so "12x" fails here. Leading blanks are
    // skipped by strtol, so " 42" passes while "42 " does not.
    if (*end != 0 || v < min || v > max) return false;
    *out = v;
    return true;
}

// strtod also takes "inf" and "nan", so a caller that needs a finite number has to check for that
// itself.
bool parseDouble(const char *text, double *out) {
    if (!text) return false;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != 0) return false;
    *out = v;
    return true;
}

bool setControlUdp(const char *value, CameraAddresses &addresses, ORV_Config &config) {
    if (!parseEndpoint(value, addresses.udpControl, &config.udpControlOutPort)) return false;
    // This is a pointer into `addresses`; a copy of that struct does not take the configuration
    // along with it. A failed parse returns earlier, with the previous address and port still in
    // place.
    config.udpControlOutIpAddr = addresses.udpControl;
    config.udpControlOutIpAddrLen = 4;
    addresses.haveControl = true;
    return true;
}

bool setControlTcp(const char *value, CameraAddresses &addresses, ORV_Config &config) {
    if (!parseEndpoint(value, addresses.tcpControl, &config.tcpControlPort)) return false;
    config.tcpDeviceIpAddr = addresses.tcpControl;
    config.tcpDeviceIpAddrLen = 4;
    // The flag is shared with setControlUdp: it says that some control address was given, not
    // which kind.
    addresses.haveControl = true;
    return true;
}

bool setDataAddress(const char *value, CameraAddresses &addresses, ORV_Config &config) {
    if (!parseEndpoint(value, addresses.data, &config.udpDataPort)) return false;
    config.udpDataIpAddr = addresses.data;
    config.udpDataIpAddrLen = 4;
    addresses.haveData = true;
    return true;
}

int usageError(const char *command, const std::string &message) {
    std::fprintf(stderr, "velmarix %s: %s\nrun 'velmarix help %s' for the options\n", command, message.c_str(), command);
    return 2;
}

namespace {
std::string endpointText(const uint8_t *a, uint16_t port) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]) + ":" + std::to_string(port);
}
} // namespace

// The order of the tests decides the answer: the USB cases come before the serial port, and UDP
// control before TCP when both are set. The length must be 4 because endpointText reads four
// bytes.
std::string describeCamera(const ORV_Config &config, bool usbBulk) {
    if (usbBulk) return "(the first USB bulk camera)";
    if (config.deviceType == ORV_DeviceTypeGenericUsb) return "(K40 USB camera)";
    if (config.uartPortName) return std::string("on ") + config.uartPortName;
    if (config.udpControlOutIpAddr && config.udpControlOutIpAddrLen == 4)
        return "at " + endpointText(config.udpControlOutIpAddr, config.udpControlOutPort) + " (UDP control)";
    if (config.tcpDeviceIpAddr && config.tcpDeviceIpAddrLen == 4)
        return "at " + endpointText(config.tcpDeviceIpAddr, config.tcpControlPort) + " (TCP control)";
    return "(camera)";
}

std::string statusName(ORV_Status status) {
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    // An empty name after the call is taken as a status the library cannot name, and its number is
    // shown instead.
    if (!name[0]) return "status " + std::to_string(static_cast<int>(status));
    return name;
}

bool setSerialPort(const char *value, std::string &path, ORV_Config &config) {
    if (!value || !*value) return false;
    path = value;
    config.deviceType = ORV_DeviceTypeGenericUart;
    // Taken after the assignment, which may move the string's buffer. Changing `path` later can
    // leave this pointer dangling.
    config.uartPortName = path.data();
    config.uartTransmitterAddress = 1;
    config.uartReceiverAddress = 2;
    return true;
}

std::string eventLine(ORV_Status status, const char *text) {
    // Built by appending: GCC 12 at -O3 misreads a chain of operator+ on
    // strings as an overlapping copy (-Wrestrict).
    std::string line = "[";
    line += statusName(status);
    line += "] ";
    // strnlen stops at 512 bytes, so a longer text is cut without first being measured in full. A
    // null text leaves just the bracketed name.
    if (text) line.append(text, ::strnlen(text, 512));
    return line;
}

} // namespace velmarix_cli
