// The program entry. Without arguments it runs the agent; everything it needs comes from the tokens. The
// agent also starts this program for its own children (a terminal session, an installation job) in an
// internal mode; those are told apart first of all.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "child_modes.hpp"
#include "platform/logging.hpp"
#include "platform/sd_notify.hpp"
#include "vokagent.hpp"
#include "vokglobals.hpp"

namespace {

// Until the daemon takes over, Ctrl-C ends the program quietly.
extern "C" void intr_handler(int /*signum*/) {
    ::_exit(1);
}

constexpr std::string_view kVersion = VOK_VERSION;

constexpr std::string_view kHelp =
    "Usage: vokagent [--help | --version]\n"
    "\n"
    "vokagent is a device-management agent: it enrols this machine with a management server using the\n"
    "organisation token, keeps a control connection to the server open and answers its requests (device\n"
    "report, forwarding to local services, package installation, remote terminal). It is normally run by\n"
    "systemd as vokagent.service and logs to standard error. SIGTERM or SIGINT stops it (exit status 0).\n"
    "\n"
    "Files:\n"
    "  /usr/local/etc/vok/vokagent/org_token          the organisation token (installed by the "
    "administrator)\n"
    "  /usr/local/etc/vok/vokagent/device_token       the device token (written by the agent, mode 0600)\n"
    "  /usr/local/etc/vok/vokagent/update_service.sh  the administrator's update script (run through sudo)\n"
    "  /etc/os-release                                read once at start for the device report\n"
    "\n"
    "Environment:\n"
    "  VOK_LOG_LEVEL    debug (the default), info, warning or error: the least level written to the log.\n"
    "                   At debug, forwarded request bodies and terminal traffic reach the log.\n"
    "  NOTIFY_SOCKET    set by systemd (Type=notify): readiness, a status line and the watchdog.\n"
    "  WATCHDOG_USEC    set by systemd (WatchdogSec=): how often the agent must report that it is alive.\n"
    "  JOURNAL_STREAM   set by systemd: log lines then carry their priority for journalctl -p.\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR  other trusted certificates for the connections that verify the server.\n"
    "  TZ               the time zone of the log's time stamps.\n"
    "\n"
    "Options:\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n";

// --help and --version answer and end the program; anything else on the command line is an error. None
// when there are no arguments: the agent runs.
std::optional<int> answer_arguments(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--version") {
        std::printf("vokagent %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
        return 0;
    }
    if (argc == 2 && argument == "--help") {
        std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
        return 0;
    }
    const bool known = argument == "--version" || argument == "--help";
    const std::string_view unexpected = known ? std::string_view(argv[2]) : argument;
    std::fprintf(stderr, "vokagent: unexpected argument '%.*s' (see vokagent --help)\n",
                 static_cast<int>(unexpected.size()), unexpected.data());
    return 2;
}

// The root logger's level: VOK_LOG_LEVEL when it names one, DEBUG otherwise; the reason when it names none.
std::pair<vok::platform::LogLevel, std::optional<std::string>> root_level() {
    const char* wanted = std::getenv("VOK_LOG_LEVEL");
    if (wanted == nullptr || *wanted == '\0') {
        return {vok::platform::LogLevel::DEBUG, std::nullopt};
    }
    if (const auto level = vok::platform::parse_log_level(wanted)) {
        return {*level, std::nullopt};
    }
    return {vok::platform::LogLevel::DEBUG, "VOK_LOG_LEVEL='" + std::string(wanted) +
                                                "' is none of debug, info, warning, error: logging at DEBUG"};
}

}  // namespace

int main(int argc, char** argv) {
    // A child the agent started: it runs its mode and nothing of the agent's own start.
    if (const std::optional<int> status = vok::run_internal_mode(argc, argv)) {
        return *status;
    }

    if (const auto status = answer_arguments(argc, argv)) {
        return *status;
    }
    std::signal(SIGINT, intr_handler);
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails instead of ending the agent
    // glibc raises its mmap and trim thresholds once a big buffer has been freed (up to 32 and 64 MiB), and
    // from then on keeps what one large request or forwarded answer used for good. Fixed thresholds keep
    // big buffers in mappings of their own, given back the moment they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Read (and taken out of the environment the agent's children inherit) before any thread exists.
    vok::platform::SdNotifier notifier = vok::platform::SdNotifier::from_environment();
    const auto [level, level_problem] = root_level();

    vok::initialize();
    vok::VokAgentDaemon daemon(nullptr, std::move(notifier));
    {
        vok::VokAgentDaemon::Scope scope(daemon);
        static vok::platform::StderrLogHandler handler;
        vok::platform::Logger& root = vok::platform::Logger::get("VokAgentDaemon");
        root.set_level(level);
        root.add_handler(&handler);
        if (level_problem) {
            root.warning(*level_problem);
        }
        daemon.run_agent();
    }
    return 0;
}
