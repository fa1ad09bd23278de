// The development server (vok-devserver) as a real child process for end-to-end tests: started with a state
// directory of its own, its start-up lines read back (address, certificate, console key), and its API called
// with the console key.
//
// Thread contract: the const members may be called from any thread; start and stop from one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/ws_connection.hpp"
#include "read_file.hpp"
#include "running_program.hpp"
#include "temp_dir.hpp"

namespace vok::test {

// `vok-devserver --port 0` (and `extra` options) in a state directory of its own, with a small console
// directory to serve.
class DevServer {
  public:
    explicit DevServer(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {});

    // Starts the server (again, once stopped) with the same state directory. A server that did not start
    // fails the test and leaves key() empty.
    void start(const std::vector<std::string>& extra, const std::vector<std::string>& env = {});

    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    const std::string& certificate() const { return certificate_; }
    const std::string& fingerprint() const { return fingerprint_; }
    RunningProgram& process() { return *process_; }
    const std::string& key() const { return key_; }
    std::string state_file(const std::string& name) const { return state_.path() + "/state/" + name; }
    std::string http_url(const std::string& path) const;
    std::string ws_url(const std::string& path) const;

    platform::HttpResponse call(const std::string& method, const std::string& path,
                                std::optional<std::string> body = {},
                                platform::HttpHeaders headers = {}) const;
    // An API call with the console key.
    platform::HttpResponse api(const std::string& method, const std::string& path,
                               std::optional<std::string> body = {}) const;

    // SIGTERM, then the exit status.
    std::optional<int> stop();

  private:
    TempDir state_;
    std::string web_;
    std::unique_ptr<RunningProgram> process_;
    std::string scheme_ = "http";
    std::string host_ = "127.0.0.1";
    std::string port_ = "0";
    std::string certificate_;
    std::string fingerprint_;
    std::string key_;
};

// The first device the server lists as connected, once there is one (within 30 s).
std::optional<std::string> wait_for_connected_device(const DevServer& server);

// The console's side of a relay room, as the web console joins it; `opened` is the answer to the terminal
// request.
std::unique_ptr<platform::WsConnection> join_as_console(const DevServer& server,
                                                        const platform::Json& opened);

}  // namespace vok::test
