#include "request_origin.h"

#include <arpa/inet.h>

#include <cstring>

namespace velmarix_viewer {
namespace {

bool isIpv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    char copy[16] = {};
    std::memcpy(copy, text.data(), text.size());
    in_addr address{};
    return ::inet_pton(AF_INET, copy, &address) == 1;
}

bool isLoopback(std::string_view ipv4) { return ipv4.substr(0, 4) == "127."; }

// Whether "NAME:PORT" names this server.
bool hostAllowed(const ServerAddress &server, std::string_view host) {
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (host.substr(colon + 1) != std::to_string(server.port)) return false;
    const std::string_view name = host.substr(0, colon);
    const bool anyAddress = server.bindAddress == "0.0.0.0";
    // Only address literals and "localhost": a DNS name could be any site's.
    if (name == "localhost") return anyAddress || isLoopback(server.bindAddress);
    if (!isIpv4(name)) return false;
    return anyAddress || name == server.bindAddress;
}

} // namespace

bool requestAllowed(const ServerAddress &server, const char *host, const char *origin, bool websocket) {
    if (!host || std::strlen(host) > 64 || !hostAllowed(server, host)) return false;
    if (!origin) return !websocket;
    // The page's origin is the scheme and the address the browser used for it.
    const std::string_view o(origin);
    return o.size() <= 80 && o.substr(0, 7) == "http://" && o.substr(7) == host;
}

} // namespace velmarix_viewer
