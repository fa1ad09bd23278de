// The development server as a real child process, with the real agent enrolling through it, answering
// requests through its API and running a terminal through its relay; and the requests it must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "dev_server.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/ws_connection.hpp"
#include "running_program.hpp"
#include "signed_token.hpp"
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
using test::DevServer;
using test::join_as_console;
using test::read_file;
using test::RunningProgram;
using test::wait_for_connected_device;

platform::Json body_of(const HttpResponse& res) {
    return platform::parse_json(res.body);
}

TEST(DevServerE2eTest, AgentEnrolsAnswersThroughTheApiAndRunsATerminalThroughTheRelay) {
    VOK_SKIP_UNLESS_AGENT_CAN_RUN();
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
    const platform::Json report = body_of(devinfo);
    EXPECT_EQ(report.at("ok"), true);
    EXPECT_EQ(report.at("service"), "devinfo");
    for (const char* key : {"agent_version", "arch", "cpu_name", "cpu_count", "os_name", "dynamic",
                            "update_time", "ip_address"}) {
        EXPECT_TRUE(report.at("info").contains(key)) << key;
    }

    // A terminal: the agent's session joins the relay room, the test plays the console's side.
    const HttpResponse opened = server.api("POST", device + "/terminal", "");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    const platform::Json terminal = body_of(opened);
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
            const platform::Json frame = platform::parse_json(message.payload);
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
    const platform::Json log = body_of(server.api("GET", "/api/log?after=0")).at("entries");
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
    platform::HttpHeaders headers;  // the upgrade headers with its device token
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
                         const platform::HttpHeaders& headers = {}) {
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
    const platform::Json devices = body_of(server.api("GET", "/api/devices")).at("devices");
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
    const std::string foreign_org_token = sign_token(
        platform::Json{{"sub", {{"server", server.http_url("")}}}, {"kind", "organization"}}, other_key);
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
         {{"Authorization",
           "Bearer " + test::make_token(platform::Json{{"sub", {{"server", server.http_url("")}}}})}},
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
        {"a Host without the port, which is not the scheme's own",
         "GET",
         "/",
         {{"Host", "127.0.0.1"}},
         {},
         421},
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
        platform::HttpHeaders headers;
        unsigned status;
    } upgrades[] = {
        {"a control channel with an unsigned device token",
         "/agent",
         {{"Authorization",
           "Bearer " +
               test::make_token(platform::Json{
                   {"sub",
                    {{"websocket_server", server.ws_url("/agent")}, {"device_id", "1"}, {"host_name", "h"}}},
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
    const platform::Json connect = platform::parse_json(device.ws->recv().payload);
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

// A bare TCP client from a loopback source address of its choice, to play what no HTTP client does: a head
// without its body, silence, a trickle. Every wait is bounded.
class RawClient {
  public:
    RawClient(const std::string& from, const std::string& to, const std::string& port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in source{.sin_family = AF_INET};
        sockaddr_in target{.sin_family = AF_INET,
                           .sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)))};
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            throw std::runtime_error("cannot connect from " + from + ": " + std::strerror(errno));
        }
    }

    // False once the server has closed the connection.
    bool send(std::string_view data) {
        return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Reads until `until` has arrived, the server closed the connection or `within` passed.
    std::string read(std::chrono::milliseconds within, std::string_view until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!closed_ && (until.empty() || received_.find(until) == std::string::npos)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{.fd = fd_.get(), .events = POLLIN};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
            } else {
                received_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return received_;
    }
    bool closed() const { return closed_; }

  private:
    platform::UniqueFd fd_;
    std::string received_;
    bool closed_ = false;
};

std::string head(const DevServer& server, const std::string& request_line, const std::string& headers) {
    return request_line + "\r\nHost: " + server.host() + ":" + server.port() + "\r\n" + headers + "\r\n";
}

TEST(DevServerBoundsTest, StrangersAreAnsweredFromTheHeadWithoutTheirBody) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    const std::string key = "Authorization: Bearer " + server.key() + "\r\n";
    const struct {
        const char* what;
        std::string head;
        const char* status;
    } cases[] = {
        {"an API request without the key, its 8 MiB body not sent",
         head(server, "POST /api/devices/00/request HTTP/1.1", "Content-Length: 8000000\r\n"), "401"},
        {"a registration with a token of nobody's, its body not sent",
         head(server, "POST /register HTTP/1.1",
              "Authorization: Bearer x.y.z\r\nContent-Length: 8000000\r\n"),
         "403"},
        {"an API request with the key and a body over 8 MiB",
         head(server, "POST /api/devices/00/request HTTP/1.1", key + "Content-Length: 8388609\r\n"), "413"},
        {"a request for a file with a body over 64 KiB",
         head(server, "POST /index.html HTTP/1.1", "Content-Length: 65537\r\n"), "413"},
        {"a request for another host, its body not sent",
         "POST /api/devices HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: 8000000\r\n\r\n", "421"},
    };
    for (const auto& c : cases) {
        RawClient client("127.0.0.1", server.host(), server.port());
        ASSERT_TRUE(client.send(c.head)) << c.what;
        const std::string answer = client.read(30s);
        EXPECT_THAT(answer, testing::StartsWith(std::string("HTTP/1.1 ") + c.status)) << c.what;
        EXPECT_TRUE(client.closed()) << c.what << ": the connection stays open for a body nobody reads";
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerBoundsTest, IdleAndTricklingConnectionsAreClosed) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    // Served once, then silent: a kept-alive connection that is never used again.
    RawClient idle("127.0.0.1", server.host(), server.port());
    ASSERT_TRUE(idle.send(head(server, "GET /index.html HTTP/1.1", "")));
    ASSERT_THAT(idle.read(30s, "</title>"), testing::HasSubstr("200 OK"));
    RawClient silent("127.0.0.1", server.host(), server.port());
    // A head that never ends, a byte a second.
    RawClient trickle("127.0.0.1", server.host(), server.port());
    ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\nX-Slow: "));

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(idle.closed() && silent.closed() && trickle.closed()) &&
           std::chrono::steady_clock::now() < deadline) {
        trickle.send("a");
        for (RawClient* client : {&idle, &silent, &trickle}) {
            client->read(300ms);
        }
    }
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(trickle.closed());
    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerBoundsTest, ConnectionsAreBoundedPerAddressAndInTotal) {
    DevServer server({"--max-connections", "6", "--max-connections-per-address", "3"});
    ASSERT_FALSE(server.key().empty());
    // An admitted connection is served; one over a bound is closed before anything is read.
    const auto served = [&](RawClient& client) {
        client.send(head(server, "GET /index.html HTTP/1.1", ""));
        return client.read(30s, "</title>").find("200 OK") != std::string::npos;
    };
    std::vector<std::unique_ptr<RawClient>> held;
    const auto connect = [&](const std::string& from) {
        held.push_back(std::make_unique<RawClient>(from, server.host(), server.port()));
        return served(*held.back());
    };
    EXPECT_TRUE(connect("127.0.0.1"));
    EXPECT_TRUE(connect("127.0.0.1"));
    EXPECT_TRUE(connect("127.0.0.1"));
    EXPECT_FALSE(connect("127.0.0.1")) << "a fourth connection from one address";
    EXPECT_TRUE(connect("127.0.0.3"));
    EXPECT_TRUE(connect("127.0.0.3"));
    EXPECT_TRUE(connect("127.0.0.4"));
    EXPECT_FALSE(connect("127.0.0.5")) << "a seventh connection in all";
    EXPECT_TRUE(server.process().wait_for("refused a connection from 127.0.0.1"));

    // A connection that ends frees its place.
    held.erase(held.begin());
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        admitted = connect("127.0.0.5");
    }
    EXPECT_TRUE(admitted);
    held.clear();
    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerBoundsTest, TheConsolesLogKeepsOnlyAnswersMaskedCutAndBoundedInBytes) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    ScriptedDevice device = enrol_scripted_device(server);
    const std::string path = "/api/devices/" + device.id + "/request";
    // The device answers the next request with `answer`; the caller gets it whole.
    const auto ask = [&](const std::string& request, const std::string& answer) {
        auto call = std::async(std::launch::async, [&] { return server.api("POST", path, request); });
        EXPECT_EQ(device.ws->recv().payload, request);
        device.ws->send_text(answer);
        const HttpResponse res = call.get();
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, answer);
    };
    const auto log_text = [&] { return server.api("GET", "/api/log?after=0").body; };

    // Messages nobody asked for are not kept.
    for (int i = 0; i < 3; ++i) {
        device.ws->send_text(R"({"unasked": ")" + std::string(1 << 20, 'u') + R"("})");
    }
    ASSERT_TRUE(server.process().wait_for("sent a message nobody asked for", 30s, 3));
    EXPECT_EQ(body_of(server.api("GET", "/api/log?after=0")).at("entries").size(), 0u);

    // Credentials both ways are masked; what the device and the caller get is unchanged.
    ask(R"({"type": "proxy", "base_url": "http://admin:pa55word@127.0.0.1:9", "headers": )"
        R"({"Authorization": "Bearer s3cret-bearer", "Cookie": "sid=c00kie"}})",
        R"({"ok": true, "response": [{"headers": {"Set-Cookie": "sid=an5wer"}}, 200], )"
        R"("note": "see https://bob:b0bpass@example.test/x"})");
    std::string log = log_text();
    for (const char* secret : {"pa55word", "s3cret-bearer", "c00kie", "an5wer", "b0bpass"}) {
        EXPECT_THAT(log, testing::Not(testing::HasSubstr(secret)));
    }
    EXPECT_THAT(log, testing::HasSubstr("***"));

    // A long answer is kept cut, with its whole length noted.
    const std::string big = R"({"pad": ")" + std::string(1 << 20, 'p') + R"("})";
    ask(R"({"n": 1})", big);
    const platform::Json entries = body_of(server.api("GET", "/api/log?after=0")).at("entries");
    const std::string kept = entries.back().at("text");
    EXPECT_LE(kept.size(), (64u << 10) + 100);
    EXPECT_THAT(kept, testing::HasSubstr(std::to_string(big.size()) + " bytes in all"));

    // Many long answers: the oldest entries go, the log stays within its bound in bytes.
    for (int i = 0; i < 80; ++i) {
        ask(R"({"n": )" + std::to_string(i) + "}", R"({"pad": ")" + std::string(60 << 10, 'q') + R"("})");
    }
    log = log_text();
    EXPECT_LT(log.size(), (4u << 20) + (256u << 10));
    EXPECT_THAT(log, testing::HasSubstr(R"({\"n\": 79})"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("pa55word")));
    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerBoundsTest, OnTheSchemesOwnPortTheHostMayLeaveThePortOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "port 80 needs root";
    }
    // An address of its own, so that no other test's server is in the way.
    DevServer server({"--listen", "127.0.0.6", "--port", "80"});
    if (server.key().empty()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.6:80: " << server.process().stderr_text();
    }
    const struct {
        const char* host;
        unsigned status;
    } cases[] = {
        {"127.0.0.6", 200},      {"127.0.0.6:80", 200},
        {"127.0.0.6:8080", 421}, {"localhost", 421},  // names only 127.0.0.1
        {"127.0.0.1", 421},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server.call("GET", "/", {}, {{"Host", c.host}}).status, c.status) << c.host;
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerTerminalTest, TheTerminalBelongsToTheConsoleThatOpenedItLast) {
    DevServer server;
    ASSERT_FALSE(server.key().empty());
    ScriptedDevice device = enrol_scripted_device(server);
    const std::string terminal = "/api/devices/" + device.id + "/terminal";
    const std::string connected =
        R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})";
    const std::string disconnected =
        R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})";
    // A console opens the terminal; the device is asked to connect to the console's room.
    const auto open = [&] {
        auto call = std::async(std::launch::async, [&] { return server.api("POST", terminal, ""); });
        const platform::Json connect = platform::parse_json(device.ws->recv().payload);
        EXPECT_EQ(connect.at("action"), "connect");
        device.ws->send_text(connected);
        const HttpResponse res = call.get();
        EXPECT_EQ(res.status, 200u) << res.body;
        EXPECT_EQ(body_of(res).at("room_id"), connect.at("room_id"));
        return body_of(res);
    };
    const auto close = [&](const platform::Json& opened) {
        return std::async(std::launch::async,
                          [&server, terminal, room = opened.at("room_id").get<std::string>()] {
                              return server.api("DELETE", terminal + "?room=" + room);
                          });
    };
    const auto expect_disconnect = [&] {
        EXPECT_EQ(platform::parse_json(device.ws->recv().payload).at("action"), "disconnect");
        device.ws->send_text(disconnected);
    };

    const platform::Json first = open();
    auto first_console = join_as_console(server, first);

    // A second console takes the terminal: the first is told so and cannot close the second's session.
    const platform::Json second = open();
    const auto told = first_console->recv();
    EXPECT_EQ(told.opcode, WsConnection::kClose);
    EXPECT_EQ(told.payload, "taken over by another console");
    const HttpResponse refused = close(first).get();
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(body_of(refused).at("error"), "taken over by another console");

    // The owner's Close reaches the device (the refused one sent nothing before it), once.
    auto second_console = join_as_console(server, second);
    auto closing = close(second);
    expect_disconnect();
    EXPECT_EQ(body_of(closing.get()).at("message"), "disconnected");
    second_console->close();
    EXPECT_EQ(close(second).get().status, 409u);

    // A console that goes away without Close frees the device: the server sends "disconnect" itself.
    const platform::Json third = open();
    join_as_console(server, third)->close();
    expect_disconnect();

    // So does a console that never joins its room, after its grace period.
    open();
    ASSERT_TRUE(server.process().wait_for("the console did not join", 90s));
    expect_disconnect();

    // Nothing else reached the device.
    auto probe = std::async(std::launch::async, [&] {
        return server.api("POST", "/api/devices/" + device.id + "/request", R"({"probe": 1})");
    });
    EXPECT_EQ(device.ws->recv().payload, R"({"probe": 1})");
    device.ws->send_text("{}");
    EXPECT_EQ(probe.get().status, 200u);
    EXPECT_EQ(server.stop(), 0);
}

