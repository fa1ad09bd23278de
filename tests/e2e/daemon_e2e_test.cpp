// The real agent binary against loopback registration and control servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <future>
#include <regex>

#include "agent_process.hpp"
#include "e2e_agent.hpp"
#include "http_fixture.hpp"
#include "notify_socket.hpp"
#include "platform/json.hpp"
#include "platform/text_file.hpp"
#include "platform/url.hpp"
#include "temp_dir.hpp"
#include "token_maker.hpp"
#include "vokglobals.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::FixtureResponse;
using test::HttpFixture;
using test::RecordedRequest;
using test::WsFixture;
using test::WsFixtureSession;

const std::string kTokenFile = "/usr/local/etc/vok/vokagent/org_token";

class DaemonTest : public testing::Test {
  protected:
    void SetUp() override { VOK_SKIP_UNLESS_AGENT_CAN_RUN(); }

    // Every token the agent handled must stay out of its log.
    void expect_no_tokens_in(AgentProcess& agent) {
        const std::string log = agent.stderr_text();
        for (const auto& token : tokens_) {
            EXPECT_EQ(log.find(token), std::string::npos) << "a token reached the log";
        }
    }

    std::string org_token(const std::string& server) {
        return remember(test::make_token(platform::Json{{"sub", {{"server", server}}}}));
    }
    std::string device_token(const std::string& ws_url) {
        return remember(
            test::make_token(platform::Json{{"sub", {{"websocket_server", ws_url}}}, {"dev", next_++}}));
    }
    std::string remember(std::string token) {
        tokens_.push_back(token);
        return token;
    }

    test::TempDir dir;
    std::vector<std::string> tokens_;
    int next_ = 0;
};

TEST_F(DaemonTest, AlreadyRegisteredConnectsAtOnceAndStopsOnSigterm) {
    WsFixture control([](WsFixtureSession& s) { s.hold(60s); });
    HttpFixture registration([](const RecordedRequest&) { return FixtureResponse{}; });
    dir.write("org_token", org_token(registration.base_url()));
    dir.write("device_token", device_token(control.url("/ws")));

    AgentProcess agent(dir.path());
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Already registered"));
    ASSERT_TRUE(control.wait_for_request(1, 20s));
    ASSERT_TRUE(agent.wait_for("VokWebsocket - DEBUG - recv"));

    const auto start = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(registration.requests().empty());
    EXPECT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Got signum=15"));
    EXPECT_TRUE(agent.wait_for("VokAgentDaemon - DEBUG - stop_main_loop"));
    const std::regex layout(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} - VokAgentDaemon - DEBUG - run_agent$)");
    const std::string log = agent.stderr_text();
    EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n')), layout)) << log.substr(0, 200);
    expect_no_tokens_in(agent);
}

TEST_F(DaemonTest, EnrolsStoresTheTokenAndAnswersOverTheControlChannel) {
    std::promise<std::optional<std::string>> answer;
    WsFixture control([&](WsFixtureSession& s) {
        s.send_text(R"({"type": "agent", "service": "status"})");
        answer.set_value(s.recv());
        s.hold(60s);
    });
    const std::string issued = device_token(control.url("/ws"));
    HttpFixture registration([&](const RecordedRequest&) {
        return FixtureResponse{.status = 500,
                               .body = platform::to_json_text(platform::Json{{"device_token", issued}})};
    });
    const std::string org = org_token(registration.base_url() + "/");  // a "/" at the end stays
    dir.write("org_token", "  " + org + " \n\nsecond line\n");

    AgentProcess agent(dir.path());
    const auto requests = registration.wait_for_requests(1);
    const RecordedRequest& r = requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "//register");
    EXPECT_EQ(r.header("User-Agent"), "vokagent/1.0.0");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + org);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(r.body, platform::to_json_text(platform::Json{{"host_name", host}}));

    auto got = answer.get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(),
              R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": "status"})");

    const std::string token_file = dir.path() + "/device_token";
    EXPECT_EQ(platform::read_first_line(token_file), issued);
    struct stat st {};
    ASSERT_EQ(stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), issued.size());
    EXPECT_TRUE(agent.wait_for("VokAgent - DEBUG - Server URL: " + registration.base_url() + "//register"));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    expect_no_tokens_in(agent);
}

