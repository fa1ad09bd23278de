#include "platform/ws_url.hpp"

#include <boost/url/parse.hpp>

#include "platform/ws_connection.hpp"

namespace vok::platform {

WsEndpoint parse_ws_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        throw WsError("invalid WebSocket URL '" + url + "' (" + parsed.error().message() + ")");
    }
    const auto& u = *parsed;
    WsEndpoint ep;
    if (u.scheme_id() == boost::urls::scheme::wss) {
        ep.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::ws) {
        throw WsError("unsupported scheme '" + std::string(u.scheme()) + "' in WebSocket URL '" + url +
                      "' (ws or wss expected)");
    }
    ep.host = u.host_address();
    if (ep.host.empty()) {
        throw WsError("WebSocket URL '" + url + "' has no host");
    }
    ep.port = u.has_port() ? std::string(u.port()) : (ep.tls ? "443" : "80");
    ep.host_port = u.encoded_host_and_port();
    ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) {
        // Appended piece by piece: GCC 12 at -O3 reports a bogus overlap (-Wrestrict) for "?" + string.
        const auto query = u.encoded_query();
        ep.target += '?';
        ep.target.append(query.data(), query.size());
    }
    return ep;
}

}  // namespace vok::platform
