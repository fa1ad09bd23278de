/*
 * Opens a WebSocket connection as a chain of asynchronous steps: resolve (the proxy's host when
 * there is one), TCP connect, a CONNECT tunnel through the proxy, the TLS handshake when `Layer`
 * is TLS, then the upgrade. Each step records `step_` before it starts, so that failure() can word
 * an error for the step that broke. Every completion passes through ended(), which turns an error
 * or an earlier abort() into exactly one call of the stored handler. Setup failures in the
 * constructor (URL, proxy, TLS context, header values) are all thrown as WsError.
 */
#include "platform/ws_open.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "platform/net_text.hpp"
#include "platform/tls.hpp"

namespace vok::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Rethrows UrlError as WsError, so callers of this layer catch a single exception type.
UrlEndpoint parse_ws_url(const std::string& url) {
    try {
        return parse_url(url, UrlKind::kWebSocket);
    } catch (const UrlError& e) {
        throw WsError(e.what());
    }
}

namespace {

// Without TLS there is no context, and make_stream never dereferences it. A TLS setup failure
// becomes a WsError.
std::optional<asio::ssl::context> tls_context_for(bool tls, bool verify, const std::string& where) {
    if (!tls) {
        return std::nullopt;
    }
    try {
        return make_client_tls_context(verify, where);
    } catch (const std::exception& e) {
        throw WsError(e.what());
    }
}

// An empty result means a direct connection: the later steps test `proxy_` to choose between the
// proxy and the endpoint.
std::optional<Proxy> proxy_of(const UrlEndpoint& endpoint) {
    try {
        return proxy_for(endpoint);
    } catch (const ProxyError& e) {
        throw WsError(e.what());
    }
}

}  // namespace

// make_stream dereferences `tls_context_`, so it must already hold a context when `ws_` is
// initialised.
template <typename Layer>
WsOpener<Layer>::WsOpener(asio::io_context& io, UrlEndpoint endpoint, bool verify, const HttpHeaders& headers)
    : endpoint_(std::move(endpoint)),
      proxy_(proxy_of(endpoint_)),
      verify_(verify),
      tls_context_(tls_context_for(kTls, verify, endpoint_.host_port)),
      resolver_(io.get_executor()),
      ws_(make_stream(io)) {
    // A line break in a value would end the header early and let the rest pass as headers of its own.
    for (const auto& [name, value] : headers) {
        // The set is given an explicit length of 3 so that it includes the NUL; a plain literal
        // would end at it. For example, a value of "a\r\nX: b" throws here.
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw WsError("handshake header " + name + " holds a line break or NUL");
        }
    }
    if constexpr (kTls) {
        try {
            prepare_client_tls(ws_.next_layer().native_handle(), endpoint_.host, verify_,
                               endpoint_.host_port);
        } catch (const std::exception& e) {
            throw WsError(e.what());
        }
    }
    // The lambda captures `headers` by value, so the caller's list need not outlive the
    // constructor.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) {
            // set, not insert: the caller's User-Agent replaces Beast's, so the server sees one.
            if (beast::iequals(name, "User-Agent")) {
                req.set(http::field::user_agent, value);
            } else {
                req.insert(name, value);
            }
        }
    }));
    // The owner's deadlines bound every step; Beast's timer would only race them.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
}

template <typename Layer>
typename WsOpener<Layer>::Stream WsOpener<Layer>::make_stream(asio::io_context& io) {
    if constexpr (kTls) {
        return Stream(io, *tls_context_);
    } else {
        return Stream(io);
    }
}

template <typename Layer>
void WsOpener<Layer>::async_open(std::function<void(const error_code&)> done) {
    done_ = std::move(done);
    step_ = Step::kResolve;
    // Behind a proxy, resolve and connect target the proxy; the real endpoint is reached only
    // through the tunnel.
    resolver_.async_resolve(proxy_ ? proxy_->host : endpoint_.host, proxy_ ? proxy_->port : endpoint_.port,
                            [this](const error_code& ec, Endpoints addresses) { on_resolve(ec, addresses); });
}

template <typename Layer>
void WsOpener<Layer>::on_resolve(const error_code& ec, const Endpoints& addresses) {
    if (ended(ec)) {
        return;
    }
    step_ = Step::kConnect;
    beast::get_lowest_layer(ws_).async_connect(
        addresses, [this](const error_code& e, const asio::ip::tcp::endpoint&) { on_connect(e); });
}

