/*
 * Swaps the global settings `g` for a test instance rooted in the temporary directory unless
 * overridden; the destructor restores the saved one.
 */
#include "agent_env.hpp"

namespace vok::test {

AgentEnv::AgentEnv(GlobalsOverrides overrides) : daemon_logger(platform::Logger::get("VokAgentDaemon")) {
    if (overrides.root_directory.empty()) {
        overrides.root_directory = dir.path() + "/";
    }
    saved_ = std::move(g);
    g = std::make_unique<VokGlobals>(overrides);
}

AgentEnv::~AgentEnv() {
    g = std::move(saved_);
}

}  // namespace vok::test