TEST_F(DaemonTest, SameRegistrationFailureTwiceStopsRegistrationButNotTheProcess) {
    HttpFixture registration([](const RecordedRequest&) {
        return FixtureResponse{.body = R"({"error": "no such organisation"})"};
    });
    dir.write("org_token", org_token(registration.base_url()));

    AgentProcess agent(dir.path());
    ASSERT_TRUE(agent.wait_for("WARNING - Failed to get device_token. 'device_token'"));
    ASSERT_TRUE(agent.wait_for("INFO - Retry registration in "));
    const int delay = test::logged_seconds(agent.stderr_text(), "Retry registration in ");
    EXPECT_GE(delay, 3);
    EXPECT_LE(delay, 30);
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Stop registration", 60s));
    EXPECT_EQ(registration.requests().size(), 2u);
    // It tries again by itself after 10 to 20 minutes (or when the token file changes).
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Registration starts again in ", 10s));
    const int pause = test::logged_seconds(agent.stderr_text(), "Registration starts again in ");
    EXPECT_GE(pause, 600);
    EXPECT_LE(pause, 1200);
    EXPECT_TRUE(agent.wait_for(" seconds, or at once when " + kTokenFile + " changes"));
    EXPECT_FALSE(agent.wait_exit(1s));  // stays up, idle

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    EXPECT_EQ(registration.requests().size(), 2u);
    EXPECT_EQ(agent.stderr_text().find("no such organisation"), std::string::npos);  // the answer stays out
    expect_no_tokens_in(agent);
}

TEST_F(DaemonTest, WaitsForAnOrganisationTokenAndEnrolsOnceItAppears) {
    WsFixture control([](WsFixtureSession& s) { s.hold(60s); });
    const std::string issued = device_token(control.url("/ws"));
    HttpFixture registration([&](const RecordedRequest&) {
        return FixtureResponse{.body = platform::to_json_text(platform::Json{{"device_token", issued}})};
    });

    AgentProcess agent(dir.path());
    ASSERT_TRUE(agent.wait_for("VokAgent - ERROR - Please install token to " + kTokenFile));
    dir.write("org_token", org_token(registration.base_url()));
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Try token?", 30s));
    registration.wait_for_requests(1, 20s);
    ASSERT_TRUE(control.wait_for_request(1, 20s));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    EXPECT_TRUE(agent.wait_for("INFO - Got signum=2"));
    expect_no_tokens_in(agent);
}

TEST_F(DaemonTest, RefusedHandshakeRetriesAfterFiveToFifteenSecondsAndStopsPromptly) {
    WsFixture control;
    control.refuse_upgrade(403);
    dir.write("device_token", device_token(control.url("/ws")));

    AgentProcess agent(dir.path());
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Retry in "));
    EXPECT_TRUE(agent.wait_for("VokAgentDaemon - DEBUG - Connection closed with err: 403"));
    const int delay = test::logged_seconds(agent.stderr_text(), "Retry in ");
    EXPECT_GE(delay, 5);
    EXPECT_LE(delay, 15);

    const auto start = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    expect_no_tokens_in(agent);
}

TEST_F(DaemonTest, GracefulEndOfTheChannelReconnectsAtOnce) {
    WsFixture control([](WsFixtureSession& s) { s.close(); });
    dir.write("device_token", device_token(control.url("/ws")));

    AgentProcess agent(dir.path());
    ASSERT_TRUE(control.wait_for_request(3, 60s)) << agent.stderr_text();
    EXPECT_EQ(agent.count("Retry in"), 0u) << agent.stderr_text();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
}

// Where each of `wanted` first occurs in `texts`, in order; texts.size() for one that is missing.
std::vector<size_t> positions(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
    std::vector<size_t> at;
    for (const auto& w : wanted) {
        at.push_back(static_cast<size_t>(std::find(texts.begin(), texts.end(), w) - texts.begin()));
    }
    return at;
}

