// The real agent against servers, relays and local services that misbehave: oversized or malformed messages,
// frames RFC 6455 forbids, handshakes that never finish, a relay that stops reading, a huge answer. In every
// case the agent stays up, answers or reconnects by its retry rules, and says in its log what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "e2e_agent.hpp"
#include "http_fixture.hpp"
#include "proc_stats.hpp"
#include "temp_dir.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

// The agent under test is built like this test: with a sanitizer, its allocator never gives memory back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

using namespace std::chrono_literals;
using test::AgentProcess;
using test::WsFixture;
using test::WsFixtureSession;
using Clock = std::chrono::steady_clock;

// The value of `promise` once it is set; fails the test (by throwing) when it is not set within `limit`.
template <typename T>
T await(std::promise<T>& promise, std::chrono::seconds limit) {
    auto future = promise.get_future();
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("not ready within " + std::to_string(limit.count()) + " s");
    }
    return future.get();
}

// How a case leaves the control connection.
enum class Outcome {
    kAnswered,         // the request is answered and the connection stays open
    kClosedAtOnce,     // the agent closes the connection and reconnects without delay
    kFailedRetryLater  // the connection fails: "Retry in 50..70 seconds"
};

// Where the server stops: never, in the TLS handshake, or before answering the upgrade.
enum class Stall { kNone, kTlsHandshake, kUpgrade };

struct ControlCase {
    const char* name;
    Stall stall;
    std::function<void(WsFixtureSession&)> send;  // the server's first move on the first connection
    Outcome outcome;
    std::string answer;                       // kAnswered: the response text
    std::string log;                          // a piece of the agent's log the case must produce
    std::optional<std::uint16_t> close_code;  // the code of the agent's Close, when it sends one
};

// gtest names a case by this instead of dumping its bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

// Text JSON whose string holds bytes that are not UTF-8.
const std::string kBadUtf8 =
    "{\"type\": \"agent\", \"service\": \"st\xff\xfe"
    "atus\"}";

std::string print_case(const testing::TestParamInfo<ControlCase>& info) {
    return info.param.name;
}

class HostileControlServer : public testing::TestWithParam<ControlCase> {
  protected:
    void SetUp() override { VOK_SKIP_UNLESS_AGENT_CAN_RUN(); }
    test::TempDir dir;
};

TEST_P(HostileControlServer, AgentStaysUpAndAnswersOrReconnectsByItsRules) {
    const ControlCase& c = GetParam();
    std::promise<std::optional<std::string>> reply;
    std::promise<std::optional<std::uint16_t>> close_code;
    std::atomic<int> connections{0};
    WsFixture control(
        [&](WsFixtureSession& s) {
            if (++connections > 1) {
                s.hold(120s);
                return;
            }
            c.send(s);
            const std::optional<std::string> got = s.recv(60s);
            reply.set_value(got);
            close_code.set_value(s.peer_close_code());
            if (got) {
                s.close();  // a graceful end: the agent must come back at once
            }
        },
        c.stall == Stall::kTlsHandshake ? test::WsTransport::kTls : test::WsTransport::kPlain);
    if (c.stall == Stall::kTlsHandshake) {
        control.never_answer_tls_handshake();
    } else if (c.stall == Stall::kUpgrade) {
        control.never_answer_upgrade();
    }
    dir.write("device_token", test::device_token_for(control.url("/ws")));
    const std::string where = "127.0.0.1:" + std::to_string(control.port());

    AgentProcess agent(dir.path());
    if (c.stall != Stall::kNone) {
        // The open limit holds whatever the server does: the attempt ends after 10 s, not sooner, not never.
        const std::string line =
            "VokAgent - ERROR - Connection closed: " + c.log + where + " timed out after 10 s";
        ASSERT_TRUE(agent.wait_for(line, 40s)) << agent.stderr_text();
        EXPECT_EQ(control.connection_count(), 1u);
        const std::string log = agent.stderr_text();
        const long long began = test::logged_time(log, "VokWebsocket - DEBUG - connect");
        ASSERT_GE(began, 0);
        EXPECT_GE(test::logged_time(log, line) - began, 9);  // stamps are whole seconds
    } else {
        auto got = reply.get_future();
        ASSERT_EQ(got.wait_for(120s), std::future_status::ready) << agent.stderr_text().substr(0, 4000);
        const std::optional<std::string> answer = got.get();
        if (c.outcome == Outcome::kAnswered) {
            EXPECT_EQ(answer, c.answer);
        } else {
            EXPECT_FALSE(answer.has_value());
            if (c.close_code) {
                EXPECT_EQ(await(close_code, 10s), c.close_code);
            }
        }
        ASSERT_TRUE(agent.wait_for(c.log, 30s)) << agent.stderr_text().substr(0, 4000);
    }

    if (c.outcome == Outcome::kFailedRetryLater) {
        ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Retry in ", 30s));
        EXPECT_TRUE(agent.wait_for("VokAgentDaemon - DEBUG - Connection closed with err: 9999"));
        const int delay = test::logged_seconds(agent.stderr_text(), "Retry in ");
        EXPECT_GE(delay, 50);
        EXPECT_LE(delay, 70);
    } else {
        ASSERT_TRUE(control.wait_for_request(2, 30s)) << "no reconnection";
        EXPECT_EQ(agent.count("Retry in"), 0u);
    }
    EXPECT_FALSE(agent.wait_exit(0ms)) << "the agent ended";

    const auto stop = Clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    EXPECT_LT(Clock::now() - stop, 5s);
}

