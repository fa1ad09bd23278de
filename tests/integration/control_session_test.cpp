// The control client and the agent's control session against a loopback WebSocket server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <future>

#include "agent_env.hpp"
#include "e2e_agent.hpp"
#include "test_certs.hpp"
#include "token_maker.hpp"
#include "vokagent.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::WsFixture;
using test::WsFixtureSession;

using test::device_token_for;

// An agent whose device token file points at `server`.
struct AgentSetup {
    // The token is built from the fixture's URL at `path` and written as the agent's device token
    // file; members are constructed in declaration order before this body runs, so `env` exists
    // before `agent` takes its logger.
    explicit AgentSetup(const WsFixture& server, const std::string& path = "/ws")
        : token(device_token_for(server.url(path))) {
        env.write("device_token", token);
    }
    test::AgentEnv env;
    std::string token;
    // Holds a pointer to the logger in `env`; it is declared after `env`, so it is destroyed
    // before the logger it points at.
    VokAgent agent{&env.daemon_logger};
};

// Sends each request and collects the answer to each; then closes.
std::vector<std::optional<std::string>> run_requests(WsFixtureSession& session,
                                                     const std::vector<std::string>& requests) {
    std::vector<std::optional<std::string>> answers;
    // One recv per request, so the result has exactly as many entries as there are requests, with
    // nullopt where no answer came.
    for (const auto& r : requests) {
        session.send_text(r);
        answers.push_back(session.recv());
    }
    // Closing ends the session, which lets the agent's connect() return.
    session.close();
    return answers;
}

TEST(ControlSession, EnvelopeAnswers) {
    struct Case {
        const char* request;
        const char* response;
    };
    // Each malformed envelope is answered with ok false and echoes type and service as received,
    // null when absent; a missing key is named in quotes, an unknown service or action gives the
    // KeyError class name, and an unknown or non-string type gives an empty message.
    const Case cases[] = {
        {R"({})", R"({"ok": false, "message": "'type'", "type": null, "service": null})"},
        {R"({"type": "agent"})",
         R"({"ok": false, "message": "'service'", "type": "agent", "service": null})"},
        {R"({"type": "agent", "service": "terminal"})",
         R"({"ok": false, "message": "'action'", "type": "agent", "service": "terminal"})"},
        {R"({"type": "agent", "service": "terminal", "action": "resize"})",
         R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": "terminal"})"},
        {R"({"type": "agent", "service": "status"})",
         R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": "status"})"},
        {R"({"type": "agent", "service": 5})",
         R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": 5})"},
        // Values the management side's parser takes come back as it would write them; the session goes on.
        {R"({"type": "agent", "service": "\ud800"})",
         R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": "\ud800"})"},
        {R"({"type": 1e5, "service": -123456789012345678901234567890})",
         R"({"ok": false, "message": "", "type": 100000.0, "service": -123456789012345678901234567890})"},
        {R"({"type": "status", "service": "x"})",
         R"({"ok": false, "message": "", "type": "status", "service": "x"})"},
        {R"({"type": "Agent", "service": "devinfo"})",
         R"({"ok": false, "message": "", "type": "Agent", "service": "devinfo"})"},
        {R"({"type": ["agent"], "action": "x"})",
         R"({"ok": false, "message": "", "type": ["agent"], "service": null})"},
        {R"({"type": "\u00e9t\u00e9"})",
         R"({"ok": false, "message": "", "type": "\u00e9t\u00e9", "service": null})"},
    };
    std::vector<std::string> requests;
    for (const auto& c : cases)
        requests.emplace_back(c.request);

    std::promise<std::vector<std::optional<std::string>>> answers;
    // The server thread fills the promise once every answer is in; get() below blocks until then.
    WsFixture server([&](WsFixtureSession& s) { answers.set_value(run_requests(s, requests)); });
    AgentSetup setup(server);

    // connect() returns true with error code 0 when the server closes the session normally after
    // the exchange.
    EXPECT_TRUE(setup.agent.connect());
    EXPECT_EQ(setup.agent.connection_error_code, 0);
    const auto got = answers.get_future().get();
    for (size_t i = 0; i < std::size(cases); ++i) {
        // `got` has one entry per request (see run_requests), so indexing it by case stays in
        // range.
        EXPECT_EQ(got[i].value_or("<none>"), cases[i].response) << cases[i].request;
    }
    // The first case, an empty object, is logged both as the request and as the missing-key
    // warning.
    EXPECT_TRUE(setup.env.log.contains(
        "VokAgentDaemon.VokAgent - WARNING - Exception during handling request : 'type'"));
    EXPECT_TRUE(setup.env.log.contains("VokAgentDaemon.VokAgent - DEBUG - request_handler : {}"));
    // Opcode 0x8 is the WebSocket close frame: the agent logs the server's close while it is still
    // connected.
    EXPECT_TRUE(setup.env.log.contains(
        "VokAgentDaemon.VokAgent.VokWebsocket - DEBUG - opcode 0x8 VokWebsocketState.CONNECTED"));
}

