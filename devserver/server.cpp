/*
 * Listens on one address and port and passes each accepted connection within the connection bounds
 * to an HttpSession. The constructor binds at once, so port_ is known (port 0 becomes the picked
 * one) before base_url, the tokens or the accepted Host values are built from it. start begins the
 * accept loop, which re-arms itself after each connection; stop closes the acceptor and the
 * server's devices and relay rooms. Tokens are signed JSON naming the server's URL, with a kind
 * that keeps organisation and device tokens apart.
 */
#include "server.hpp"

#include <algorithm>
#include <ctime>

#include "http_session.hpp"
#include "signed_token.hpp"

namespace vok::devserver {
namespace {

// How long refusals of connections over a bound are summed up before the next log line.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

std::string host_text(const asio::ip::address& address) {
    // IPv6 literals are bracketed so a ":port" can follow, e.g. [::1]:8080.
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

platform::Json::number_integer_t now_seconds() {
    return static_cast<platform::Json::number_integer_t>(std::time(nullptr));
}

}  // namespace

// "kind" keeps the two tokens apart: a device token cannot register, an organisation token cannot connect.
std::string make_org_token(const std::string& signing_key, const std::string& url) {
    return sign_token(
        platform::Json{{"sub", {{"server", url}}}, {"kind", "organization"}, {"iat", now_seconds()}},
        signing_key);
}

std::string server_url(const std::string& listen, std::uint16_t port, bool tls) {
    // make_address throws for text that is not an IP address; main checks the listen address
    // before calling this.
    return std::string(tls ? "https://" : "http://") + host_text(asio::ip::make_address(listen)) + ":" +
           std::to_string(port);
}

Server::Server(asio::io_context& io, Config config, Keys keys)
    : io_(io),
      config_(std::move(config)),
      keys_(std::move(keys)),
      counts_(
          std::make_shared<ConnectionCounts>(config_.max_connections, config_.max_connections_per_address)),
      acceptor_(io),
      retry_(io) {
    const asio::ip::address address = asio::ip::make_address(config_.listen);
    if (config_.tls) {
        tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        load_identity(*tls_, *config_.tls);
    }
    const tcp::endpoint endpoint(address, config_.port);
    acceptor_.open(endpoint.protocol());
    // reuse_address lets a restart bind the port while old connections from the last run linger in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Read back after binding: with port 0 this is the port the system picked.
    port_ = acceptor_.local_endpoint().port();

    // The console whose tab held a device's terminal has gone: end the session there, or the device keeps a
    // shell that nobody sees and refuses every installation.
    relay_.on_console_gone = [this](const std::string& room_id) { devices_.end_terminal(io_, room_id); };

    std::vector<std::string> names{host_text(address)};
    // "localhost" is accepted only when listening on a loopback literal.
    if (address == asio::ip::make_address("127.0.0.1") || address == asio::ip::make_address("::1")) {
        names.emplace_back("localhost");
    }
    const std::uint16_t default_port = tls_ ? 443 : 80;
    for (const auto& name : names) {
        hosts_.push_back(name + ":" + std::to_string(port_));
        if (port_ == default_port) {
            hosts_.push_back(name);  // clients leave the scheme's own port out of the Host header
        }
    }
}

std::string Server::base_url() const {
    return server_url(config_.listen, port_, tls_ != nullptr);
}

std::string Server::ws_url(const std::string& path) const {
    return std::string(tls_ ? "wss" : "ws") + base_url().substr(base_url().find(':')) + path;
}

bool Server::serves_host(std::string_view host) const {
    // An exact string match: a Host that differs only in case is refused.
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

std::string Server::make_device_token(const std::string& device_id, const std::string& host_name) const {
    const std::string ws = ws_url("/agent");
    return sign_token(
        platform::Json{
            {"sub", {{"websocket_server", ws}, {"device_id", device_id}, {"host_name", host_name}}},
            {"kind", "device"},
            {"iat", now_seconds()}},
        keys_.signing_key);
}

void Server::start() {
    accept();
}

void Server::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // stop closes the acceptor, which aborts the pending accept; the loop then ends without
        // re-arming.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            return;
        }
        if (!ec) {
            beast::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            // Without a readable peer address no ticket is sought and the socket is dropped
            // unlogged; the ticket moves into the Stream, so the connection stays counted as long
            // as the Stream keeps it.
            auto ticket = peer_ec ? std::nullopt : ConnectionCounts::admit(counts_, peer.address());
            if (ticket) {
                std::make_shared<HttpSession>(Stream(std::move(socket), tls_.get(), std::move(*ticket)),
                                              *this)
                    ->start();
            } else if (!peer_ec) {
                refuse_connection(std::move(socket), peer.address());
            }
            // Re-armed after each accepted or refused connection.
            accept();
            return;
        }
        // Out of descriptors, for instance: try again shortly instead of spinning on the failure.
        logger().warning("accept failed: " + ec.message());
        // A failing accept is retried after 200 ms instead of at once.
        retry_.expires_after(std::chrono::milliseconds(200));
        retry_.async_wait([this](beast::error_code wait_ec) {
            if (!wait_ec) {
                accept();
            }
        });
    });
}

void Server::refuse_connection(tcp::socket socket, const asio::ip::address& from) {
    // Closed at once: the peer sees the connection end before any request is read.
    beast::error_code ignored;
    socket.close(ignored);
    const auto now = std::chrono::steady_clock::now();
    // At most one warning per interval; e.g. refusals at 0 s, 4 s and 11 s log the first and the
    // third.
    if (now - last_refusal_log_ >= kRefusalLogInterval) {
        last_refusal_log_ = now;
        logger().warning("refused a connection from " + from.to_string() + ": " +
                         std::to_string(counts_->total()) + " open, at most " +
                         std::to_string(config_.max_connections) + " in total and " +
                         std::to_string(config_.max_connections_per_address) +
                         " per address (further refusals in the next 10 s are not logged)");
    }
}

void Server::stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    // A retry scheduled after a failed accept is cancelled too, so it cannot reopen the loop after
    // stop.
    retry_.cancel();
    devices_.close_all();
    relay_.close_all();
}

}  // namespace vok::devserver
