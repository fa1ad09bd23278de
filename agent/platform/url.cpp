#include "platform/url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace vok::platform {

namespace urls = boost::urls;

UrlEndpoint parse_url(const std::string& url, UrlKind kind) {
    const auto bad = [&](const std::string& why) { return UrlError("bad URL \"" + url + "\": " + why); };
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        throw bad(parsed.error().message());
    }
    const urls::url_view& u = *parsed;
    const bool web_socket = kind == UrlKind::kWebSocket;
    const urls::scheme plain = web_socket ? urls::scheme::ws : urls::scheme::http;
    const urls::scheme secure = web_socket ? urls::scheme::wss : urls::scheme::https;
    UrlEndpoint e;
    e.tls = u.scheme_id() == secure;
    if (!e.tls && u.scheme_id() != plain) {
        throw bad("unsupported scheme \"" + std::string(u.scheme()) + "\" (" +
                  (web_socket ? "ws or wss" : "http or https") + " expected)");
    }
    e.host = u.host_address();
    if (u.host_type() == urls::host_type::none || e.host.empty()) {
        throw bad("no host");
    }
    const std::string default_port = e.tls ? "443" : "80";
    e.port = default_port;
    e.host_port = u.encoded_host();
    if (u.has_port() && !u.port().empty()) {
        // port_number() wraps numbers past 65535 instead of refusing them.
        const std::string_view text = u.port();
        unsigned long number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535) {
            throw bad("bad port \"" + std::string(text) + "\"");
        }
        e.port = std::to_string(number);
        if (e.port != default_port) {
            e.host_port += ":" + e.port;
        }
    }
    // Boost.URL 1.81 reads "http://host:80x" as port 80 and path "x"; after an authority the path must
    // begin with "/", so such a URL (a port run into the path) is not usable.
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
        throw bad("the path must begin with \"/\"");
    }
    e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) {
        // Appended piece by piece: GCC 12 at -O3 reports a bogus overlap (-Wrestrict) for "?" + string.
        const auto query = u.encoded_query();
        e.target += '?';
        e.target.append(query.data(), query.size());
    }
    return e;
}

}  // namespace vok::platform
