// Children of the agent against real programs: a shell on a real pseudo-terminal, and ending a child
// together with what it started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace vok::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Everything the program on `master` writes until it has gone (EIO), within a generous deadline.
std::string read_until_gone(int master) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (wait_readable(master, 100ms)) {
                out += read_ready(master, 4096);
            }
        } catch (const std::system_error&) {
            return out;  // EIO: the slave side is closed
        }
    }
    ADD_FAILURE() << "the program on the terminal did not end; so far: " << out;
    return out;
}

// The shell leads a session whose controlling terminal is the new one, starts where it is told with only the
// environment it is given, and holds the terminal and nothing else.
TEST(PtyChild, ShellOwnsItsTerminalAndNothingElse) {
    const std::filesystem::path workdir = std::filesystem::temp_directory_path();
    PtyChild child =
        spawn_on_pty({"bash", "-c",
                      "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') tty=$(ps -o tty= -p $$)\"; pwd; echo "
                      "\"[$ONLY][$HOME]\"; "
                      "ls /proc/self/fd | tr '\\n' ' '; echo; stty size"},
                     workdir, {33, 99, 0, 0}, {"ONLY=this", "PATH=/usr/local/bin:/usr/bin:/bin"});
    const std::string out = read_until_gone(child.master.get());
    const int status = child.process.join();

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(out, HasSubstr("sid=" + std::to_string(child.process.pid()) + " tty=pts/"));
    EXPECT_THAT(out, HasSubstr(workdir.string() + "\r\n"));
    EXPECT_THAT(out, HasSubstr("[this][]"));
    EXPECT_THAT(out, HasSubstr("0 1 2 3 \r\n"));  // 3 is the directory ls reads
    EXPECT_THAT(out, HasSubstr("33 99"));
    EXPECT_FALSE(child.process.alive());
}

TEST(PtyChild, ProgramThatCannotStartIsAnError) {
    EXPECT_THROW(spawn_on_pty({"no-such-program-here"}, "/", {24, 80, 0, 0}, {"PATH=/usr/bin:/bin"}),
                 std::system_error);
}

// A child that ignores the polite signal is killed after its grace period, and so is whatever it started in
// its group; both are reaped.
TEST(ChildProcess, EndWithinEndsTheGroupAndKillsWhatIgnoresTheSignal) {
    const std::filesystem::path marker =
        std::filesystem::temp_directory_path() / ("vok-child-" + std::to_string(::getpid()));
    // An ignored signal stays ignored in the background program too; sh without job control keeps it in its
    // own process group.
    const ChildProcess child = ChildProcess::spawn(
        {"/bin/sh", "-c", "trap '' TERM; sleep 600 & echo $! > " + marker.string() + "; wait"});
    std::string grandchild;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         grandchild.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        std::ifstream in(marker);
        std::getline(in, grandchild);
    }
    std::filesystem::remove(marker);
    ASSERT_FALSE(grandchild.empty());

    const int status = child.end_within(200ms, SIGTERM);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(child.alive());
    // The grandchild is the sh's to reap; once killed it is gone, or a zombie until init collects it.
    bool ended = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !ended && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        std::ifstream stat("/proc/" + grandchild + "/stat");
        std::string pid, name, state;
        ended = !(stat >> pid >> name >> state) || state == "Z";
    }
    EXPECT_TRUE(ended) << "the background program of the ended child still runs";

    // One that heeds the signal ends by it, well within its grace.
    const ChildProcess polite = ChildProcess::spawn({"/bin/sleep", "600"});
    const int polite_status = polite.end_within(600s, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(polite_status) && WTERMSIG(polite_status) == SIGTERM) << polite_status;
    EXPECT_EQ(ChildProcess().end_within(1s), 0);  // no child: nothing to do
}

}  // namespace
}  // namespace vok::platform
