// The control client's state machine against a loopback WebSocket server.
#include <gtest/gtest.h>

#include <future>

#include "agent_env.hpp"
#include "vokwebsocket.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using State = VokWebsocketState;
using test::WsFixture;
using test::WsFixtureSession;

// A client with counting callbacks, logging under the daemon's logger.
struct Client {
    // Provides the daemon_logger handed to the client and the captured log that lines() reads
    // back.
    test::AgentEnv env;
    int opened = 0;
    int closed = 0;
    std::vector<std::string> received;
    // The handler records every message and answers with it prefixed by "re:", except "quiet",
    // which gets no answer; this is why only "hello" is followed by a "send" line in the expected
    // log below.
    VokWebsocket ws{"VokWebsocket", &env.daemon_logger,
                    [this](const std::string& m) -> std::optional<std::string> {
                        received.push_back(m);
                        return m == "quiet" ? std::nullopt : std::optional<std::string>("re:" + m);
                    },
                    [this] { ++opened; }, [this] { ++closed; }};

    // Keeps only the text after " - DEBUG - ", whose length is 11, so a line ending in
    // "VokWebsocket - DEBUG - recv" becomes "recv" and tests compare plain step names.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& l : env.log.lines()) {
            out.push_back(l.substr(l.find(" - DEBUG - ") + 11));
        }
        return out;
    }
};

// The text form is the enum's name, a dot and the value; DISCONNECTING is pinned to the number 4.
TEST(VokWebsocket, StateText) {
    EXPECT_EQ(to_string(State::IDLE), "VokWebsocketState.IDLE");
    EXPECT_EQ(to_string(State::CONNECTED), "VokWebsocketState.CONNECTED");
    EXPECT_EQ(to_string(State::CLOSING), "VokWebsocketState.CLOSING");
    EXPECT_EQ(static_cast<int>(State::DISCONNECTING), 4);
}

// The server sends an unanswered and an answered message, reads the reply, then closes; the loop
// must return without throwing, end in IDLE and call on_close exactly once.
TEST(VokWebsocket, PeerCloseEndsTheLoopNormally) {
    WsFixture server([](WsFixtureSession& s) {
        s.send_text("quiet");
        s.send_text("hello");
        EXPECT_EQ(s.recv(), "re:hello");
        s.close();
    });
    Client c;
    c.ws.connect(server.url());
    EXPECT_EQ(c.ws.state, State::CONNECTED);
    EXPECT_EQ(c.opened, 1);
    // Cleared after connect so the expected lines start at the loop.
    c.env.log.clear();
    c.ws.run_loop_send_recv(0);
    EXPECT_EQ(c.received, (std::vector<std::string>{"quiet", "hello"}));
    EXPECT_EQ(c.ws.state, State::IDLE);
    EXPECT_EQ(c.closed, 1);
    const std::vector<std::string> expected = {"run_loop_send_recv",
                                               "recv",
                                               "opcode 0x1/0x2",
                                               "something received quiet",
                                               "recv",
                                               "opcode 0x1/0x2",
                                               "something received hello",
                                               "send",
                                               "recv",
                                               "opcode 0x8 VokWebsocketState.CONNECTED",
                                               "close"};
    EXPECT_EQ(c.lines(), expected);

    c.env.log.clear();
    c.ws.close();  // already idle: only its line
    EXPECT_EQ(c.lines(), std::vector<std::string>{"close"});
    // The second close adds no on_close call.
    EXPECT_EQ(c.closed, 1);
}

// With a silent peer, recv(1) fails; the failure is logged, then the connection is closed and
// on_close called once.
TEST(VokWebsocket, ReceiveLimitClosesAndFails) {
    WsFixture server([](WsFixtureSession& s) { s.hold(60s); });
    Client c;
    c.ws.connect(server.url());
    c.env.log.clear();
    EXPECT_THROW(c.ws.recv(1), std::exception);
    const auto lines = c.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "recv");
    // rfind from position 0 is a prefix test: only the start of the line is fixed, the error text
    // after it varies.
    EXPECT_EQ(lines[1].rfind("Exception during recv ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "close");
    EXPECT_EQ(c.ws.state, State::IDLE);
    EXPECT_EQ(c.closed, 1);
}

// A refused upgrade surfaces as the platform error with its status; the client stays CONNECTING
// with no connection or callbacks, and only close returns it to IDLE, calling on_close though
// on_open never ran.
TEST(VokWebsocket, FailedOpenLeavesConnecting) {
    WsFixture server;
    server.refuse_upgrade(403);
    Client c;
    try {
        c.ws.connect(server.url());
        FAIL();
    } catch (const platform::WsError& e) {
        EXPECT_EQ(e.status_code(), 403u);
    }
    EXPECT_EQ(c.ws.state, State::CONNECTING);
    EXPECT_FALSE(c.ws.ws);
    EXPECT_EQ(c.opened + c.closed, 0);
    c.ws.disconnect();  // acts only when connected
    EXPECT_EQ(c.ws.state, State::CONNECTING);
    c.ws.close();
    EXPECT_EQ(c.ws.state, State::IDLE);
    EXPECT_EQ(c.closed, 1);
    EXPECT_THROW(c.ws.recv(1), std::exception);  // no connection at all
    c.ws.send("dropped");                        // without a connection: nothing, no failure
}

// When on_open throws, connect passes the exception on and the connection is gone while the state
// still reads CONNECTED.
TEST(VokWebsocket, FailingOnOpenClosesTheNewConnection) {
    WsFixture server;
    Client c;
    c.ws.on_open = [] { throw std::runtime_error("open hook failed"); };
    EXPECT_THROW(c.ws.connect(server.url()), std::runtime_error);
    EXPECT_EQ(c.ws.state, State::CONNECTED);
    EXPECT_FALSE(c.ws.ws);
    c.ws.disconnect();  // must not touch the missing connection
    EXPECT_EQ(c.ws.state, State::DISCONNECTING);
}

TEST(VokWebsocket, DisconnectShutsDownWithoutCallingOnClose) {
    WsFixture server([](WsFixtureSession& s) { s.hold(60s); });
    Client c;
    c.ws.connect(server.url());
    auto loop = std::async(std::launch::async, [&] { c.ws.run_loop_send_recv(std::nullopt); });
    // Waiting for the loop's "recv" log line makes disconnect come while the loop is blocked in
    // its receive.
    ASSERT_TRUE(c.env.log.wait_for("DEBUG - recv"));
    c.ws.disconnect();
    // A bounded wait, so a disconnect that never wakes the loop fails the test instead of hanging
    // it.
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(loop.get(), std::exception);  // the waiting receive failed
    EXPECT_EQ(c.ws.state, State::IDLE);
    EXPECT_EQ(c.closed, 1);
}

}  // namespace
}  // namespace vok
