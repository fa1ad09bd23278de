// The program entry: no arguments, options or environment; everything comes from the tokens. The agent
// also starts this program for its own children (a terminal session, an installation job) in an internal
// mode; those are told apart first of all.
#include <malloc.h>
#include <unistd.h>

#include <csignal>

#include "child_modes.hpp"
#include "platform/logging.hpp"
#include "vokagent.hpp"
#include "vokglobals.hpp"

namespace {

// Until the daemon takes over, Ctrl-C ends the program quietly.
extern "C" void intr_handler(int /*signum*/) { ::_exit(1); }

}  // namespace

int main(int argc, char** argv) {
    // A child the agent started: it runs its mode and nothing of the agent's own start.
    if (const std::optional<int> status = vok::run_internal_mode(argc, argv)) {
        return *status;
    }

    std::signal(SIGINT, intr_handler);
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails instead of ending the agent
    // glibc raises its mmap and trim thresholds once a big buffer has been freed (up to 32 and 64 MiB), and
    // from then on keeps what one large request or forwarded answer used for good. Fixed thresholds keep
    // big buffers in mappings of their own, given back the moment they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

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
