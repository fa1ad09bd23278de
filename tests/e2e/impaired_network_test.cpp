// The real agent over real, impaired links: a far and slow link (300 ms round trip at 256 kbit/s), a control
// link that goes dark mid-session, and a terminal relay's link that goes dark while the shell floods it.
//
// The agent runs in a network namespace of its own and reaches the servers only over a veth link (netns.hpp);
// `tc` limits the link's rate, nftables drops a port's packets for a black hole, and impairment relays on the
// server side of the link add the delay. ImpairedNetwork/<Case> starts this program again in namespaces of
// its own with only ImpairedNetworkInside.<Case>, which skips anywhere else. The times each case measured are
// printed as "measured:" lines.
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "e2e_agent.hpp"
#include "impairment_relay.hpp"
#include "netns.hpp"
#include "platform/json.hpp"
#include "scripted_server.hpp"
#include "temp_dir.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::NetworkBed;
using test::ScriptedServer;
using test::WsFixtureSession;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kConnected =
    R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})";
const std::string kDisconnected =
    R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})";

// The agent's line for a control connection that failed.
const std::string kConnectionLost = "VokAgent - ERROR - Connection closed: ";

const char* const kCases[] = {"SlowFarLinkStaysUsable", "ControlLinkGoesDark", "RelayLinkGoesDark"};

class ImpairedNetwork : public testing::TestWithParam<const char*> {};

TEST_P(ImpairedNetwork, InNamespacesOfItsOwn) {
    if (const std::string why = test::namespace_case_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    test::expect_passes_in_namespaces(std::string("ImpairedNetworkInside.") + GetParam(), 280s);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImpairedNetwork, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param); });

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void report(const std::string& what, Clock::duration took) {
    std::cout << "measured: " << what << ": " << seconds(took) << " s" << std::endl;
}

// A server on the server side of the link: a scripted WebSocket server on loopback, reached from the device
// through an impairment relay on the link's address.
struct ServerOverLink {
    ScriptedServer server;
    test::ImpairmentRelay relay{server.port(), NetworkBed::kServerAddress};

    std::string url(const std::string& path) const {
        return "ws://" + std::string(NetworkBed::kServerAddress) + ":" + std::to_string(relay.port()) + path;
    }
};

// Sends `request` on the control channel's newest connection and gives the agent's answer; none when no
// connection was there or no answer came within `within`.
std::optional<std::string> ask(ScriptedServer& control, const std::string& request,
                               std::chrono::seconds within = 60s) {
    std::optional<std::string> answer;
    control.run(
        [&](WsFixtureSession& s) {
            if (s.send_text(request)) {
                answer = s.recv(within);
            }
        },
        within);
    return answer;
}

struct Seen {
    std::optional<Clock::duration> took;  // none when `expect` did not come
    std::string output;                   // the terminal's output read meanwhile
};

// Types `keys` into the remote terminal (nothing when empty) and reads the relay's frames until the
// terminal's output holds `expect`.
Seen type_and_see(ScriptedServer& relay, const std::string& keys, const std::string& expect,
                  std::chrono::seconds within = 60s) {
    Seen seen;
    relay.run(
        [&](WsFixtureSession& s) {
            const auto start = Clock::now();
            if (!keys.empty() &&
                !s.send_text(platform::to_json_text(platform::Json{{"type", "pty"}, {"output", keys}}))) {
                return;
            }
            while (seen.output.find(expect) == std::string::npos) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + within - Clock::now());
                const auto frame = left.count() > 0 ? s.recv(left) : std::nullopt;
                if (!frame) {
                    return;
                }
                const platform::Json parsed = platform::parse_json(*frame);
                seen.output += parsed.at("output").get<std::string>();
            }
            seen.took = Clock::now() - start;
        },
        within);
    return seen;
}

class ImpairedNetworkInside : public test::InsideNamespacesTest {
  protected:
    // The agent in the device namespace, with a device token that points it at `control`.
    std::unique_ptr<AgentProcess> start_agent(const ServerOverLink& control) {
        dir_.write("device_token", test::device_token_for(control.url("/ws")));
        return std::make_unique<AgentProcess>(dir_.path(), std::vector<std::string>{},
                                              NetworkBed::in_device());
    }

