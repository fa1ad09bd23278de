// The development management server: one listening socket (127.0.0.1 unless told otherwise, TLS when asked or
// when the address is not a loopback one) for the agent's registration and control channel, the terminal
// relay, the console's API and its static files.
//
// Thread contract: the server and every session run on one io_context thread; nothing takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "devices.hpp"
#include "message_log.hpp"
#include "relay.hpp"
#include "state.hpp"
#include "stream.hpp"
#include "tls_identity.hpp"

namespace vok::devserver {

struct Config {
    std::string listen = "127.0.0.1";  // an IP address of this machine
    std::uint16_t port = 8080;         // 0: any free port
    std::string web_dir;
    std::optional<TlsFiles> tls;  // https and wss with this identity; plain http and ws without
    // Bounds on open connections (HTTP, control channels and relay peers alike), so that nobody who reaches
    // the port can use up the server's descriptors.
    std::size_t max_connections = 512;
    std::size_t max_connections_per_address = 64;
};

// "http://127.0.0.1:8080", "https://[fd00::1]:8443": the address the tokens name.
std::string server_url(const std::string& listen, std::uint16_t port, bool tls);

// The organisation token this server issues, naming `url` as the registration server, signed with its key.
std::string make_org_token(const std::string& signing_key, const std::string& url);

class Server {
  public:
    // Binds `config.listen`:`config.port` at once and loads the TLS identity; throws when it cannot.
    Server(asio::io_context& io, Config config, Keys keys);

    std::uint16_t port() const { return port_; }
    void start();
    // Stops accepting and closes every WebSocket; what is left ends with the io_context.
    void stop();

    // For the sessions.
    asio::io_context& io() { return io_; }
    const Config& config() const { return config_; }
    const Keys& keys() const { return keys_; }
    DeviceRegistry& devices() { return devices_; }
    Relay& relay() { return relay_; }
    MessageLog& message_log() { return log_; }
    std::string base_url() const;                       // http://127.0.0.1:PORT
    std::string ws_url(const std::string& path) const;  // ws://127.0.0.1:PORT/path (wss with TLS)
    // Whether a request's Host header names this server: its address with the port, or without it when the
    // port is the scheme's default; "localhost" too on 127.0.0.1 and ::1.
    bool serves_host(std::string_view host) const;
    std::string make_device_token(const std::string& device_id, const std::string& host_name) const;

  private:
    void accept();
    void refuse_connection(tcp::socket socket, const asio::ip::address& from);

    asio::io_context& io_;
    Config config_;
    Keys keys_;
    std::unique_ptr<asio::ssl::context> tls_;
    std::shared_ptr<ConnectionCounts> counts_;
    std::vector<std::string> hosts_;
    std::chrono::steady_clock::time_point last_refusal_log_{};
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::uint16_t port_ = 0;
    MessageLog log_;
    DeviceRegistry devices_{log_};
    Relay relay_{io_};
};

}  // namespace vok::devserver
