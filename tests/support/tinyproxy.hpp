// tinyproxy, a real HTTP proxy from Debian's packages, started by a test with a configuration and a log of
// its own: CONNECT tunnels, plain requests in absolute form, Basic auth, ConnectPort restrictions.
//
// Thread contract: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "running_program.hpp"
#include "temp_dir.hpp"

namespace vok::test {

class Tinyproxy {
  public:
    static constexpr const char* kProgram = "/usr/bin/tinyproxy";

    // Whether the machine has tinyproxy (scripts/setup installs it).
    static bool available();

    // Listens on a free port of `listen` and serves the clients in `allow` (an address or a CIDR range);
    // `extra_config` lines ("BasicAuth user password", "ConnectPort 443") are added as given. Returns once
    // the proxy accepts connections (or after a generous deadline; the test then fails on its own).
    explicit Tinyproxy(const std::string& extra_config = {}, const std::string& listen = "127.0.0.1",
                       const std::string& allow = "127.0.0.1");

    // "http://" + `credentials` + "listen:port": a value for the proxy variables.
    std::string url(const std::string& credentials = {}) const;
    std::uint16_t port() const { return port_; }
    // Its log: a "CONNECT host:port" or "GET http://..." line for each request it was asked.
    std::string log() const;

  private:
    std::string log_path() const { return dir_.path() + "/tinyproxy.log"; }

    TempDir dir_;
    std::string listen_;
    std::uint16_t port_;
    std::optional<RunningProgram> process_;
};

// A TCP port of `address` that nothing listens on at the moment of the call.
std::uint16_t free_port(const std::string& address = "127.0.0.1");

}  // namespace vok::test
