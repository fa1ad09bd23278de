// scripts/sandboxed-agent, which every run of the real agent here goes through (tests, benchmarks, the
// demo): the command keeps the script's process id and sees its own agent directory and host names, and
// nothing of it reaches the machine's /usr/local/etc or /etc/hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "read_file.hpp"
#include "running_program.hpp"
#include "temp_dir.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::RunningProgram;
using testing::HasSubstr;

// What the machine's own files look like: every path under /usr/local/etc and the hosts file.
std::string host_view() {
    std::string view = test::read_file("/etc/hosts");
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/local/etc", ec)) {
        view += "\n" + entry.path().string();
    }
    return view;
}

class SandboxedAgentScript : public testing::Test {
  protected:
    void SetUp() override { VOK_SKIP_UNLESS_AGENT_CAN_RUN(); }

    // Runs the script with `args` and waits for its end; the exit status, or -1 when it did not end.
    int run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {AgentProcess::sandbox_script()};
        argv.insert(argv.end(), args.begin(), args.end());
        program_ = std::make_unique<RunningProgram>(argv);
        return program_->wait_exit(60s).value_or(-1);
    }

    std::unique_ptr<RunningProgram> program_;
};

TEST_F(SandboxedAgentScript, CommandKeepsTheProcessAndSeesOnlyItsOwnDirectoryAndHosts) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() + "/a b");
    const std::string token = dir.write("a b/org token", "the-org-token\n");
    const std::string before = host_view();

    const std::string script =
        "cd /usr/local/etc/vok/vokagent; ls -A /usr/local/etc/vok/vokagent; stat -c '%a %n' . org_token; "
        "cat org_token; getent hosts vok-one.invalid vok-two.invalid; echo \"pid $$ $VOK_SANDBOXED\"; "
        "echo END";
    ASSERT_EQ(run({"--org-token", token, "--loopback", "vok-one.invalid", "--loopback", "vok-two.invalid",
                   "--", "/bin/sh", "-c", script}),
              0)
        << program_->stderr_text();
    ASSERT_TRUE(program_->wait_for_stdout("END", 10s));
    const std::string out = program_->stdout_text();
    EXPECT_THAT(out, testing::StartsWith("org_token\n700 .\n600 org_token\nthe-org-token\n"));
    EXPECT_THAT(out, testing::ContainsRegex("127.0.0.1 +vok-one.invalid\n127.0.0.1 +vok-two.invalid\n"));
    EXPECT_THAT(out, HasSubstr("pid " + std::to_string(program_->pid()) + " 1\n"));

    // Whether or not / propagates mounts on this machine, none of the script's may stay behind.
    EXPECT_EQ(host_view(), before);
}

TEST_F(SandboxedAgentScript, WrongArgumentsRunNothing) {
    test::TempDir dir;
    const std::string marker = dir.path() + "/ran";
    const std::vector<std::string> command = {"/bin/sh", "-c", "touch \"$0\"", marker};
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--org-token", dir.path() + "/missing", "--"},
        {"--state-dir", dir.write("file", "x"), "--"},
        {"--org-token", dir.write("token", "x"), "--state-dir", dir.path(), "--"},
        {"--loopback", "not a host", "--"},
        {"--no-such-option", "--"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> all = args;
        if (!args.empty()) {
            all.insert(all.end(), command.begin(), command.end());
        }
        EXPECT_EQ(run(all), 2) << testing::PrintToString(args);
        EXPECT_TRUE(program_->wait_for("usage: ", 10s)) << testing::PrintToString(args);
        EXPECT_FALSE(std::filesystem::exists(marker)) << testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace vok
