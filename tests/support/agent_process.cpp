#include "agent_process.hpp"

#include <unistd.h>

namespace vok::test {
namespace {

// A tmpfs over /usr/local/etc hides the host's copy; the test's directory is bound in as the agent's.
const char* const kNamespaceScript =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 vok-test /usr/local/etc\n"
    "mkdir -p /usr/local/etc/vok/vokagent\n"
    "mount --bind \"$1\" /usr/local/etc/vok/vokagent\n"
    "exec \"$2\"\n";

}  // namespace

bool AgentProcess::can_run() {
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 && access("/usr/local/etc", F_OK) == 0;
}

AgentProcess::AgentProcess(const std::string& agent_dir)
    : RunningProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      kNamespaceScript, "sh", agent_dir, std::string(VOK_BINARY_DIR) + "/vokagent"}) {}

}  // namespace vok::test
