// One parser for every URL the agent connects to: http and https for the HTTP client, ws and wss for both
// WebSocket clients.
#pragma once

#include <stdexcept>
#include <string>

namespace vok::platform {

struct UrlEndpoint {
    bool tls = false;  // https or wss
    std::string host;  // name or address, without IPv6 brackets: for resolve, SNI and the host check
    std::string port;  // 1 to 65535; the scheme's default when the URL names none
    std::string
        host_port;  // as in the URL, with the port only when it is not the default: Host header, messages
    std::string target;  // path and query exactly as in the URL; "/" for an empty path
};

enum class UrlKind { kHttp, kWebSocket };

// A URL that cannot be used: the text says why, starting with `bad URL "<url>"`.
class UrlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws UrlError for a URL that does not parse, has another scheme than the kind's two, no host, a port
// outside 1-65535, or a path that does not begin with "/".
UrlEndpoint parse_url(const std::string& url, UrlKind kind);

}  // namespace vok::platform