// A request over Beast's default limit of 16 MiB is still one an operator expects to work; one over the
// agent's own limit of 64 MiB is refused with close code 1009 and a line that names the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileControlServer,
    testing::Values(
        ControlCase{"TwentyMibRequest", Stall::kNone,
                    [](WsFixtureSession& s) { s.send_text(test::request_of_size(20 << 20)); },
                    Outcome::kAnswered, test::kCheapAnswer, "VokAgent - DEBUG - RETURNING "},
        ControlCase{"RequestOverTheLimit", Stall::kNone,
                    [](WsFixtureSession& s) { s.send_text(test::request_of_size((64 << 20) + 1)); },
                    Outcome::kFailedRetryLater, "",
                    "ERROR - Connection closed: receive failed: a message larger than 64 MiB was refused"},
        ControlCase{"MillionDeepNesting", Stall::kNone,
                    [](WsFixtureSession& s) {
                        s.send_text(std::string(1'000'000, '[') + std::string(1'000'000, ']'));
                    },
                    Outcome::kClosedAtOnce, "",
                    "VokWebsocket - DEBUG - Exception during loop JSON nesting deeper than 512 levels", 1000},
        // RFC 6455: a text message must be UTF-8, or the connection fails with 1007.
        ControlCase{
            "InvalidUtf8InTextMessage", Stall::kNone, [](WsFixtureSession& s) { s.send_text(kBadUtf8); },
            Outcome::kFailedRetryLater, "",
            "ERROR - Connection closed: receive failed: The WebSocket frame payload was not valid utf8",
            1007},
        // In a binary message the bytes reach the agent, and JSON with bad UTF-8 is not a request.
        ControlCase{"InvalidUtf8InBinaryMessage", Stall::kNone,
                    [](WsFixtureSession& s) { s.send_binary(kBadUtf8); }, Outcome::kClosedAtOnce, "",
                    "Invalid UTF-8 byte", 1000},
        ControlCase{
            "ReservedOpcode", Stall::kNone,
            [](WsFixtureSession& s) { s.send_raw(std::string("\x83\x00", 2)); }, Outcome::kFailedRetryLater,
            "", "ERROR - Connection closed: receive failed: The WebSocket frame contained an illegal opcode",
            1002},
        ControlCase{"UpgradeNeverAnswered", Stall::kUpgrade, nullptr, Outcome::kFailedRetryLater, "",
                    "WebSocket upgrade at "},
        ControlCase{"TlsHandshakeStalls", Stall::kTlsHandshake, nullptr, Outcome::kFailedRetryLater, "",
                    "TLS handshake with "}),
    print_case);

class HostilePeers : public testing::Test {
  protected:
    void SetUp() override { VOK_SKIP_UNLESS_AGENT_CAN_RUN(); }
    test::TempDir dir;
};