// The real agent enrols with a server that listens on another loopback address over TLS with the certificate
// it made itself, trusting that certificate through SSL_CERT_FILE; requests and a terminal go over https/wss.
TEST(DevServerTlsTest, AnAgentEnrolsOverTlsWithTheSelfSignedCertificate) {
    VOK_SKIP_UNLESS_AGENT_CAN_RUN();
    DevServer server({"--listen", "127.0.0.2", "--tls"});
    ASSERT_FALSE(server.key().empty());
    ASSERT_EQ(server.certificate(), server.state_file("tls_cert.pem"));
    EXPECT_EQ(server.http_url(""), "https://127.0.0.2:" + server.port());

    // The fingerprint printed is the certificate's, as openssl shows it.
    {
        RunningProgram openssl(
            {"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", server.certificate()});
        EXPECT_EQ(openssl.wait_exit(), 0);
        EXPECT_THAT(openssl.stdout_text(), testing::HasSubstr("=" + server.fingerprint() + "\n"));
    }
    // The organisation token names the https address.
    const auto claims =
        verify_token(read_file(server.state_file("org_token")), read_file(server.state_file("signing.key")));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->at("sub").at("server"), server.http_url(""));

    // Plain http gets nowhere.
    HttpRequest plain{.method = "GET", .url = "http://127.0.0.2:" + server.port() + "/"};
    plain.timeout = 30s;
    EXPECT_THROW(platform::http_request(plain), std::exception);

    test::TempDir agent_dir;
    agent_dir.write("org_token", read_file(server.state_file("org_token")));
    auto agent = std::make_unique<AgentProcess>(
        agent_dir.path(), std::vector<std::string>{"SSL_CERT_FILE=" + server.certificate()});
    const auto device_id = wait_for_connected_device(server);
    ASSERT_TRUE(device_id) << agent->stderr_text();
    const HttpResponse devinfo = server.api("POST", "/api/devices/" + *device_id + "/request",
                                            R"({"type": "agent", "service": "devinfo"})");
    ASSERT_EQ(devinfo.status, 200u) << devinfo.body;
    EXPECT_EQ(body_of(devinfo).at("ok"), true);

    // The terminal's relay is wss too.
    const HttpResponse opened = server.api("POST", "/api/devices/" + *device_id + "/terminal", "");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    auto console = join_as_console(server, body_of(opened));
    console->send_text(R"({"type": "pty", "output": "echo tls-''relay\r"})");
    std::string output;
    while (output.find("tls-relay") == std::string::npos) {
        const auto message = console->recv();
        ASSERT_EQ(message.opcode, WsConnection::kText) << output << agent->stderr_text();
        output += platform::parse_json(message.payload).at("output").get<std::string>();
    }
    console->close();

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
    agent.reset();
    EXPECT_EQ(server.stop(), 0);

    // The certificate is made once: the next start serves the same one.
    const std::string fingerprint = server.fingerprint();
    server.start({"--listen", "127.0.0.2", "--tls"});
    EXPECT_EQ(server.fingerprint(), fingerprint);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vok