TEST(ControlSession, HandshakeCarriesTheAgentHeadersAndTheTokenAsStored) {
    WsFixture server([](WsFixtureSession& s) { s.close(); });
    // A path with a query string checks that the target is sent exactly as given.
    AgentSetup setup(server, "/devices/ws?x=1");
    EXPECT_TRUE(setup.agent.connect());
    const auto request = server.wait_for_request(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, "/devices/ws?x=1");
    EXPECT_EQ(request->values("User-Agent"), std::vector<std::string>{"vokagent/1.0.0"});
    EXPECT_EQ(request->values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request->values("Authorization"), std::vector<std::string>{"Bearer " + setup.token});
    // The bearer token must not appear in any log line.
    for (const auto& line : setup.env.log.lines()) {
        EXPECT_EQ(line.find(setup.token), std::string::npos) << line;
    }
}

TEST(ControlSession, RequestsAreAnsweredInOrderOneAtATime) {
    std::promise<std::vector<std::optional<std::string>>> answers;
    WsFixture server([&](WsFixtureSession& s) {
        // Back to back, with an empty and a binary message between: the empty one is skipped, the binary one
        // is answered as text.
        s.send_text(R"({"type": "a"})");
        s.send_text("");
        s.send_binary(R"({"type": "b"})");
        s.send_text(R"({"type": "c"})");
        std::vector<std::optional<std::string>> got;
        // Four messages go out but three answers come back, since the empty one gets none; each
        // answer arrives as a text frame, even the one to the binary request.
        for (int i = 0; i < 3; ++i) {
            got.push_back(s.recv());
            EXPECT_TRUE(s.got_text());
        }
        s.close();
        answers.set_value(got);
    });
    AgentSetup setup(server);
    EXPECT_TRUE(setup.agent.connect());
    const auto got = answers.get_future().get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_THAT(got[0].value_or(""), testing::HasSubstr(R"("type": "a")"));
    EXPECT_THAT(got[1].value_or(""), testing::HasSubstr(R"("type": "b")"));
    EXPECT_THAT(got[2].value_or(""), testing::HasSubstr(R"("type": "c")"));
}

TEST(ControlSession, PayloadsThatAreNotRequestsEndTheConnectionGracefully) {
    // Each payload is JSON or text that is not an object: the agent sends nothing back, logs the
    // loop exception and closes; connect() still reports success with code 0, and the socket
    // returns to IDLE.
    for (const std::string payload : {"[1, 2]", "not json", "\"text\"", "42", "null"}) {
        std::promise<std::optional<std::string>> answer;
        WsFixture server([&](WsFixtureSession& s) {
            s.send_text(payload);
            answer.set_value(s.recv());
        });
        AgentSetup setup(server);
        EXPECT_TRUE(setup.agent.connect()) << payload;
        EXPECT_EQ(setup.agent.connection_error_code, 0);
        EXPECT_EQ(answer.get_future().get(), std::nullopt) << payload;  // no response, connection closed
        EXPECT_TRUE(setup.env.log.contains("Exception during loop")) << payload;
        EXPECT_EQ(setup.agent.ws.state, VokWebsocketState::IDLE);
    }
}

TEST(ControlSession, FailedAttemptsReportHowTheyFailed) {
    struct Case {
        const char* what;
        std::optional<unsigned> refuse;
        int code;
    };
    for (const Case c : {Case{"403", 403u, 403}, Case{"401", 401u, 401}, Case{"500", 500u, 500}}) {
        WsFixture server;
        // The fixture answers the upgrade with this HTTP status, and the agent reports the same
        // number as its error code.
        server.refuse_upgrade(*c.refuse);
        AgentSetup setup(server);
        EXPECT_FALSE(setup.agent.connect()) << c.what;
        EXPECT_EQ(setup.agent.connection_error_code, c.code) << c.what;
        EXPECT_TRUE(setup.env.log.contains("VokAgentDaemon.VokAgent - ERROR - Connection closed: "))
            << c.what;
    }

    // Nothing listens on the port any more.
    std::string refused_url;
    {
        // The fixture is destroyed at the end of this scope, leaving its port without a listener.
        WsFixture gone;
        refused_url = gone.url("/ws");
    }
    const struct {
        const char* what;
        std::optional<std::string> token_file;
    } local_failures[] = {
        {"no device token file", std::nullopt},
        {"not a token", std::string("garbage")},
        {"no websocket_server", test::make_token(platform::Json{{"sub", {{"server", "http://x"}}}})},
        {"sub is text", test::make_token(platform::Json{{"sub", "ws://127.0.0.1:1"}})},
        {"unreachable", device_token_for(refused_url)},
    };
    // Each of these gives code 9999 rather than an HTTP status, and logs exactly one error line.
    for (const auto& c : local_failures) {
        test::AgentEnv env;
        if (c.token_file)
            env.write("device_token", *c.token_file);
        VokAgent agent(&env.daemon_logger);
        EXPECT_FALSE(agent.connect()) << c.what;
        EXPECT_EQ(agent.connection_error_code, 9999) << c.what;
        EXPECT_EQ(env.log.count("ERROR - Connection closed: "), 1u) << c.what;
    }
}