TEST_F(DaemonTest, TellsTheServiceManagerWhenItIsReadyHowItIsDoingAndThatItIsAlive) {
    WsFixture control([](WsFixtureSession& s) { s.hold(60s); });
    const std::string issued = device_token(control.url("/ws"));
    HttpFixture registration([&](const RecordedRequest&) {
        return FixtureResponse{.body = platform::to_json_text(platform::Json{{"device_token", issued}})};
    });
    dir.write("org_token", org_token(registration.base_url()));
    test::TempDir manager_dir;
    test::NotifySocket manager(manager_dir.path() + "/notify");

    // A watchdog interval of 400 ms, INFO and above in the log, and a journal stream that is not our stderr.
    AgentProcess agent(dir.path(), {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=400000",
                                    "VOK_LOG_LEVEL=info", "JOURNAL_STREAM=1:1"});
    const std::string connected =
        "STATUS=connected to " +
        platform::parse_url(control.url("/ws"), platform::UrlKind::kWebSocket).host_port;
    ASSERT_TRUE(manager.wait_for(connected, 30s)) << testing::PrintToString(manager.texts());
    ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 20s, 4));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    ASSERT_TRUE(manager.wait_for("STOPPING=1", 5s));

    const auto texts = manager.texts();
    const auto at = positions(texts, {"READY=1", "STATUS=enrolling", connected, "STOPPING=1"});
    EXPECT_EQ(at.front(), 0u) << "READY=1 comes first: " << testing::PrintToString(texts);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() < texts.size())
        << testing::PrintToString(texts);

    // Pinged every half interval: never more often than every 200 ms (a little slack for the socket).
    std::vector<test::NotifySocket::Clock::time_point> pings;
    for (const auto& m : manager.messages()) {
        if (m.text == "WATCHDOG=1") {
            pings.push_back(m.arrived);
        }
    }
    ASSERT_GE(pings.size(), 4u);
    const auto span = pings.back() - pings.front();
    EXPECT_LE(pings.size() - 1, static_cast<size_t>(span / 150ms) + 1)
        << "pinged more often than every 200 ms";

    const std::string log = agent.stderr_text();
    EXPECT_EQ(log.find(" - DEBUG - "), std::string::npos) << "VOK_LOG_LEVEL=info";
    EXPECT_NE(log.find("VokAgentDaemon - INFO - Got signum=15"), std::string::npos);
    EXPECT_NE(log.front(), '<') << "a journal stream that is not standard error gets no priorities";
    expect_no_tokens_in(agent);
}

TEST(CommandLine, VersionHelpAndAnythingElse) {
    initialize();
    const std::string binary = test::AgentProcess::binary();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output holds this ("" means: is empty)
        std::string err;  // standard error holds this ("" means: is empty)
    };
    const Case cases[] = {
        {{"--version"}, 0, "vokagent " + g->AGENT_VERSION + "\n", ""},
        {{"--help"}, 0, "VOK_LOG_LEVEL", ""},
        {{"--help"}, 0, "/usr/local/etc/vok/vokagent/org_token", ""},
        {{"--verbose"}, 2, "", "vokagent: unexpected argument '--verbose'"},
        {{"--version", "now"}, 2, "", "unexpected argument 'now'"},
        {{""}, 2, "", "unexpected argument ''"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::RunningProgram program(argv);
        const std::string name = testing::PrintToString(c.args);
        ASSERT_EQ(program.wait_exit(20s), c.status) << name;
        // The output is complete once the readers have seen the end of both pipes; the program has ended.
        if (!c.out.empty()) {
            EXPECT_TRUE(program.wait_for_stdout(c.out, 5s)) << name << ": " << program.stdout_text();
        }
        if (!c.err.empty()) {
            EXPECT_TRUE(program.wait_for(c.err, 5s)) << name << ": " << program.stderr_text();
        }
        if (c.out.empty()) {
            EXPECT_EQ(program.stdout_text(), "") << name;
        }
        if (c.err.empty()) {
            EXPECT_EQ(program.stderr_text(), "") << name;
        }
    }
}

}  // namespace
}  // namespace vok
