#include "server.hpp"

#include <ctime>

#include "http_session.hpp"
#include "platform/signed_token.hpp"

namespace vok::devserver {
namespace {

std::string loopback_url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

Json::number_integer_t now_seconds() {
    return static_cast<Json::number_integer_t>(std::time(nullptr));
}

}  // namespace

// "kind" keeps the two tokens apart: a device token cannot register, an organisation token cannot connect.
std::string make_org_token(const std::string& signing_key, std::uint16_t port) {
    return sign_token(
        Json{{"sub", {{"server", loopback_url(port)}}}, {"kind", "organization"}, {"iat", now_seconds()}},
        signing_key);
}

Server::Server(asio::io_context& io, Config config, Keys keys)
    : io_(io), config_(std::move(config)), keys_(std::move(keys)), acceptor_(io), retry_(io) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), config_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

std::string Server::base_url() const {
    return loopback_url(port_);
}

std::string Server::make_device_token(const std::string& device_id, const std::string& host_name) const {
    const std::string ws = "ws://127.0.0.1:" + std::to_string(port_) + "/agent";
    return sign_token(
        Json{{"sub", {{"websocket_server", ws}, {"device_id", device_id}, {"host_name", host_name}}},
             {"kind", "device"},
             {"iat", now_seconds()}},
        keys_.signing_key);
}

void Server::start() {
    accept();
}

void Server::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            return;
        }
        if (!ec) {
            std::make_shared<HttpSession>(std::move(socket), *this)->start();
            accept();
            return;
        }
        // Out of descriptors, for instance: try again shortly instead of spinning on the failure.
        logger().warning("accept failed: " + ec.message());
        retry_.expires_after(std::chrono::milliseconds(200));
        retry_.async_wait([this](beast::error_code wait_ec) {
            if (!wait_ec) {
                accept();
            }
        });
    });
}

void Server::stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    devices_.close_all();
    relay_.close_all();
}

}  // namespace vok::devserver