// The agent's WARNING and ERROR lines, each cut short: what a failure message needs of a huge log.
std::string warnings_and_errors(const std::string& log) {
    std::string out;
    for (size_t pos = 0; pos < log.size();) {
        const size_t end = std::min(log.find('\n', pos), log.size());
        const std::string_view line(log.data() + pos, end - pos);
        if (line.find(" - ERROR - ") != std::string_view::npos ||
            line.find(" - WARNING - ") != std::string_view::npos) {
            out.append(line.substr(0, 300)).append("\n");
        }
        pos = end + 1;
    }
    return out;
}

// Processes anywhere on the machine whose command line holds `marker`.
size_t processes_running(const std::string& marker) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        n += cmdline.find(marker) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The shell floods its terminal while the relay reads nothing, so the session's sender blocks on a full
// socket. "disconnect" must still end the session, its shell and its job within the session's stop bound.
TEST_F(HostilePeers, TerminalSessionStopsWhenTheRelayNeverReads) {
    // The marker is built by the shell, so only the flooding command's own command line holds it.
    const std::string flood = "yes flood-$((6*7))-marker";
    const std::string marker = "flood-42-marker";
    WsFixture relay([&](WsFixtureSession& s) {
        s.send_text(platform::to_json_text(platform::Json{{"type", "pty"}, {"output", flood + "\n"}}));
        s.hold(120s);
    });
    std::promise<void> go_disconnect;
    std::promise<std::pair<std::optional<std::string>, Clock::duration>> disconnected;
    std::promise<std::optional<std::string>> connected;
    WsFixture control([&](WsFixtureSession& s) {
        s.send_text(test::terminal_connect(relay.url(""), "room-1"));
        connected.set_value(s.recv(30s));
        if (go_disconnect.get_future().wait_for(120s) != std::future_status::ready) {
            return;
        }
        const auto sent = Clock::now();
        s.send_text(test::kTerminalDisconnect);
        auto answer = s.recv(60s);
        disconnected.set_value({answer, Clock::now() - sent});
        s.hold(120s);
    });
    dir.write("device_token", test::device_token_for(control.url("/ws")));

    AgentProcess agent(dir.path());
    EXPECT_EQ(await(connected, 60s),
              R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})");
    ASSERT_TRUE(relay.wait_for_request(1, 30s));
    // Wait until the relay's window is shut: the session then has output it cannot hand to the socket.
    const auto deadline = Clock::now() + 60s;
    while (test::tcp_backlog(relay.port()).client_unsent < 64 * 1024 && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const test::TcpBacklog backlog = test::tcp_backlog(relay.port());
    ASSERT_GE(backlog.client_unsent, 64u * 1024) << "the relay's window never filled";
    EXPECT_GT(backlog.server_unread, 0u);
    ASSERT_EQ(processes_running(marker), 1u);

    go_disconnect.set_value();
    auto [answer, took] = await(disconnected, 90s);
    EXPECT_EQ(answer, R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})");
    // About 1 s until the session sees its flag, at most 2 s for the closing handshake it cannot finish.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(agent.wait_for("VokShellDaemon.VokShell - DEBUG - on_close"));
    const auto gone_by = Clock::now() + 20s;
    while (processes_running(marker) != 0 && Clock::now() < gone_by) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(processes_running(marker), 0u) << "the shell's job outlived its session";
    EXPECT_TRUE(test::proc_stats(agent.pid()).children.empty());

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
}

