// One life of the real agent through every subsystem: enrolment, the control channel, the device report, a
// forwarded request, a terminal session, an installation, two broken messages, and the stop. It also runs
// under memcheck (CTest label "valgrind"): VOK_AGENT_LAUNCHER runs the agent under valgrind with one log file
// per process in VOK_AGENT_LAUNCHER_LOGS, forked jobs and sessions included, and every log must report no
// error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "agent_process.hpp"
#include "e2e_agent.hpp"
#include "http_fixture.hpp"
#include "read_file.hpp"
#include "temp_dir.hpp"
#include "token_maker.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::FixtureResponse;
using test::HttpFixture;
using test::RecordedRequest;
using test::WsFixture;
using test::WsFixtureSession;

TEST(AgentScenario, EnrolConnectReportForwardTerminalInstallStop) {
    VOK_SKIP_UNLESS_AGENT_CAN_RUN();
    const char* logs_env = std::getenv("VOK_AGENT_LAUNCHER_LOGS");
    const std::string logs = logs_env != nullptr ? logs_env : "";
    if (!logs.empty()) {
        fs::remove_all(logs);
        fs::create_directories(logs);
    }
    // Under a launcher such as valgrind the agent runs many times slower.
    const int slow = AgentProcess::launched() ? 10 : 1;

    test::TempDir dir;
    test::TempDir bin;
    auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = bin.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    };
    script("sudo", "exec \"$@\"\n");
    script("apt", "exit 0\n");
    script("dpkg", "exit 1\n");

    HttpFixture service([](const RecordedRequest& r) {
        return FixtureResponse{.body = platform::to_json_text(platform::Json{{"path", r.target}})};
    });
    std::promise<void> shell_answered;
    WsFixture relay([&](WsFixtureSession& s) {
        s.send_text(R"({"type": "pty", "output": "echo scenario-$((6*7))\n"})");
        bool seen = false;
        while (auto frame = s.recv(60s * slow)) {
            if (!seen && frame->find("scenario-42") != std::string::npos) {
                seen = true;
                shell_answered.set_value();
            }
        }
    });

    std::vector<std::optional<std::string>> answers;
    std::promise<void> done;
    std::atomic<int> connections{0};
    WsFixture control([&](WsFixtureSession& s) {
        if (++connections == 2) {
            // Then a frame RFC 6455 forbids: the connection fails and the agent waits before it retries.
            s.send_raw(std::string("\x83\x00", 2));
            s.recv(60s * slow);
            done.set_value();
            return;
        }
        auto ask = [&](const std::string& request) {
            s.send_text(request);
            answers.push_back(s.recv(120s * slow));
        };
        ask(R"({"type": "agent", "service": "devinfo"})");
        ask(platform::to_json_text(platform::Json{{"type", "proxy"},
                                                  {"target", "port"},
                                                  {"base_url", service.base_url()},
                                                  {"url", "/hello"},
                                                  {"method", "GET"}}));
        ask(test::terminal_connect(relay.url(""), "scenario"));
        if (shell_answered.get_future().wait_for(120s * slow) == std::future_status::ready) {
            ask(test::kTerminalDisconnect);
        }
        ask(R"({"type": "agent", "service": "install", "name": "tool", "version": "1", "software_type": "apt"})");
        // A payload too deeply nested to be a request: the agent closes and comes back at once.
        s.send_text(std::string(100'000, '[') + std::string(100'000, ']'));
        s.recv(60s * slow);
    });
    const std::string issued = test::device_token_for(control.url("/ws"));
    HttpFixture registration([&](const RecordedRequest&) {
        return FixtureResponse{.body = platform::to_json_text(platform::Json{{"device_token", issued}})};
    });
    dir.write("org_token", test::make_token(platform::Json{{"sub", {{"server", registration.base_url()}}}}));

    AgentProcess agent(dir.path(), {"PATH=" + bin.path() + ":" + std::getenv("PATH")});
    ASSERT_EQ(done.get_future().wait_for(600s), std::future_status::ready) << agent.stderr_text();
    ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - Retry in ", 60s * slow));
    ASSERT_TRUE(agent.wait_for("VokAgentApi - DEBUG - Successfully installed tool", 60s * slow));

    ASSERT_EQ(answers.size(), 5u);
    EXPECT_TRUE(answers[0] && answers[0]->starts_with(R"({"ok": true, "message": "", "info": {)"))
        << *answers[0];
    EXPECT_EQ(answers[1],
              R"({"ok": true, "response": [{"path": "/hello"}, 200], "type": "proxy", "service": null})");
    EXPECT_EQ(answers[2], R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})");
    EXPECT_EQ(answers[3],
              R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})");
    EXPECT_EQ(answers[4],
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(60s * slow), 0);

    if (logs.empty()) {
        return;
    }
    // One log per process that valgrind followed: the agent, the session, the installation job, and the
    // children forked for commands until they exec (those logs end without a summary).
    const std::regex summary(R"(ERROR SUMMARY: (\d+) errors)");
    int summaries = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string text = test::read_file(entry.path().string());
        std::smatch m;
        if (std::regex_search(text, m, summary)) {
            ++summaries;
            EXPECT_EQ(m[1], "0") << entry.path() << ":\n" << text;
        }
        EXPECT_EQ(text.find("definitely lost: "), text.find("definitely lost: 0 bytes")) << entry.path();
    }
    EXPECT_GE(summaries, 3) << "expected the agent, its session and its installation job under valgrind";
}

}  // namespace
}  // namespace vok
