// The command helper against real programs: status, capture of both streams, and what the program inherits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/command.hpp"

namespace vok::platform {
namespace {

using testing::HasSubstr;

TEST(RunCommand, StatusAndCapture) {
    EXPECT_EQ(run_command({"sh", "-c", "exit 3"}).exit_status, 3);
    const auto killed = run_command({"sh", "-c", "kill -KILL $$"});
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(describe_exit({"sh", "x"}, killed), "sh x was killed by signal 9");
    EXPECT_EQ(describe_exit({"sudo", "apt", "update"}, {.exit_status = 100}),
              "sudo apt update exited with status 100");

    // An argument is never shell text.
    const auto echoed = run_command({"printf", "%s|", "a b", "$(id)", "'"}, {.capture = true});
    EXPECT_EQ(echoed.out, "a b|$(id)|'|");

    // Far more than a pipe holds on both streams, the error stream first: reading only one at a time would
    // leave the program blocked on the other.
    const auto big =
        run_command({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; echo done >&2"},
                    {.capture = true, .time_limit = std::chrono::seconds(60)});
    EXPECT_EQ(big.exit_status, 0);
    EXPECT_EQ(big.out.size(), 200000u);
    EXPECT_EQ(big.err.size(), 300005u);
}

TEST(RunCommand, FailuresToRun) {
    try {
        run_command({"no-such-program-here", "x"});
        FAIL() << "no failure";
    } catch (const CommandError& e) {
        EXPECT_THAT(e.what(),
                    HasSubstr("cannot run no-such-program-here x: exec: No such file or directory"));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        run_command({"sleep", "30"}, {.capture = true, .time_limit = std::chrono::milliseconds(200)}),
        CommandError);
    EXPECT_THROW(run_command({"sleep", "30"}, {.time_limit = std::chrono::milliseconds(200)}), CommandError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The agent ignores SIGPIPE and blocks its stop signals; a program it runs must get neither, nor any of its
// descriptors.
TEST(RunCommand, ProgramStartsWithACleanSlate) {
    struct sigaction ignore {};
    struct sigaction saved_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe);
    sigset_t stop, saved_mask;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &saved_mask);
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec

    const auto status = run_command({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {.capture = true});
    const auto fds = run_command({"ls", "/proc/self/fd"}, {.capture = true});
    const auto input = run_command({"cat"}, {.capture = true, .time_limit = std::chrono::seconds(30)});

    ::close(leaked);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);

    EXPECT_EQ(status.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(fds.out, "0\n1\n2\n3\n");  // 3 is the directory ls reads
    EXPECT_EQ(input.out, "");            // standard input is /dev/null, never the agent's
}

}  // namespace
}  // namespace vok::platform
