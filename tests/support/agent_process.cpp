/*
 * Builds the command line that starts the agent through the sandbox script and hands it to
 * RunningProgram: the wrapper words, then the script with the state directory, then any
 * VOK_AGENT_LAUNCHER words, then the agent binary. The static checks report whether this host
 * allows such a namespace and which binary runs.
 */
#include "agent_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace vok::test {
namespace {

std::vector<std::string> launcher_words() {
    std::vector<std::string> words;
    const char* launcher = std::getenv("VOK_AGENT_LAUNCHER");
    std::istringstream in(launcher != nullptr ? launcher : "");
    // Splits on whitespace, so an unset or blank variable gives no words.
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> agent_command(const std::string& agent_dir,
                                       const std::vector<std::string>& wrapper) {
    std::vector<std::string> args = wrapper;
    // The "--" ends the script's own options; everything after it is the command run inside the
    // namespace.
    args.insert(args.end(), {AgentProcess::sandbox_script(), "--state-dir", agent_dir, "--"});
    for (auto& word : launcher_words()) {
        args.push_back(std::move(word));
    }
    args.push_back(AgentProcess::binary());
    return args;
}

}  // namespace

bool AgentProcess::can_run() {
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 && access("/usr/local/etc", F_OK) == 0 &&
           access(sandbox_script().c_str(), X_OK) == 0;
}

std::string AgentProcess::sandbox_script() {
    return std::string(VOK_SOURCE_DIR) + "/scripts/sandboxed-agent";
}

std::string AgentProcess::binary() {
    const char* other = std::getenv("VOK_AGENT_BINARY");
    return other != nullptr && *other != '\0' ? other : std::string(VOK_BINARY_DIR) + "/vokagent";
}

bool AgentProcess::launched() {
    return !launcher_words().empty();
}

AgentProcess::AgentProcess(const std::string& agent_dir, const std::vector<std::string>& extra_env,
                           const std::vector<std::string>& wrapper)
    : RunningProgram(agent_command(agent_dir, wrapper), extra_env) {}

}  // namespace vok::test