    // Stops the agent as systemd would; it must end cleanly and soon whatever the links did to it.
    static void stop(AgentProcess& agent) {
        EXPECT_FALSE(agent.wait_exit(0ms)) << "the agent ended on its own";
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(20s), 0);
    }

    test::TempDir dir_;
};

// Far and slow: every byte waits 150 ms each way, and the link carries 256 kbit/s. Requests are answered,
// a command typed into the terminal shows its output, and a burst of output arrives whole.
TEST_F(ImpairedNetworkInside, SlowFarLinkStaysUsable) {
    bed().limit_rate(256);
    ServerOverLink control;
    ServerOverLink relay;
    control.relay.delay(150ms);
    relay.relay.delay(150ms);
    auto agent = start_agent(control);
    ASSERT_TRUE(control.server.wait_for_connections(1, 60s)) << agent->stderr_text();

    auto start = Clock::now();
    EXPECT_EQ(ask(control.server, test::kCheapRequest), test::kCheapAnswer);
    report("slow far link: a small request answered in", Clock::now() - start);
    // About 2 s on the wire at this rate, far longer than a round trip.
    start = Clock::now();
    EXPECT_EQ(ask(control.server, test::request_of_size(64 << 10)), test::kCheapAnswer);
    report("slow far link: a 64 KiB request answered in", Clock::now() - start);

    EXPECT_EQ(ask(control.server, test::terminal_connect(relay.url(""), "far-room")), kConnected);
    ASSERT_TRUE(relay.server.wait_for_connections(1, 60s)) << agent->stderr_text();
    const Seen ready = type_and_see(relay.server, "echo ready-$((6*7))\n", "ready-42");
    ASSERT_TRUE(ready.took) << ready.output << agent->stderr_text();
    report("slow far link: the new shell's first output seen after typing in", *ready.took);
    const Seen echo = type_and_see(relay.server, "echo far-$((6*7))\n", "far-42");
    ASSERT_TRUE(echo.took) << echo.output;
    report("slow far link: a command's output seen after typing in", *echo.took);
    // About 70 kB of frames: a few seconds at this rate, in many frames, none lost.
    const Seen burst = type_and_see(relay.server, "seq 1 10000; echo burst-$((6*7))\n", "burst-42", 120s);
    ASSERT_TRUE(burst.took) << burst.output.size() << " bytes of output";
    EXPECT_THAT(burst.output, HasSubstr("\r\n4999\r\n5000\r\n5001\r\n"));
    EXPECT_THAT(burst.output, HasSubstr("\r\n9999\r\n10000\r\n"));
    report("slow far link: 10000 lines of output arrived in", *burst.took);

    EXPECT_EQ(ask(control.server, test::kTerminalDisconnect), kDisconnected);
    EXPECT_EQ(ask(control.server, test::kCheapRequest), test::kCheapAnswer);
    EXPECT_EQ(agent->count(kConnectionLost), 0u) << agent->stderr_text();
    stop(*agent);
    bed().limit_rate(0);
}

// The control link goes dark (the server keeps pinging into the void): the agent gives the connection up
// after its 30 s receive limit, retries after 50 to 70 s, and the link being back by then, connects again
// and answers.
TEST_F(ImpairedNetworkInside, ControlLinkGoesDark) {
    ServerOverLink control;
    auto agent = start_agent(control);
    ASSERT_TRUE(control.server.wait_for_connections(1, 60s)) << agent->stderr_text();
    EXPECT_EQ(ask(control.server, test::kCheapRequest), test::kCheapAnswer);

    const auto dark = Clock::now();
    bed().go_dark(control.relay.port(), true);
    ASSERT_TRUE(agent->wait_for(kConnectionLost + "receive timed out after 30 s", 90s))
        << agent->stderr_text();
    const auto noticed = Clock::now() - dark;
    report("control link dark: the agent gave the connection up after", noticed);
    // The last ping got through at most 5 s before the link went dark.
    EXPECT_GT(noticed, 24s);
    EXPECT_LT(noticed, 45s);
    ASSERT_TRUE(agent->wait_for("VokAgentDaemon - INFO - Retry in ", 30s));
    const auto retry_announced = Clock::now();
    const int delay = test::logged_seconds(agent->stderr_text(), "Retry in ");
    EXPECT_GE(delay, 50);
    EXPECT_LE(delay, 70);

    bed().go_dark(control.relay.port(), false);
    ASSERT_TRUE(control.server.wait_for_connections(2, std::chrono::seconds(delay) + 30s))
        << agent->stderr_text();
    const auto back = Clock::now() - retry_announced;
    report("control link dark: reconnected after the retry delay of " + std::to_string(delay) + " s in",
           back);
    EXPECT_GT(back, std::chrono::seconds(delay) - 2s);
    EXPECT_EQ(ask(control.server, test::kCheapRequest), test::kCheapAnswer);
    EXPECT_EQ(agent->count(kConnectionLost), 1u) << agent->stderr_text();
    stop(*agent);
}

