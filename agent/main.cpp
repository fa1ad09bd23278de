// The program entry: no arguments, options or environment; everything comes from the tokens.
#include <csignal>
#include <unistd.h>

#include "platform/logging.hpp"
#include "vokagent.hpp"
#include "vokglobals.hpp"

namespace {

// Until the daemon takes over, Ctrl-C ends the program quietly.
extern "C" void intr_handler(int /*signum*/) { ::_exit(1); }

}  // namespace

int main() {
    std::signal(SIGINT, intr_handler);
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails instead of ending the agent

    vok::initialize();
    vok::VokAgentDaemon daemon;
    {
        vok::VokAgentDaemon::Scope scope(daemon);
        static vok::StderrLogHandler handler;
        vok::Logger& root = vok::Logger::get("VokAgentDaemon");
        root.set_level(vok::LogLevel::DEBUG);
        root.add_handler(&handler);
        daemon.run_agent();
    }
    return 0;
}
