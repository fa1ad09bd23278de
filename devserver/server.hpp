// The development management server: one listening socket on 127.0.0.1 for the agent's registration and
// control channel, the terminal relay, the console's API and its static files.
//
// Thread contract: the server and every session run on one io_context thread; nothing takes a lock.
#pragma once

#include <cstdint>
#include <string>

#include "common.hpp"
#include "devices.hpp"
#include "message_log.hpp"
#include "relay.hpp"
#include "state.hpp"

namespace vok::devserver {

struct Config {
    std::uint16_t port = 8080;  // 0: any free port
    std::string web_dir;
};

// The tokens this server issues, signed with its key.
std::string make_org_token(const std::string& signing_key, std::uint16_t port);

class Server {
  public:
    // Binds 127.0.0.1:`config.port` at once; throws when it cannot.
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
    std::string base_url() const;  // http://127.0.0.1:PORT
    std::string make_device_token(const std::string& device_id, const std::string& host_name) const;

  private:
    void accept();

    asio::io_context& io_;
    Config config_;
    Keys keys_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::uint16_t port_ = 0;
    MessageLog log_;
    DeviceRegistry devices_{log_};
    Relay relay_;
};

}  // namespace vok::devserver
