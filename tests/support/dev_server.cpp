/*
 * Runs vok-devserver as a child process over a temporary tree that holds a small web directory and
 * a state directory, then parses its start-up lines for scheme, address, port, certificate,
 * fingerprint and console key. The URL builders and call/api are built from those parsed fields,
 * so they point at the live server only after start has succeeded; api adds the key as a bearer
 * token. The free helpers poll the device list and open a console's relay socket.
 */
#include "dev_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vok::test {

using namespace std::chrono_literals;
using platform::HttpHeaders;
using platform::HttpRequest;
using platform::HttpResponse;

DevServer::DevServer(const std::vector<std::string>& extra, const std::vector<std::string>& env) {
    web_ = state_.path() + "/web";
    std::filesystem::create_directories(web_ + "/sub");
    state_.write("web/index.html", "<!doctype html><title>console</title>");
    state_.write("web/sub/app.js", "console.log('app');");
    // Besides ordinary assets, a hidden file, a file with no known type and a file outside web/
    // give tests edge cases to request.
    state_.write("web/.hidden.js", "hidden");
    state_.write("web/notes.txt", "no type for this");
    state_.write("outside.js", "outside the web directory");
    start(extra, env);
}

void DevServer::start(const std::vector<std::string>& extra, const std::vector<std::string>& env) {
    std::vector<std::string> argv{std::string(VOK_BINARY_DIR) + "/vok-devserver", "--state-dir",
                                  state_.path() + "/state", "--web-dir", web_};
    // Port 0 lets the system choose a free port unless the caller names one; the chosen port is
    // read back from the output.
    if (std::find(extra.begin(), extra.end(), "--port") == extra.end()) {
        argv.insert(argv.end(), {"--port", "0"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Destroys any previous process object before the new one starts over the same state
    // directory.
    process_.reset();
    process_ = std::make_unique<RunningProgram>(argv, env);
    // The console's line comes last; the certificate's line, when there is one, before it.
    const auto lines = [&] {
        return process_->stdout_text().find("TLS certificate: ") == std::string::npos ? 3u : 4u;
    };
    // Waits for the key, then for as many newlines as the output should hold: 3 without a TLS
    // line, 4 with one. lines() runs after "#key=" is seen, and the certificate line comes before
    // it, so the count is already known.
    if (!process_->wait_for_stdout("#key=", 30s) || !process_->wait_for_stdout("\n", 30s, lines())) {
        ADD_FAILURE() << "the server did not start: " << process_->stderr_text();
        return;
    }
    std::smatch m;
    const std::string out = process_->stdout_text();
    // The backreferences require the console line to repeat the listening scheme, host and port;
    // groups 4 and 5 stay empty without TLS.
    const std::regex re(
        "^vok-devserver listening on (https?)://([0-9.]+):(\\d+)\n(?:TLS certificate: (.*) \\(SHA-256 "
        "([0-9A-F:]+)\\)\n)?organisation token: .*/org_token\n"
        "console: \\1://\\2:\\3/#key=([0-9a-f]{32})\n");
    if (!std::regex_search(out, m, re)) {
        ADD_FAILURE() << "unexpected start-up lines: " << out;
        return;
    }
    scheme_ = m[1];
    host_ = m[2];
    port_ = m[3];
    certificate_ = m[4];
    fingerprint_ = m[5];
    key_ = m[6];
}

std::string DevServer::http_url(const std::string& path) const {
    return scheme_ + "://" + host_ + ":" + port_ + path;
}

std::string DevServer::ws_url(const std::string& path) const {
    return (scheme_ == "https" ? "wss://" : "ws://") + host_ + ":" + port_ + path;
}

HttpResponse DevServer::call(const std::string& method, const std::string& path,
                             std::optional<std::string> body, HttpHeaders headers) const {
    HttpRequest req{
        .method = method, .url = http_url(path), .headers = std::move(headers), .body = std::move(body)};
    req.timeout = 120s;
    req.verify = false;  // the test trusts its own server; the agent checks the certificate
    return platform::http_request(req);
}

HttpResponse DevServer::api(const std::string& method, const std::string& path,
                            std::optional<std::string> body) const {
    return call(method, path, std::move(body), {{"Authorization", "Bearer " + key_}});
}

std::optional<int> DevServer::stop() {
    // Dereferences process_, which the constructor's call to start always sets.
    process_->signal(SIGTERM);
    return process_->wait_exit(30s);
}

std::optional<std::string> wait_for_connected_device(const DevServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every 100 ms; a device counts only when its connected field is exactly true.
    while (std::chrono::steady_clock::now() < deadline) {
        const platform::Json list = platform::parse_json(server.api("GET", "/api/devices").body);
        for (const auto& device : list.at("devices")) {
            if (device.at("connected") == true) {
                return device.at("id").get<std::string>();
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

std::unique_ptr<platform::WsConnection> join_as_console(const DevServer& server,
                                                        const platform::Json& opened) {
    auto ws = platform::WsConnection::open(
        server.ws_url(opened.at("relay_path").get<std::string>() + "&key=" + server.key()), {}, 30s, false);
    ws->set_timeout(30s);
    return ws;
}

}  // namespace vok::test
