// The "job" request: what the agent tells of the latest job in its slot while it runs and after it ended,
// with real installation jobs (fake sudo, dpkg and apt first on PATH) and a real terminal session process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "agent_env.hpp"
#include "fd_capture.hpp"
#include "vokagent.hpp"
#include "wait_until.hpp"

namespace vok {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

constexpr auto kDeadline = std::chrono::seconds(60);  // generous: the machine is shared and busy

using test::wait_until;

// The device report's time form: local time with microseconds when there are any, and the UTC offset.
bool is_report_time(const platform::Json& value) {
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)");
    return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

class JobStateTest : public testing::Test {
  protected:
    void SetUp() override {
        script("sudo", "exec \"$@\"\n");
        script("dpkg", "exit 1\n");  // nothing is installed
        // "apt update" prints a mirror address with its password, then waits while <bin>/hold exists and
        // prints <bin>/update.out when there is one, all on standard error; "apt install" fails when
        // <bin>/install.exit says so.
        script("apt", R"(case "$1" in
update) echo 'Get:1 https://mirror-user:s3cret@mirror.example/debian bookworm InRelease' >&2
  while [ -f @BIN@/hold ]; do sleep 0.02; done
  if [ -f @BIN@/update.out ]; then cat @BIN@/update.out >&2; fi ;;
install) for name; do :; done
  echo "Setting up $name ..."; echo "E: Unable to locate package $name" >&2
  exit $(cat @BIN@/install.exit 2>/dev/null || echo 0) ;;
esac
)");
        const char* path = std::getenv("PATH");
        saved_path = path != nullptr ? path : "";
        setenv("PATH", (bin.path() + ":" + saved_path).c_str(), 1);
        stderr_capture.emplace(2);  // the job's output also goes where the agent's goes
    }

    void TearDown() override {
        std::filesystem::remove(bin.path() + "/hold");
        {
            std::lock_guard guard(agent.job_lock);
            if (agent.terminal_app) {
                agent.terminal_app->stop.set();
            }
            if (agent.background_process && !agent.background_process->join_for(kDeadline)) {
                agent.background_process->kill(SIGKILL);
                agent.background_process->join();
            }
        }
        stderr_capture.reset();
        setenv("PATH", saved_path.c_str(), 1);
    }

    // A shell script in <bin>, with @BIN@ standing for <bin>.
    void script(const std::string& name, std::string body) {
        for (std::size_t at; (at = body.find("@BIN@")) != std::string::npos;) {
            body.replace(at, 5, bin.path());
        }
        const std::string path = bin.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(bin.path() + "/" + name) << text;
    }

    platform::Json ask(const platform::Json& request) {
        return platform::parse_json(platform::to_json_text(agent.request_handler(request)));
    }
    platform::Json job() { return ask({{"type", "agent"}, {"service", "job"}}); }
    platform::Json install(const std::string& name) {
        return ask({{"type", "agent"},
                    {"service", "install"},
                    {"name", name},
                    {"version", ""},
                    {"software_type", "apt"}});
    }
    // The job's answer once it has ended.
    platform::Json ended_job() {
        platform::Json answer;
        EXPECT_TRUE(wait_until([&] {
            answer = job();
            return answer["job"]["state"] != "running";
        })) << "the job did not end";
        return answer["job"];
    }

    test::AgentEnv env;
    VokAgent agent{&env.daemon_logger};
    test::TempDir bin;
    std::string saved_path;
    std::optional<test::FdCapture> stderr_capture;
};

TEST_F(JobStateTest, BeforeAnyJobTheAnswerSaysSo) {
    EXPECT_EQ(platform::to_json_text(agent.request_handler({{"type", "agent"}, {"service", "job"}})),
              R"({"ok": true, "message": "no job has been started since the agent started", "job": null, )"
              R"("type": "agent", "service": "job"})");
    // An installation that starts no job leaves it so.
    EXPECT_EQ(install("-x")["ok"], false);
    EXPECT_EQ(job()["job"], nullptr);
}