TEST(ControlSession, TokenWithALineEndIsNotSentAsAHeader) {
    WsFixture server;
    test::AgentEnv env;
    // A line end inside the token would split the Authorization header; connect() must fail before
    // any connection reaches the server.
    env.write("device_token", device_token_for(server.url("/ws")) + "\nX-Injected: 1\n");
    VokAgent agent(&env.daemon_logger);
    EXPECT_FALSE(agent.connect());
    EXPECT_EQ(agent.connection_error_code, 9999);
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ControlSession, SilentServerFailsAfterTheReceiveLimit) {
    // The server accepts and then sends nothing for 60 s; connect() gives up on its own receive
    // limit, at least 29 s after the start.
    WsFixture server([](WsFixtureSession& s) { s.hold(60s); });
    AgentSetup setup(server);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(setup.agent.connect());
    EXPECT_EQ(setup.agent.connection_error_code, 9999);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
}

TEST(ControlSession, DisconnectFromAnotherThreadEndsAWaitingLoopAtOnce) {
    WsFixture server([](WsFixtureSession& s) { s.hold(60s); });
    AgentSetup setup(server);
    auto result = std::async(std::launch::async, [&] { return setup.agent.connect(); });
    // Waiting for the recv log line makes sure the agent is blocked in a receive before
    // disconnect() is called.
    ASSERT_TRUE(setup.env.log.wait_for("VokWebsocket - DEBUG - recv"));
    const auto start = std::chrono::steady_clock::now();
    setup.agent.disconnect();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(setup.agent.connection_error_code, 9999);
    EXPECT_EQ(setup.agent.ws.state, VokWebsocketState::IDLE);
    EXPECT_EQ(setup.env.log.count("VokAgent - DEBUG - on_close"), 1u);
}

TEST(ControlSession, DisconnectBeforeConnectChangesNothing) {
    WsFixture server([](WsFixtureSession& s) { s.close(); });
    AgentSetup setup(server);
    // On an idle agent disconnect() does nothing and does not hinder a later connect().
    setup.agent.disconnect();
    EXPECT_EQ(setup.agent.ws.state, VokWebsocketState::IDLE);
    EXPECT_TRUE(setup.agent.connect());
}

TEST(ControlSession, TlsServerCertificateIsChecked) {
    WsFixture server([](WsFixtureSession& s) { s.close(); }, test::WsTransport::kTls);
    {
        AgentSetup setup(server);  // self-signed: not in the trust store
        EXPECT_FALSE(setup.agent.connect());
        EXPECT_EQ(setup.agent.connection_error_code, 9999);
    }
    {
        AgentSetup setup(server);
        // With SSL_VERIFY false, the self-signed certificate is accepted.
        g->SSL_VERIFY = false;
        EXPECT_TRUE(setup.agent.connect());
    }
    {
        // SSL_CERT_FILE, the standard OpenSSL variable, points the default trust store at the test
        // CA so the certificate verifies; it is set before the agent is built and removed
        // afterwards.
        setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
        AgentSetup setup(server);
        EXPECT_TRUE(setup.agent.connect());
        unsetenv("SSL_CERT_FILE");
    }
}

// A program that ends once `stop` is set (its read end reaches end of file).
platform::ChildProcess until_set(const platform::StopSignal& stop) {
    // The script reads descriptor 3 and ends when cat sees end of file on it.
    return platform::ChildProcess::spawn({"/bin/sh", "-c", "cat <&3"}, {.pass_fds = {stop.read_fd()}});
}

TEST(JobSlot, StopJobsLetsGoWithoutWaiting) {
    test::AgentEnv env;
    VokAgent agent(&env.daemon_logger);
    agent.stop_jobs();  // an empty slot: nothing happens

    // A terminal session: its flag is set and the slot emptied; the session ends by itself on the flag.
    agent.terminal_app =
        std::make_shared<VokShellDaemon>("ws://127.0.0.1:9", "room", "VokShellDaemon", agent.logger);
    auto session = until_set(agent.terminal_app->stop);
    agent.background_process = until_set(agent.terminal_app->stop);
    // stop_jobs sets the terminal's stop flag and empties background_process but keeps
    // terminal_app; it waits for neither child.
    agent.stop_jobs();
    EXPECT_TRUE(agent.terminal_app->stop.is_set());
    EXPECT_FALSE(agent.background_process);
    EXPECT_TRUE(agent.terminal_app);
    // The session child ends within 20 s only because the flag was set.
    EXPECT_TRUE(session.join_for(std::chrono::seconds(20)));

    // An installation is neither waited for nor killed.
    platform::StopSignal release;
    auto install = until_set(release);
    // With no terminal session, the installation child is released from the slot but left running
    // until `release` is set.
    agent.background_process = until_set(release);
    agent.stop_jobs();
    EXPECT_FALSE(agent.background_process);
    EXPECT_TRUE(install.alive());
    release.set();
    EXPECT_TRUE(install.join_for(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vok
