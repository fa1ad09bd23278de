// Outbound HTTP proxies: which proxy, if any, a connection to the outside takes (the usual https_proxy,
// http_proxy and no_proxy variables), and the CONNECT tunnel through it.
//
// The variables, lower case first as common clients read them: https_proxy/HTTPS_PROXY for https:// and
// wss://, http_proxy/HTTP_PROXY for http:// and ws://. A value is "http://[user:password@]host[:port]" (port
// 80 when none) or the same without "http://"; user and password are percent-decoded and sent as Basic
// Proxy-Authorization. no_proxy/NO_PROXY is a comma list: "*" (no proxy at all), a host name or domain
// ("example.com" and ".example.com" both match example.com and every name below it), an IP address, or a
// CIDR range ("10.0.0.0/8", "fd00::/8") that an address literal in the URL falls in. Names compare
// without case. Without the variables nothing is looked up or allocated.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "platform/url.hpp"

namespace vok::platform {

struct Proxy {
    std::string host;           // for resolve
    std::string port;           // 1 to 65535
    std::string host_port;      // for messages; never the credentials
    std::string authorization;  // "Basic ..." or empty
};

// A proxy variable that cannot be used; the text names the variable, never its credentials.
class ProxyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The proxy that a connection to `target` takes, or none. Throws ProxyError for an unusable variable.
std::optional<Proxy> proxy_for(const UrlEndpoint& target);

// The pieces of proxy_for, for tests: one variable's value (named `variable` in failures), and whether
// `host` (a name, or an address without brackets) is in the no_proxy list `no_proxy`.
Proxy parse_proxy(const std::string& value, const std::string& variable);
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// A CONNECT tunnel through `proxy` to `target` on a socket already connected to the proxy. Runs on the
// thread that runs the socket's context; the tunnel outlives the operation.
class ProxyTunnel {
  public:
    // `proxy` must outlive the tunnel.
    ProxyTunnel(const Proxy& proxy, const UrlEndpoint& target);

    // `done` runs once: without error when the proxy answered 2xx and the socket now reaches the target.
    void async_open(boost::asio::ip::tcp::socket& socket,
                    std::function<void(boost::system::error_code)> done);

    // The one-line description of a tunnel that ended with `ec`: refused with the proxy's status (407 says
    // so), or closed.
    std::string failure(const boost::system::error_code& ec) const;

  private:
    const Proxy& proxy_;
    std::string target_;
    boost::beast::http::request<boost::beast::http::empty_body> request_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::response_parser<boost::beast::http::empty_body> parser_;
    unsigned status_ = 0;
};

// "proxy <where> unreachable: ...": a failed resolve or connect to the proxy.
std::string describe_unreachable_proxy(const Proxy& proxy, const boost::system::error_code& ec);

}  // namespace vok::platform
