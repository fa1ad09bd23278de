/*
 * Works out which HTTP proxy, if any, a connection to a URL goes through, from the
 * http_proxy/https_proxy and no_proxy environment variables, and opens a CONNECT tunnel through
 * it. proxy_for picks the variable by whether the target uses TLS, lets bypasses_proxy match the
 * host against the no_proxy entries (a wildcard, CIDR ranges, single addresses, domains with their
 * subdomains), and turns the value into a Proxy with parse_proxy, whose credentials become a Basic
 * authorization header. ProxyTunnel then writes one CONNECT request on an already connected socket
 * and reads only the answer's header, whose status decides success and feeds the text that failure
 * builds.
 */
#include "platform/proxy.hpp"

#include <cctype>
#include <cstdlib>

#include <openssl/evp.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "platform/net_text.hpp"

namespace vok::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The first of the two spellings that is set and not empty.
const char* variable_of(const char* lower, const char* upper, const char** name) {
    // The lower-case spelling is tried first, and an empty value counts as unset, so an empty
    // http_proxy falls through to HTTP_PROXY.
    for (const char* candidate : {lower, upper}) {
        if (const char* value = std::getenv(candidate); value != nullptr && *value != '\0') {
            *name = candidate;
            return value;
        }
    }
    return nullptr;
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

std::string base64(std::string_view bytes) {
    // Sized for padded output, 4 characters per started group of 3 bytes: 5 bytes give 4*((5+2)/3)
    // = 8; the resize then keeps what EVP_EncodeBlock reports written.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

bool in_range(const asio::ip::address& address, std::string_view cidr) {
    error_code ec;
    if (address.is_v4()) {
        const auto net = asio::ip::make_network_v4(cidr, ec);
        return !ec &&
               asio::ip::make_network_v4(address.to_v4(), net.prefix_length()).network() == net.network();
    }
    const auto net = asio::ip::make_network_v6(cidr, ec);
    return !ec && asio::ip::make_network_v6(address.to_v6(), net.prefix_length()).network() == net.network();
}

// host:port as a CONNECT request names it; an IPv6 address in brackets.
std::string authority_of(const UrlEndpoint& target) {
    // Any colon in the host is taken for an IPv6 address: host ::1 with port 443 gives [::1]:443.
    const bool v6 = target.host.find(':') != std::string::npos;
    return (v6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
}

}  // namespace

Proxy parse_proxy(const std::string& value, const std::string& variable) {
    const std::string url = value.find("://") == std::string::npos ? "http://" + value : value;
    // The value may hold credentials: no failure quotes it.
    const auto unusable = [&] {
        return ProxyError(variable + " is not a usable proxy (http://[user:password@]host[:port] expected)");
    };
    UrlEndpoint endpoint;
    try {
        endpoint = parse_url(url, UrlKind::kHttp);
    } catch (const UrlError&) {
        throw unusable();
    }
    if (endpoint.tls) {
        throw unusable();
    }
    Proxy proxy{endpoint.host, endpoint.port, authority_of(endpoint), {}};
    const auto parsed = boost::urls::parse_uri(url);
    if (parsed->has_userinfo()) {
        // User and password are joined by a colon and base64-encoded, the form Basic authorization
        // takes.
        proxy.authorization = "Basic " + base64(parsed->user() + ":" + parsed->password());
    }
    return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host_text) {
    // The host is compared in lower case and without a trailing dot, so Example.COM. matches the
    // entry example.com.
    std::string host = lower_case(host_text);
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    error_code not_address;
    // When the host is a name, not_address is set and only the wildcard and domain entries can
    // match it.
    const auto address = asio::ip::make_address(host, not_address);
    while (!no_proxy.empty()) {
        const std::size_t comma = no_proxy.find(',');
        std::string entry = lower_case(trim(no_proxy.substr(0, comma)));
        // Consumes the entry and its comma; the last entry has no comma and empties the list,
        // ending the loop.
        no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
        if (entry == "*") {
            return true;
        }
        // Brackets are removed so [::1] compares as an address; the size check leaves [] as it is.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        // An entry with a slash is a range: only an address host can match it, and it is never
        // tried as a domain.
        if (entry.find('/') != std::string::npos) {
            if (!not_address && in_range(address, entry)) {
                return true;
            }
            continue;
        }
        error_code not_entry_address;
        const auto entry_address = asio::ip::make_address(entry, not_entry_address);
        if (!not_entry_address) {
            if (!not_address && entry_address == address) {
                return true;
            }
            continue;
        }
        // A leading dot is dropped, so .example.com and example.com both match example.com itself
        // and a.example.com, but not badexample.com, whose character before the suffix is no dot.
        const std::string_view domain = std::string_view(entry).substr(entry.starts_with('.') ? 1 : 0);
        if (!domain.empty() && (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                   host[host.size() - domain.size() - 1] == '.'))) {
            return true;
        }
    }
    return false;
}

std::optional<Proxy> proxy_for(const UrlEndpoint& target) {
    const char* name = nullptr;
    const char* value = target.tls ? variable_of("https_proxy", "HTTPS_PROXY", &name)
                                   : variable_of("http_proxy", "HTTP_PROXY", &name);
    if (value == nullptr) {
        return std::nullopt;
    }
    const char* no_proxy_name = nullptr;
    // no_proxy is read only once a proxy variable is set; a bypassed host goes direct.
    if (const char* no_proxy = variable_of("no_proxy", "NO_PROXY", &no_proxy_name);
        no_proxy != nullptr && bypasses_proxy(no_proxy, target.host)) {
        return std::nullopt;
    }
    // The variable's name, not its value, goes into any failure text.
    return parse_proxy(value, name);
}

std::string describe_unreachable_proxy(const Proxy& proxy, const error_code& ec) {
    return "proxy " + proxy.host_port + " unreachable: " + describe_error(ec);
}

ProxyTunnel::ProxyTunnel(const Proxy& proxy, const UrlEndpoint& target)
    : proxy_(proxy), target_(authority_of(target)) {
    // The CONNECT target and the Host header are both the target's authority, as authority_of
    // writes it.
    request_.method(http::verb::connect);
    request_.target(target_);
    request_.version(11);
    request_.set(http::field::host, target_);
    if (!proxy_.authorization.empty()) {
        request_.set(http::field::proxy_authorization, proxy_.authorization);
    }
    // The answer to CONNECT has no body, whatever its headers say.
    parser_.skip(true);
}

void ProxyTunnel::async_open(asio::ip::tcp::socket& socket, std::function<void(error_code)> done) {
    // done is copied into each handler while this and socket are used by reference, so both must
    // outlive the whole exchange.
    http::async_write(socket, request_, [this, &socket, done](const error_code& ec, std::size_t) {
        if (ec) {
            return done(ec);
        }
        http::async_read_header(socket, buffer_, parser_, [this, done](const error_code& e, std::size_t) {
            if (e) {
                return done(e);
            }
            status_ = parser_.get().result_int();
            // Any 2xx opens the tunnel; another status is passed on as connection_refused, with
            // status_ kept for failure to quote.
            done(status_ / 100 == 2 ? error_code() : error_code(asio::error::connection_refused));
        });
    });
}

std::string ProxyTunnel::failure(const error_code& ec) const {
    // status_ stays 0 when no answer header was read, and then the error code alone describes what
    // went wrong.
    if (status_ != 0 && status_ / 100 != 2) {
        std::string text = "proxy " + proxy_.host_port + " refused CONNECT to " + target_ + ": " +
                           std::to_string(status_) + " " + std::string(parser_.get().reason());
        // 407 is the standard answer; some proxies (tinyproxy) refuse given credentials with 401.
        if (status_ == 407 || status_ == 401) {
            text += proxy_.authorization.empty() ? " (the proxy needs credentials)"
                                                 : " (the proxy refused the credentials)";
        }
        return text;
    }
    return "proxy " + proxy_.host_port + " closed the tunnel to " + target_ + ": " + describe_error(ec);
}

}  // namespace vok::platform