template <typename Layer>
void WsOpener<Layer>::on_connect(const error_code& ec) {
    if (ended(ec)) {
        return;
    }
    if (!proxy_) {
        return start_tls();
    }
    step_ = Step::kTunnel;
    // `tunnel_` exists only on this path. failure() reads it only when the step is kTunnel, which
    // is set just above.
    tunnel_.emplace(*proxy_, endpoint_);
    tunnel_->async_open(beast::get_lowest_layer(ws_).socket(), [this](const error_code& e) {
        if (!ended(e)) {
            start_tls();
        }
    });
}

template <typename Layer>
void WsOpener<Layer>::start_tls() {
    if constexpr (kTls) {
        step_ = Step::kTlsHandshake;
        ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this](const error_code& e) {
            if (!ended(e)) {
                upgrade();
            }
        });
    } else {
        upgrade();
    }
}

template <typename Layer>
void WsOpener<Layer>::upgrade() {
    step_ = Step::kUpgrade;
    ws_.async_handshake(response_, endpoint_.host_port, endpoint_.target, [this](const error_code& ec) {
        if (!ended(ec)) {
            step_ = Step::kOpen;
            finish({});
        }
    });
}

template <typename Layer>
bool WsOpener<Layer>::ended(const error_code& ec) {
    // Carries on only when the step succeeded and no abort() came in between.
    if (!ec && !aborted_) {
        return false;
    }
    // A step that completed after abort() still ends the open: no further step may reopen the socket.
    finish(ec ? ec : error_code(asio::error::operation_aborted));
    return true;
}

template <typename Layer>
void WsOpener<Layer>::finish(const error_code& ec) {
    // Moved out first: the handler may end the opener's owner's interest in it, or start something new.
    auto done = std::move(done_);
    // A moved-from std::function is left in an unspecified state; clearing it guarantees the
    // handler is empty afterwards.
    done_ = nullptr;
    done(ec);
}

template <typename Layer>
std::string WsOpener<Layer>::step() const {
    const std::string& where = endpoint_.host_port;
    // kUpgrade and kOpen both fall through to the upgrade wording below the switch.
    switch (step_) {
        case Step::kResolve:
            return "resolving " + (proxy_ ? "proxy " + proxy_->host_port : where);
        case Step::kConnect:
            return "connecting to " + (proxy_ ? "proxy " + proxy_->host_port : where);
        case Step::kTunnel:
            return "CONNECT to " + where + " through proxy " + proxy_->host_port;
        case Step::kTlsHandshake:
            return "TLS handshake with " + where;
        case Step::kUpgrade:
        case Step::kOpen:
            break;
    }
    return "WebSocket upgrade at " + where;
}

template <typename Layer>
WsError WsOpener<Layer>::failure(const error_code& ec) {
    if constexpr (kTls) {
        // The native TLS handle is passed so the message can describe the certificate or handshake
        // failure.
        if (step_ == Step::kTlsHandshake) {
            return WsError(
                describe_tls_failure(endpoint_.host_port, ec, ws_.next_layer().native_handle(), verify_));
        }
    }
    if (proxy_ && (step_ == Step::kResolve || step_ == Step::kConnect)) {
        return WsError(describe_unreachable_proxy(*proxy_, ec));
    }
    if (step_ == Step::kTunnel) {
        return WsError(tunnel_->failure(ec));
    }
    // The response is only the server's once the handshake read it whole; before that it reads 500.
    if (step_ == Step::kUpgrade && ec == websocket::error::upgrade_declined) {
        // For example, a server that answers 401 yields "Handshake status 401 Unauthorized from
        // host:port", and the error carries status 401.
        return WsError("Handshake status " + std::to_string(response_.result_int()) + " " +
                           std::string(response_.reason()) + " from " + endpoint_.host_port,
                       response_.result_int());
    }
    return WsError(step() + " failed: " + describe_error(ec));
}

template <typename Layer>
void WsOpener<Layer>::abort() noexcept {
    // Only the resolver is cancelled here. Later steps end when close_socket() fails their pending
    // operation, or when ended() sees `aborted_`.
    aborted_ = true;
    resolver_.cancel();
}

template <typename Layer>
void WsOpener<Layer>::close_socket() noexcept {
    error_code ignored;
    // The error is ignored so this stays noexcept. Closing makes a pending connect, handshake or
    // read complete with an error.
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

// Explicit instantiations for the two layers in use, so the template bodies can stay in this
// source.
template class WsOpener<beast::tcp_stream>;
template class WsOpener<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace vok::platform
