// The real agent binary, run for end-to-end tests through scripts/sandboxed-agent: in a private mount
// namespace in which the agent's fixed directory /usr/local/etc/vok/vokagent is a test's temporary directory,
// so the host is never touched.
//
// VOK_AGENT_LAUNCHER (words separated by spaces, e.g. "valgrind --tool=memcheck ...") runs the agent under
// that program instead of directly; the launcher must keep the process id (exec, no fork). VOK_AGENT_BINARY
// runs another build's agent (e.g. an arm64 one under qemu through binfmt_misc) instead of this build's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "running_program.hpp"

namespace vok::test {

class AgentProcess : public RunningProgram {
  public:
    // Whether this machine lets a test make a mount namespace (root, unshare and the script), and why a test
    // skips where it does not.
    static bool can_run();
    static constexpr const char* kCannotRun = "needs root and unshare for a private mount namespace";
    // Whether VOK_AGENT_LAUNCHER is set: the agent then runs far slower than usual.
    static bool launched();
    // The agent binary the tests run: VOK_AGENT_BINARY, else this build's.
    static std::string binary();
    // This source tree's scripts/sandboxed-agent, which runs a command in such a namespace.
    static std::string sandbox_script();

    // Starts the agent with `agent_dir` as its directory, with the test's environment plus `extra_env`
    // ("NAME=value" entries, which replace variables of the same name, e.g. a PATH with fake commands).
    // `wrapper` words come first and must run the words after them in the same process (exec), e.g. nsenter
    // into another network namespace.
    explicit AgentProcess(const std::string& agent_dir, const std::vector<std::string>& extra_env = {},
                          const std::vector<std::string>& wrapper = {});
};

}  // namespace vok::test

// Skips the running test (in its body or SetUp) where the agent cannot run in a namespace of its own.
#define VOK_SKIP_UNLESS_AGENT_CAN_RUN()                            \
    do {                                                           \
        if (!::vok::test::AgentProcess::can_run()) {               \
            GTEST_SKIP() << ::vok::test::AgentProcess::kCannotRun; \
        }                                                          \
    } while (false)