// 60 MB from a local service, below the 64 MiB limit of a forwarded answer, goes back whole; afterwards
// the agent's memory is back near where it was, whether the body was one big value or a great many small
// ones. An answer past the limit fails the request, and the channel goes on.
TEST_F(HostilePeers, LargeForwardedAnswersAreReturnedAndTheirMemoryGivenBack) {
    constexpr std::size_t kBody = 60'000'000;
    const std::string one_string = "\"" + std::string(kBody - 2, 'y') + "\"";
    std::string many_strings = "[";
    const std::string item = "\"" + std::string(998, 'z') + "\"";
    while (many_strings.size() + item.size() + 2 < kBody) {
        many_strings += item + ",";
    }
    many_strings.back() = ']';
    const std::vector<std::string> bodies = {one_string, many_strings, std::string((64 << 20) + 1, 'x')};

    test::HttpFixture service([&](const test::RecordedRequest& r) {
        return test::FixtureResponse{.body = bodies.at(r.target == "/one"    ? 0
                                                       : r.target == "/many" ? 1
                                                                             : 2),
                                     .close_delimited = r.target == "/beyond"};
    });
    auto forward = [&](const std::string& path) {
        return platform::to_json_text(platform::Json{{"type", "proxy"},
                                                     {"target", "port"},
                                                     {"base_url", service.base_url()},
                                                     {"url", path},
                                                     {"method", "GET"}});
    };
    // Each step: the server sends a request, hands the answer to the test and waits for its go-ahead.
    struct Step {
        std::string request;
        std::promise<std::optional<std::string>> answer;
        std::promise<void> go_on;
    };
    std::vector<Step> steps(7);
    steps[0].request = test::kCheapRequest;  // so that "before" counts what every connection needs
    steps[1].request = forward("/one");
    steps[2].request = test::kCheapRequest;
    steps[3].request = forward("/many");
    steps[4].request = test::kCheapRequest;
    steps[5].request = forward("/beyond");
    steps[6].request = test::kCheapRequest;
    WsFixture control([&](WsFixtureSession& s) {
        for (auto& step : steps) {
            s.send_text(step.request);
            step.answer.set_value(s.recv(240s));
            if (step.go_on.get_future().wait_for(240s) != std::future_status::ready) {
                return;
            }
        }
        s.hold(120s);
    });
    dir.write("device_token", test::device_token_for(control.url("/ws")));

    AgentProcess agent(dir.path());
    // The agent waits for the next request (its n-th "recv") once it has answered step n.
    auto rss_when_waiting = [&](std::size_t step) {
        EXPECT_TRUE(agent.wait_for("VokWebsocket - DEBUG - recv", 60s, step + 2));
        return test::vm_rss_kib(agent.pid());
    };
    EXPECT_EQ(await(steps[0].answer, 60s), test::kCheapAnswer);
    const std::size_t before = rss_when_waiting(0);
    steps[0].go_on.set_value();
    for (std::size_t big : {1u, 3u}) {
        const std::optional<std::string> answer = await(steps[big].answer, 300s);
        ASSERT_TRUE(answer.has_value()) << warnings_and_errors(agent.stderr_text());
        const std::string& body = bodies[big == 1 ? 0 : 1];
        const std::string head = R"({"ok": true, "response": [)";
        const std::string tail = R"(, 200], "type": "proxy", "service": null})";
        EXPECT_EQ(answer->size(),
                  head.size() + body.size() + tail.size() +
                      (big == 1 ? 0 : (body.size() - 1) / 1001 - 1));  // ", " between the items
        EXPECT_TRUE(answer->starts_with(head) && answer->ends_with(tail));
        steps[big].go_on.set_value();
        EXPECT_EQ(await(steps[big + 1].answer, 60s), test::kCheapAnswer);  // the channel goes on
        const std::size_t after = rss_when_waiting(big + 1);
        std::cout << "VmRSS before " << before << " KiB, after the answer to "
                  << (big == 1 ? "one 60 MB string" : "60 MB of 1 KB strings") << ": " << after << " KiB\n";
        if (!kSanitizedBuild) {  // a sanitizer's allocator keeps freed memory in quarantine on purpose
            EXPECT_LT(after, before + 4 * 1024) << "the 60 MB answer stayed in the agent's memory";
        }
        steps[big + 1].go_on.set_value();
    }
    const std::optional<std::string> refused = await(steps[5].answer, 300s);
    ASSERT_TRUE(refused.has_value());
    const std::string refusal_tail =
        R"x(: the answer's body is larger than 64 MiB (the limit)", "type": "proxy", "service": null})x";
    EXPECT_TRUE(refused->starts_with(R"({"ok": false, "message": "read response from 127.0.0.1:)"))
        << *refused;
    EXPECT_TRUE(refused->ends_with(refusal_tail)) << *refused;
    steps[5].go_on.set_value();
    EXPECT_EQ(await(steps[6].answer, 60s), test::kCheapAnswer);
    std::ifstream status("/proc/" + std::to_string(agent.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            std::cout << "peak resident memory of the agent: " << line.substr(6)
                      << ", before the large answers " << before << " kB\n";
        }
    }
    steps[6].go_on.set_value();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
}

}  // namespace
}  // namespace vok
