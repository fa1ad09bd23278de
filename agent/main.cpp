// The program entry: no arguments, options or environment; everything comes from the tokens.
#include <malloc.h>
#include <unistd.h>

#include <csignal>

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
