// The development server as a real child process, with the real agent enrolling through it, answering
// requests through its API and running a terminal through its relay; and the requests it must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/signed_token.hpp"
#include "platform/ws_connection.hpp"
#include "running_program.hpp"
#include "temp_dir.hpp"
#include "token_maker.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using platform::HttpHeaders;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::WsConnection;
using platform::WsError;
using test::AgentProcess;
using test::RunningProgram;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `vok-devserver --port 0` in a state directory of its own, with a small console directory to serve.
class DevServer {
  public:
    DevServer() {
        web_ = state_.path() + "/web";
        std::filesystem::create_directories(web_ + "/sub");
        state_.write("web/index.html", "<!doctype html><title>console</title>");
        state_.write("web/sub/app.js", "console.log('app');");
        state_.write("web/.hidden.js", "hidden");
        state_.write("web/notes.txt", "no type for this");
        state_.write("outside.js", "outside the web directory");
        process_ = std::make_unique<RunningProgram>(
            std::vector<std::string>{std::string(VOK_BINARY_DIR) + "/vok-devserver", "--port", "0",
                                     "--state-dir", state_.path() + "/state", "--web-dir", web_});
        if (!process_->wait_for_stdout("console: ", 30s) || !process_->wait_for_stdout("\n", 30s, 2)) {
            ADD_FAILURE() << "the server did not start: " << process_->stderr_text();
            return;
        }
        std::smatch m;
        const std::string out = process_->stdout_text();
        const std::regex re(
            "^vok-devserver listening on http://127\\.0\\.0\\.1:(\\d+)\nconsole: "
            "http://127\\.0\\.0\\.1:\\1/#key=([0-9a-f]{32})\n");
        if (!std::regex_search(out, m, re)) {
            ADD_FAILURE() << "unexpected start-up lines: " << out;
            return;
        }
        port_ = m[1];
        key_ = m[2];
    }

    RunningProgram& process() { return *process_; }
    const std::string& key() const { return key_; }
    std::string state_file(const std::string& name) const { return state_.path() + "/state/" + name; }
    std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
    std::string ws_url(const std::string& path) const { return "ws://127.0.0.1:" + port_ + path; }

    HttpResponse call(const std::string& method, const std::string& path,
                      std::optional<std::string> body = {}, HttpHeaders headers = {}) const {
        HttpRequest req{
            .method = method, .url = http_url(path), .headers = std::move(headers), .body = std::move(body)};
        req.timeout = 120s;
        return platform::http_request(req);
    }
    // An API call with the console key.
    HttpResponse api(const std::string& method, const std::string& path,
                     std::optional<std::string> body = {}) const {
        return call(method, path, std::move(body), {{"Authorization", "Bearer " + key_}});
    }

    // SIGTERM, then the exit status.
    std::optional<int> stop() {
        process_->signal(SIGTERM);
        return process_->wait_exit(30s);
    }

  private:
    test::TempDir state_;
    std::string web_;
    std::unique_ptr<RunningProgram> process_;
    std::string port_ = "0";
    std::string key_;
};

Json body_of(const HttpResponse& res) {
    return parse_json(res.body);
}

