// The real agent binary, run for end-to-end tests in a private mount namespace in which the agent's fixed
// directory /usr/local/etc/vok/vokagent is a test's temporary directory: the host is never touched.
#pragma once

#include <string>

#include "running_program.hpp"

namespace vok::test {

class AgentProcess : public RunningProgram {
  public:
    // Whether this machine lets a test make a mount namespace (root and unshare).
    static bool can_run();

    // Starts the agent with `agent_dir` as its directory.
    explicit AgentProcess(const std::string& agent_dir);
};

}  // namespace vok::test
