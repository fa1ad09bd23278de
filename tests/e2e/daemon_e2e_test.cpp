// The real agent binary against loopback registration and control servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_process.hpp"
#include "e2e_agent.hpp"
#include "http_fixture.hpp"
#include "platform/json.hpp"
#include "platform/text_file.hpp"
#include "temp_dir.hpp"
#include "token_maker.hpp"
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
    void SetUp() override {
        if (!AgentProcess::can_run()) {
            GTEST_SKIP() << "needs root and unshare for a private mount namespace";
        }
    }

    // Every token the agent handled must stay out of its log.
    void expect_no_tokens_in(AgentProcess& agent) {
        const std::string log = agent.stderr_text();
        for (const auto& token : tokens_) {
            EXPECT_EQ(log.find(token), std::string::npos) << "a token reached the log";
        }
    }

    std::string org_token(const std::string& server) {
        return remember(test::make_token(Json{{"sub", {{"server", server}}}}));
    }
    std::string device_token(const std::string& ws_url) {
        return remember(test::make_token(Json{{"sub", {{"websocket_server", ws_url}}}, {"dev", next_++}}));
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
    const std::regex layout(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} - VokAgentDaemon - DEBUG - run_agent$)");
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
        return FixtureResponse{.status = 500, .body = to_json_text(Json{{"device_token", issued}})};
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
    EXPECT_EQ(r.body, to_json_text(Json{{"host_name", host}}));

    auto got = answer.get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": "status"})");

    const std::string token_file = dir.path() + "/device_token";
    EXPECT_EQ(read_first_line(token_file), issued);
    struct stat st{};
    ASSERT_EQ(stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), issued.size());
    EXPECT_TRUE(agent.wait_for("VokAgent - DEBUG - Server URL: " + registration.base_url() + "//register"));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
    expect_no_tokens_in(agent);
}

TEST_F(DaemonTest, SameRegistrationFailureTwiceStopsRegistrationButNotTheProcess) {
    HttpFixture registration(
        [](const RecordedRequest&) { return FixtureResponse{.body = R"({"error": "no such organisation"})"}; });
    dir.write("org_token", org_token(registration.base_url()));

    AgentProcess agent(dir.path());
    ASSERT_TRUE(agent.wait_for("WARNING - Failed to get device_token. 'device_token'"));
    ASSERT_TRUE(agent.wait_for("INFO - Retry registration in "));
    const int delay = test::logged_seconds(agent.stderr_text(), "Retry registration in ");
    EXPECT_GE(delay, 3);
    EXPECT_LE(delay, 30);
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Stop registration", 60s));
    EXPECT_EQ(registration.requests().size(), 2u);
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
    HttpFixture registration(
        [&](const RecordedRequest&) { return FixtureResponse{.body = to_json_text(Json{{"device_token", issued}})}; });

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

}  // namespace
}  // namespace vok