// The first device the server lists as connected, once there is one.
std::optional<std::string> wait_for_connected_device(const DevServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Json list = body_of(server.api("GET", "/api/devices"));
        for (const auto& device : list.at("devices")) {
            if (device.at("connected") == true) {
                return device.at("id").get<std::string>();
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

TEST(DevServerE2eTest, AgentEnrolsAnswersThroughTheApiAndRunsATerminalThroughTheRelay) {
    if (!AgentProcess::can_run()) {
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    }
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    test::TempDir agent_dir;
    agent_dir.write("org_token", read_file(server.state_file("org_token")));
    auto agent = std::make_unique<AgentProcess>(agent_dir.path());

    const auto device_id = wait_for_connected_device(server);
    ASSERT_TRUE(device_id) << agent->stderr_text();
    const std::string device = "/api/devices/" + *device_id;

    // A request goes to the agent and its answer comes back as the body.
    const HttpResponse devinfo =
        server.api("POST", device + "/request", R"({"type": "agent", "service": "devinfo"})");
    ASSERT_EQ(devinfo.status, 200u) << devinfo.body;
    const Json report = body_of(devinfo);
    EXPECT_EQ(report.at("ok"), true);
    EXPECT_EQ(report.at("service"), "devinfo");
    for (const char* key : {"agent_version", "arch", "cpu_name", "cpu_count", "os_name", "dynamic",
                            "update_time", "ip_address"}) {
        EXPECT_TRUE(report.at("info").contains(key)) << key;
    }

    // A terminal: the agent's session joins the relay room, the test plays the console's side.
    const HttpResponse opened = server.api("POST", device + "/terminal", "");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    const Json terminal = body_of(opened);
    EXPECT_EQ(terminal.at("answer").at("ok"), true);
    EXPECT_EQ(terminal.at("answer").at("message"), "connected");
    const std::string room = terminal.at("room_id");
    EXPECT_EQ(terminal.at("relay_path"), "/relay/" + room + "?peer=browser");

    auto relay = WsConnection::open(
        server.ws_url(terminal.at("relay_path").get<std::string>() + "&key=" + server.key()), {}, 30s, false);
    relay->set_timeout(30s);
    // The quotes keep the echoed command line from passing for the command's output.
    relay->send_text(R"({"type": "pty", "output": "echo hello-''relay\r"})");
    std::string output;
    try {
        while (output.find("hello-relay") == std::string::npos) {
            const auto message = relay->recv();
            ASSERT_EQ(message.opcode, WsConnection::kText) << output;
            const Json frame = parse_json(message.payload);
            ASSERT_EQ(frame.at("type"), "pty");
            EXPECT_EQ(frame.at("id"), room);
            output += frame.at("output").get<std::string>();
        }
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\noutput so far: " << output << "\nserver:\n"
               << server.process().stderr_text() << "\nagent:\n"
               << agent->stderr_text();
    }

    // "disconnect" ends the session: the agent leaves the room, and the relay closes the console's side.
    const HttpResponse closed = server.api(
        "POST", device + "/request", R"({"type": "agent", "service": "terminal", "action": "disconnect"})");
    ASSERT_EQ(closed.status, 200u) << closed.body;
    EXPECT_EQ(body_of(closed).at("message"), "disconnected");
    bool relay_closed = false;
    try {
        while (relay->recv().opcode != WsConnection::kClose) {
        }
        relay_closed = true;
    } catch (const WsError&) {
        relay_closed = true;  // the connection ended without a closing handshake: still ended
    }
    EXPECT_TRUE(relay_closed);

    // The exchange is in the console's log, in order.
    const Json log = body_of(server.api("GET", "/api/log?after=0")).at("entries");
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0].at("seq"), 1);
    EXPECT_EQ(log[0].at("direction"), "to-agent");
    EXPECT_EQ(log[1].at("direction"), "from-agent");
    EXPECT_EQ(log[0].at("device"), *device_id);
    EXPECT_EQ(body_of(server.api("GET", "/api/log?after=" + std::to_string(log.size()))).at("entries").size(),
              0u);

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
    agent.reset();
    EXPECT_EQ(server.stop(), 0);

    // No secret reaches the server's log.
    const std::string server_log = server.process().stderr_text();
    for (const std::string& secret : {read_file(server.state_file("org_token")),
                                      read_file(agent_dir.path() + "/device_token"), server.key()}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(server_log.find(secret), std::string::npos) << "a secret reached the server's log";
    }
}

// A device played by the test over a control connection of its own: it can answer late, answer nonsense,
// connect twice or vanish while a request waits.
struct ScriptedDevice {
    std::string id;
    platform::HeaderList headers;  // the upgrade headers with its device token
    std::unique_ptr<WsConnection> ws;
};

ScriptedDevice enrol_scripted_device(const DevServer& server) {
    const HttpResponse registered =
        server.call("POST", "/register", R"({"host_name": "scripted"})",
                    {{"Authorization", "Bearer " + read_file(server.state_file("org_token"))}});
    if (registered.status != 200) {
        throw std::runtime_error("registration failed: " + registered.body);
    }
    ScriptedDevice device;
    device.headers = {
        {"Authorization", "Bearer " + body_of(registered).at("device_token").get<std::string>()}};
    device.ws = WsConnection::open(server.ws_url("/agent"), device.headers, 30s, false);
    device.ws->set_timeout(30s);
    const auto id = wait_for_connected_device(server);
    if (!id) {
        throw std::runtime_error("the scripted device is not listed as connected");
    }
    device.id = *id;
    return device;
}

// The status of a WebSocket upgrade at `path` that must be refused; 101 when it was not.
unsigned refused_upgrade(const DevServer& server, const std::string& path,
                         const platform::HeaderList& headers = {}) {
    try {
        WsConnection::open(server.ws_url(path), headers, 30s, false);
        return 101;
    } catch (const WsError& e) {
        return e.status_code().value_or(0);
    }
}

TEST(DevServerE2eTest, RequestsWaitTheirTurnAndEachAnswerReachesItsOwnRequest) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    ScriptedDevice scripted = enrol_scripted_device(server);
    auto& device = scripted.ws;
    const auto& id = scripted.id;
    const auto& device_headers = scripted.headers;
    const std::string path = "/api/devices/" + id + "/request";
    const auto post = [&](const std::string& query, const std::string& body) {
        return std::async(std::launch::async, [&server, target = path + query, body] {
            return server.api("POST", target, body);
        });
    };

    // The first request runs out of time while the device still works on it; the second waits behind it
    // and must get its own answer, not the first one's late answer.
    auto first = post("?timeout=1", R"({"n": 1})");
    EXPECT_EQ(device->recv().payload, R"({"n": 1})");
    auto second = post("", R"({"n": 2})");
    ASSERT_TRUE(server.process().wait_for("waits behind 1"));
    EXPECT_EQ(first.get().status, 504u);
    device->send_text(R"({"answer": 1})");
    EXPECT_EQ(device->recv().payload, R"({"n": 2})");
    device->send_text(R"({"answer": 2})");
    const HttpResponse second_answer = second.get();
    EXPECT_EQ(second_answer.status, 200u);
    EXPECT_EQ(second_answer.body, R"({"answer": 2})");

    // The device connects again: the old connection is closed, and the request it held fails.
    auto third = post("", R"({"n": 3})");
    EXPECT_EQ(device->recv().payload, R"({"n": 3})");
    auto again = WsConnection::open(server.ws_url("/agent"), device_headers, 30s, false);
    again->set_timeout(30s);
    EXPECT_EQ(third.get().status, 409u);
    EXPECT_EQ(device->recv().opcode, WsConnection::kClose);
    const Json devices = body_of(server.api("GET", "/api/devices")).at("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("connected"), true);

    // An answer that is not a JSON object is not passed on as one.
    auto fourth = post("", R"({"n": 4})");
    EXPECT_EQ(again->recv().payload, R"({"n": 4})");
    again->send_text("[1, 2]");
    EXPECT_EQ(fourth.get().status, 502u);

    // An answer past the size bound ends the connection, not the server; the request fails.
    auto fifth = post("", R"({"n": 5})");
    EXPECT_EQ(again->recv().payload, R"({"n": 5})");
    try {
        again->send_text(std::string((64u << 20) + 1, 'x'));
    } catch (const WsError&) {
        // the server may close before the whole message is out
    }
    EXPECT_EQ(fifth.get().status, 409u) << server.process().stderr_text();

    // The device goes while a request waits; later requests are refused at once.
    auto last = WsConnection::open(server.ws_url("/agent"), device_headers, 30s, false);
    last->set_timeout(30s);
    auto sixth = post("", R"({"n": 6})");
    EXPECT_EQ(last->recv().payload, R"({"n": 6})");
    last->close();
    EXPECT_EQ(sixth.get().status, 409u);
    EXPECT_EQ(body_of(server.api("GET", "/api/devices")).at("devices")[0].at("connected"), false);
    EXPECT_EQ(server.api("POST", path, "{}").status, 409u);

    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerE2eTest, RefusesWhatItMustRefuse) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    const std::string other_key(32, 'x');
    const std::string foreign_org_token =
        sign_token(Json{{"sub", {{"server", server.http_url("")}}}, {"kind", "organization"}}, other_key);
    const HttpHeaders with_key{{"Authorization", "Bearer " + server.key()}};

    struct Case {
        const char* what;
        std::string method;
        std::string path;
        HttpHeaders headers;
        std::optional<std::string> body;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"registration with a token signed by another key",
         "POST",
         "/register",
         {{"Authorization", "Bearer " + foreign_org_token}},
         R"({"host_name": "h"})",
         403},
        {"registration with an unsigned token",
         "POST",
         "/register",
         {{"Authorization", "Bearer " + test::make_token(Json{{"sub", {{"server", server.http_url("")}}}})}},
         R"({"host_name": "h"})",
         403},
        {"registration of a host name with a line break",
         "POST",
         "/register",
         {{"Authorization", "Bearer " + read_file(server.state_file("org_token"))}},
         R"({"host_name": "h\nforged log line"})",
         400},
        {"registration without a host name",
         "POST",
         "/register",
         {{"Authorization", "Bearer " + read_file(server.state_file("org_token"))}},
         R"({"name": "h"})",
         400},
        {"API without the console key", "GET", "/api/devices", {}, {}, 401},
        {"API with a wrong console key",
         "GET",
         "/api/devices",
         {{"Authorization", "Bearer " + other_key}},
         {},
         401},
        {"a Host that is not ours",
         "GET",
         "/api/devices",
         {{"Host", "rebound.example:80"}, {"Authorization", "Bearer " + server.key()}},
         {},
         421},
        {"a Host of ours on another port", "GET", "/", {{"Host", "localhost:1"}}, {}, 421},
        {"a path up out of the console", "GET", "/../outside.js", {}, {}, 404},
        {"an encoded path up", "GET", "/%2e%2e/outside.js", {}, {}, 404},
        {"an encoded separator", "GET", "/sub%2f..%2f..%2foutside.js", {}, {}, 404},
        {"a hidden file", "GET", "/.hidden.js", {}, {}, 404},
        {"a file of a type not served", "GET", "/notes.txt", {}, {}, 404},
        {"a directory", "GET", "/sub", {}, {}, 404},
        {"a request for a device nobody registered", "POST", "/api/devices/0000/request", with_key,
         R"({"type": "agent"})", 404},
        {"a request body that is not an object", "POST", "/api/devices/0000/request", with_key, "[1, 2]",
         400},
        {"a time limit that is not a number", "POST", "/api/devices/0000/request?timeout=soon", with_key,
         "{}", 400},
    };
    for (const auto& c : cases) {
        const HttpResponse res = server.call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        if (res.status >= 400) {
            EXPECT_TRUE(body_of(res).at("error").is_string()) << c.what;
        }
    }

    // What the console is served, for contrast with the refusals above.
    const HttpResponse index = server.call("GET", "/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_THAT(index.body, testing::HasSubstr("console"));
    const HttpResponse script = server.call("GET", "/sub/app.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(*platform::find_header(script.headers, "Content-Type"), "text/javascript; charset=utf-8");

    // WebSocket upgrades that must fail before they start.
    const struct {
        const char* what;
        std::string path;
        platform::HeaderList headers;
        unsigned status;
    } upgrades[] = {
        {"a control channel with an unsigned device token",
         "/agent",
         {{"Authorization", "Bearer " + test::make_token(Json{{"sub",
                                                               {{"websocket_server", server.ws_url("/agent")},
                                                                {"device_id", "1"},
                                                                {"host_name", "h"}}},
                                                              {"kind", "device"}})}},
         403},
        {"a control channel with an organisation token",
         "/agent",
         {{"Authorization", "Bearer " + read_file(server.state_file("org_token"))}},
         403},
        {"the console's side of the relay without the key", "/relay/0123?peer=browser", {}, 401},
        {"a relay room nobody opened", "/relay/0123", {}, 404},
    };
    for (const auto& u : upgrades) {
        EXPECT_EQ(refused_upgrade(server, u.path, u.headers), u.status) << u.what;
    }

    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerE2eTest, RelayQueuesForTheLaterPeerPassesFramesOnAndClosesTheRoomWithEitherSide) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    ScriptedDevice device = enrol_scripted_device(server);

    // The terminal request names the relay and a fresh room; the device's answer comes back with them.
    auto opening = std::async(std::launch::async, [&] {
        return server.api("POST", "/api/devices/" + device.id + "/terminal", "");
    });
    const Json connect = parse_json(device.ws->recv().payload);
    EXPECT_EQ(connect.at("action"), "connect");
    EXPECT_EQ(connect.at("websocket_ip"), server.ws_url("/relay"));
    const std::string room = connect.at("room_id");
    device.ws->send_text(R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})");
    const HttpResponse opened = opening.get();
    ASSERT_EQ(opened.status, 200u) << opened.body;
    EXPECT_EQ(body_of(opened).at("room_id"), room);
    const std::string console_path =
        body_of(opened).at("relay_path").get<std::string>() + "&key=" + server.key();
    const std::string session_path = "/relay/" + room;

    // The console comes first; what it types waits for the device's terminal session.
    auto console = WsConnection::open(server.ws_url(console_path), {}, 30s, false);
    console->set_timeout(30s);
    console->send_text(R"({"type": "pty", "output": "ls\r"})");
    console->send_text(R"({"type": "resize", "rows": 50, "cols": 200})");
    ASSERT_TRUE(server.process().wait_for("frames wait for the agent"));
    auto session = WsConnection::open(server.ws_url(session_path), {}, 30s, false);
    session->set_timeout(30s);
    EXPECT_EQ(session->recv().payload, R"({"type": "pty", "output": "ls\r"})");
    EXPECT_EQ(session->recv().payload, R"({"type": "resize", "rows": 50, "cols": 200})");
    const std::string output = R"({"type": "pty", "id": ")" + room + R"(", "output": "file\r\n"})";
    session->send_text(output);
    EXPECT_EQ(console->recv().payload, output);

    // Each side takes one peer.
    EXPECT_EQ(refused_upgrade(server, console_path), 409u);
    EXPECT_EQ(refused_upgrade(server, session_path), 409u);

    // The session leaves: the console is closed with it, and the room is gone.
    session->close();
    EXPECT_EQ(console->recv().opcode, WsConnection::kClose);
    EXPECT_EQ(refused_upgrade(server, session_path), 404u);

    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vok