// The relay's link goes dark while the shell floods the terminal and the relay reads all it gets: the
// session's sends stop making progress and it gives the relay up after its 30 s send limit; the agent answers
// meanwhile, "disconnect" ends the session at once, and a new session works once the link is back.
TEST_F(ImpairedNetworkInside, RelayLinkGoesDark) {
    ServerOverLink control;
    ServerOverLink relay;
    auto agent = start_agent(control);
    ASSERT_TRUE(control.server.wait_for_connections(1, 60s)) << agent->stderr_text();
    EXPECT_EQ(ask(control.server, test::terminal_connect(relay.url(""), "dark-room")), kConnected);
    ASSERT_TRUE(relay.server.wait_for_connections(1, 60s)) << agent->stderr_text();
    ASSERT_TRUE(type_and_see(relay.server, "yes flood-$((6*7))\n", "flood-42").took) << agent->stderr_text();
    // The relay reads everything until the link has been dark for a while, so only the dark link can stop
    // the session's sends (afterwards its end of the connection makes no difference to the device).
    std::promise<void> reading;
    auto drained = std::async(std::launch::async, [&] {
        std::size_t bytes = 0;
        relay.server.run(
            [&](WsFixtureSession& s) {
                const auto give_up = Clock::now() + 120s;
                while (Clock::now() < give_up) {
                    const auto frame = s.recv(5s);
                    if (!frame) {
                        break;
                    }
                    if (bytes == 0) {
                        reading.set_value();
                    }
                    bytes += frame->size();
                }
            },
            10s);
        return bytes;
    });
    ASSERT_EQ(reading.get_future().wait_for(30s), std::future_status::ready) << "the relay read nothing";

    const auto dark = Clock::now();
    bed().go_dark(relay.relay.port(), true);
    EXPECT_EQ(ask(control.server, test::kCheapRequest), test::kCheapAnswer);
    const std::string gave_up = "VokShellDaemon - WARNING - on_error: send made no progress for 30 s";
    ASSERT_TRUE(agent->wait_for(gave_up, 90s)) << agent->stderr_text().substr(0, 4000);
    report("relay link dark under a flood: the session gave the relay up after", Clock::now() - dark);
    EXPECT_TRUE(agent->wait_for("VokShellDaemon.VokShell - DEBUG - on_close", 10s));

    const auto start = Clock::now();
    EXPECT_EQ(ask(control.server, test::kTerminalDisconnect), kDisconnected);
    report("relay link dark: the idle session's disconnect answered in", Clock::now() - start);
    drained.wait();

    bed().go_dark(relay.relay.port(), false);
    EXPECT_EQ(ask(control.server, test::terminal_connect(relay.url(""), "room-after")), kConnected);
    ASSERT_TRUE(relay.server.wait_for_connections(2, 60s)) << agent->stderr_text();
    EXPECT_TRUE(type_and_see(relay.server, "echo back-$((6*7))\n", "back-42").took);
    EXPECT_EQ(ask(control.server, test::kTerminalDisconnect), kDisconnected);
    EXPECT_EQ(agent->count(kConnectionLost), 0u) << agent->stderr_text();
    stop(*agent);
}

}  // namespace
}  // namespace vok