TEST_F(JobStateTest, AnInstallationRunsThenSucceedsWithItsOutputMasked) {
    write("hold", "");
    ASSERT_EQ(install("htop")["message"], "Installing...");
    const platform::Json running = job();
    EXPECT_EQ(running["ok"], true);
    EXPECT_EQ(running["message"], "");
    EXPECT_EQ(running["type"], "agent");
    EXPECT_EQ(running["service"], "job");
    const platform::Json& r = running["job"];
    EXPECT_EQ(r["kind"], "install");
    EXPECT_EQ(r["name"], "htop");
    EXPECT_EQ(r["state"], "running");
    EXPECT_EQ(r["exit_status"], nullptr);
    EXPECT_TRUE(is_report_time(r["started"])) << r["started"];
    EXPECT_EQ(r["ended"], nullptr);
    // What apt printed so far is there already, its password masked.
    ASSERT_TRUE(wait_until([&] {
        return job()["job"]["output"].get<std::string>().find("mirror.example") != std::string::npos;
    }));
    EXPECT_THAT(job()["job"]["output"].get<std::string>(),
                HasSubstr("Get:1 https://***@mirror.example/debian bookworm InRelease"));
    // A running installation holds the slot: the refusal is for the installation, not a terminal.
    EXPECT_EQ(install("nano")["message"], "Please disconnect the remote terminal and try again");
    EXPECT_EQ(job()["job"]["name"], "htop");

    std::filesystem::remove(bin.path() + "/hold");
    const platform::Json done = ended_job();
    EXPECT_EQ(done["state"], "succeeded");
    EXPECT_EQ(done["exit_status"], 0);
    EXPECT_EQ(done["started"], r["started"]);
    EXPECT_TRUE(is_report_time(done["ended"])) << done["ended"];
    const std::string output = done["output"];
    EXPECT_THAT(output, Not(HasSubstr("s3cret")));
    EXPECT_THAT(output,
                HasSubstr("VokAgentDaemon.VokAgent.VokAgentApi - DEBUG - Successfully installed htop\n"));
    // It went where the agent's output goes as well, unmasked there as before.
    EXPECT_THAT(stderr_capture->text(), HasSubstr("https://mirror-user:s3cret@mirror.example/debian"));
}

TEST_F(JobStateTest, FailuresShowTheirExitStatusAndTheLastOfTheOutput) {
    write("install.exit", "100");
    ASSERT_EQ(install("nosuchpackage")["message"], "Installing...");
    platform::Json failed = ended_job();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["exit_status"], 1);
    EXPECT_TRUE(is_report_time(failed["ended"]));
    EXPECT_THAT(failed["output"].get<std::string>(),
                EndsWith("VokAgentDaemon.VokAgent.VokAgentApi - ERROR - E: Unable to locate package "
                         "nosuchpackage\n\n"));

    // Long output: the last 4 KiB, cut at the start of a character.
    std::string lines;
    for (int i = 0; i < 400; ++i) {
        lines += "Hit:" + std::to_string(i) + " https://user:line-secret@mirror.example/debian ü\n";
    }
    write("update.out", lines + "the last line\n");
    ASSERT_EQ(install("nosuchpackage")["message"], "Installing...");
    failed = ended_job();
    const std::string output = failed["output"];
    EXPECT_LE(output.size(), kJobOutputLimit);
    EXPECT_GT(output.size(), kJobOutputLimit - 100);
    EXPECT_NE(static_cast<unsigned char>(output.at(0)) & 0xC0, 0x80);
    EXPECT_THAT(output, HasSubstr("the last line\n"));
    EXPECT_THAT(output, Not(HasSubstr("secret")));
    EXPECT_THAT(output, Not(HasSubstr("Get:1")));  // the start is gone
}

TEST_F(JobStateTest, ATerminalSessionHoldsTheSlotUntilItIsDisconnected) {
    const platform::Json terminal = {{"type", "agent"}, {"service", "terminal"}};
    platform::Json connect = terminal;
    connect["action"] = "connect";
    connect["websocket_ip"] = "ws://127.0.0.1:9";  // nobody there: the session idles until stopped
    connect["room_id"] = "room";
    ASSERT_EQ(ask(connect)["message"], "connected");
    const platform::Json running = job()["job"];
    EXPECT_EQ(running["kind"], "terminal");
    EXPECT_EQ(running["name"], nullptr);
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["output"], nullptr);
    EXPECT_EQ(install("htop")["message"], "Please disconnect the remote terminal and try again");

    platform::Json disconnect = terminal;
    disconnect["action"] = "disconnect";
    ASSERT_EQ(ask(disconnect)["message"], "disconnected");
    const platform::Json ended = job()["job"];  // kept after the slot let go of it
    EXPECT_EQ(ended["kind"], "terminal");
    EXPECT_EQ(ended["state"], "succeeded");
    EXPECT_EQ(ended["exit_status"], 0);
    EXPECT_TRUE(is_report_time(ended["ended"]));
}

}  // namespace
}  // namespace vok
