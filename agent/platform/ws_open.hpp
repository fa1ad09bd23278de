// Opening a WebSocket over TCP or TLS: resolve, connect, TLS, the upgrade. The blocking control connection
// and the event-driven relay client both open through it, so they verify servers the same way and describe
// the same failure in the same words.
//
// Thread contract: everything runs on the thread that runs the io_context given to the constructor, and the
// opener outlives every handler it started (its owner drains the context before it goes).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/proxy.hpp"
#include "platform/resolver.hpp"
#include "platform/url.hpp"
#include "platform/ws_connection.hpp"

namespace vok::platform {

// A ws:// or wss:// URL taken apart; WsError for one that cannot be used.
UrlEndpoint parse_ws_url(const std::string& url);

// `Layer` is beast::tcp_stream (ws://) or beast::ssl_stream<beast::tcp_stream> (wss://).
template <typename Layer>
class WsOpener {
  public:
    using Stream = boost::beast::websocket::stream<Layer>;
    static constexpr bool kTls = !std::is_same_v<Layer, boost::beast::tcp_stream>;

    // Sets up the stream, and for TLS the context, SNI and the check of the certificate against the URL's
    // host when `verify`. A proxy that the proxy variables name for the URL is reached first, and a CONNECT
    // tunnel through it carries the connection (TLS end to end with the server). `headers` are added to the
    // upgrade request in their order; a User-Agent among them replaces Beast's own. Throws WsError for a
    // header that holds a line break and for TLS set-up that fails.
    WsOpener(boost::asio::io_context& io, UrlEndpoint endpoint, bool verify, const HttpHeaders& headers = {});

    // Starts the open. `done` runs once, on the loop thread: without error once the upgrade is through, else
    // with the error of the step that failed.
    void async_open(std::function<void(const boost::system::error_code&)> done);

    // The step the open is in, or ended in, with the peer: "resolving example.com", "connecting to ...",
    // "TLS handshake with ...", "WebSocket upgrade at ...", or for a proxy "resolving proxy ...",
    // "connecting to proxy ...", "CONNECT to ... through proxy ...".
    std::string step() const;

    // What an open that ended with `ec` failed of, in the words both clients use. A refused upgrade carries
    // the server's status.
    WsError failure(const boost::system::error_code& ec);

    // Gives the open up: the resolution is left to finish on its own and no further step starts. Together
    // with close_socket() the open ends at once (with an error).
    void abort() noexcept;

    // Closes the socket: every operation on it ends with an error.
    void close_socket() noexcept;

    Stream& stream() { return ws_; }
    const UrlEndpoint& endpoint() const { return endpoint_; }

  private:
    enum class Step { kResolve, kConnect, kTunnel, kTlsHandshake, kUpgrade, kOpen };

    Stream make_stream(boost::asio::io_context& io);
    void on_resolve(const boost::system::error_code& ec, const Endpoints& addresses);
    void on_connect(const boost::system::error_code& ec);
    void start_tls();
    void upgrade();
    // True, and the open finished, when a step failed or the open was given up meanwhile.
    bool ended(const boost::system::error_code& ec);
    void finish(const boost::system::error_code& ec);

    UrlEndpoint endpoint_;
    std::optional<Proxy> proxy_;
    std::optional<ProxyTunnel> tunnel_;
    bool verify_;
    std::optional<boost::asio::ssl::context> tls_context_;  // TLS only
    Resolver resolver_;
    Stream ws_;
    boost::beast::websocket::response_type response_;
    Step step_ = Step::kResolve;
    bool aborted_ = false;
    std::function<void(const boost::system::error_code&)> done_;
};

extern template class WsOpener<boost::beast::tcp_stream>;
extern template class WsOpener<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace vok::platform
