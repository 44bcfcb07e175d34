// Which requests the viewer serves: only those addressed to the server itself
// (the Host header names its address and port) and, when the browser names the
// page that asks (the Origin header), only from the viewer's own page. A page
// from another site, or a name that another site's DNS points at 127.0.0.1,
// gets 403.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmarix_viewer {

struct ServerAddress {
    std::string bindAddress; // dotted IPv4 the server listens on ("0.0.0.0": every address)
    uint16_t port = 0;
};

// host: the Host header, origin: the Origin header (null when absent).
// A WebSocket upgrade must carry an Origin; a plain GET may omit it (the
// browser leaves it out when the user opens the page).
bool requestAllowed(const ServerAddress &server, const char *host, const char *origin, bool websocket);

} // namespace velmarix_viewer
