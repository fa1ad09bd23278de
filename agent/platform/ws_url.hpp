// The parts of a ws:// or wss:// URL that the WebSocket clients need.
#pragma once

#include <string>

namespace vok::platform {

struct WsEndpoint {
    bool tls = false;
    std::string host;       // name or address, without IPv6 brackets: for resolve, SNI and the host check
    std::string port;       // explicit or the scheme's default
    std::string host_port;  // as written in the URL, for the Host header and messages
    std::string target;     // path and query
};

// Throws WsError for a URL that cannot be used.
WsEndpoint parse_ws_url(const std::string& url);

}  // namespace vok::platform
