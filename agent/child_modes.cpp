/*
 * Starts the agent's two kinds of child, a terminal session and an installation job, and runs them
 * inside the child once this binary is started again in an internal mode. On the parent side, the
 * start functions pack a logger name, the agent's settings and the mode's own fields into JSON.
 * start() hands that JSON down in a memory file along with any further descriptors. The child
 * reads it back, rebuilds logging and settings in ChildWorld, then runs the session or the job.
 * The field names written by the start functions must match those read by the run functions.
 */
#include "child_modes.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/redact.hpp"
#include "platform/unique_fd.hpp"
#include "vokagentapi.hpp"
#include "vokglobals.hpp"
#include "vokshell.hpp"

namespace vok {
namespace {

// kStopFd and kOutputFd share a number because each child runs only one of the two modes.
constexpr int kParametersFd = 3;
constexpr int kStopFd = 4;
constexpr int kOutputFd = 4;

// Taking ownership of descriptor 3 closes it on return, before anything the child runs could
// inherit it; anything this throws ends in exit status 2 in run_internal_mode.
platform::Json read_parameters() {
    const platform::UniqueFd fd(kParametersFd);  // closed once read
    return platform::parse_json(platform::read_whole_file(fd));
}

// The component's logger names the child's: "A.B.Name" is made again as Name under "A.B".
platform::Json logger_of(const VokObject& component) {
    return component.logger->name();
}

// What the child needs of the agent's settings instance.
platform::Json settings() {
    // Only these two fields cross to the child, and ChildWorld reads exactly these names back.
    return platform::Json{{"root_directory", g->ROOT_DIRECTORY}, {"ssl_verify", g->SSL_VERIFY}};
}

platform::ChildProcess start(const char* mode, const platform::Json& parameters,
                             std::vector<int> more_fds = {}) {
    // This process's copy of the memory file is closed when start returns, once the child has been
    // spawned.
    const platform::UniqueFd file = platform::memory_file_with(platform::to_json_text(parameters));
    platform::SpawnOptions options;
    // Order matters: the parameters file comes first, to be read as kParametersFd, and the first
    // of more_fds becomes kStopFd or kOutputFd.
    options.pass_fds.push_back(file.get());
    options.pass_fds.insert(options.pass_fds.end(), more_fds.begin(), more_fds.end());
    options.program_fd = platform::own_program();
    // The child is this same binary, taken from own_program(), with the mode as argv[1], which is
    // what run_internal_mode matches on.
    return platform::ChildProcess::spawn({g->AGENT_NAME, mode}, options);
}

// The child's own world: the agent's log line on standard error, the agent's settings, and SIGPIPE ignored
// (a write to a closed connection fails instead of ending the child); the commands it runs get every
// signal at its default action again.
struct ChildWorld {
    explicit ChildWorld(const platform::Json& parameters) {
        std::signal(SIGPIPE, SIG_IGN);
        // For "A.B.Name", component becomes "Name", upstream the logger "A.B", and root the logger
        // "A"; a name without a dot is its own component and root, with upstream left null.
        const std::string& name = platform::json_member(parameters, "logger").get_ref<const std::string&>();
        const std::size_t dot = name.rfind('.');
        component = dot == std::string::npos ? name : name.substr(dot + 1);
        if (dot != std::string::npos) {
            upstream = &platform::Logger::get(name.substr(0, dot));
        }
        platform::Logger& root = platform::Logger::get(name.substr(0, name.find('.')));
        // The root logs at DEBUG through handler, a member whose address stays valid as long as
        // the ChildWorld lives.
        root.set_level(platform::LogLevel::DEBUG);
        root.add_handler(&handler);

        const platform::Json& s = platform::json_member(parameters, "settings");
        GlobalsOverrides overrides;
        overrides.root_directory = platform::json_member(s, "root_directory").get<std::string>();
        // initialize() runs with the root directory already set; SSL_VERIFY is assigned after it,
        // so the value initialize leaves there is replaced.
        initialize(overrides);
        g->SSL_VERIFY = platform::json_member(s, "ssl_verify").get<bool>();
    }

    platform::StderrLogHandler handler;
    std::string component;
    const platform::Logger* upstream = nullptr;
};

int run_terminal_session(const platform::Json& parameters) {
    ChildWorld world(parameters);
    VokShellDaemon session(platform::json_member(parameters, "server"),
                           platform::json_member(parameters, "room_id"), world.component, world.upstream);
    // Here descriptor 4 is the read end of the parent's stop signal, passed by
    // start_terminal_session.
    session.stop = platform::StopSignal(platform::UniqueFd(kStopFd));
    session.run();
    return 0;
}

int run_installation_job(const platform::Json& parameters) {
    // The end of the job's output, for the agent's answer on the job; the job runs all the same when it
    // cannot be kept.
    std::optional<platform::OutputTail> output;
    std::optional<platform::OutputCapture> capture;
    std::string not_kept;
    try {
        // Here descriptor 4 is the output memory file. A failure is only noted in not_kept,
        // because no logger exists until ChildWorld below; it is logged as a warning once one
        // does, and the job runs without kept output.
        output.emplace(platform::UniqueFd(kOutputFd));
        output->close_fd();  // mapped: the commands need not inherit it
        capture.emplace(*output);
    } catch (const std::exception& e) {
        not_kept = e.what();
    }
    ChildWorld world(parameters);
    VokAgentApi api(world.component, world.upstream);
    if (!not_kept.empty()) {
        api.logger->warning("The job's output is not kept for the agent: " + not_kept);
    }
    // A missing or mistyped limit throws out of this function before the job starts, and
    // run_internal_mode turns that into exit status 2.
    const platform::Json& limits = platform::json_member(parameters, "download_limits");
    api.download_limits.max_bytes = platform::json_member(limits, "max_bytes").get<std::uint64_t>();
    api.download_limits.free_space_reserve =
        platform::json_member(limits, "free_space_reserve").get<std::uint64_t>();
    // total_ms is the count sent by start_installation_job, read back here as milliseconds.
    api.download_limits.total_time =
        std::chrono::milliseconds(platform::json_member(limits, "total_ms").get<std::int64_t>());
    try {
        return api.install_software(platform::json_member(parameters, "request")) ? 0 : 1;
    } catch (const std::exception& e) {
        // The request was answered "Installing..." already: the log is the only place left for the failure.
        api.logger->error(platform::redact_urls(std::string("Installation failed: ") + e.what()));
        return 1;
    }
}

}  // namespace

platform::ChildProcess start_terminal_session(const VokShellDaemon& session) {
    const platform::Json parameters = {{"logger", logger_of(session)},
                                       {"server", session.server},
                                       {"room_id", session.room_id},
                                       {"settings", settings()}};
    // The stop signal's read end goes first among the extra descriptors, so the child sees it as
    // kStopFd.
    return start(kTerminalSessionMode, parameters, {session.stop.read_fd()});
}

platform::ChildProcess start_installation_job(const VokAgentApi& api, const platform::Json& request,
                                              const platform::OutputTail& output) {
    return start(kInstallationJobMode,
                 platform::Json{{"logger", logger_of(api)},
                                {"request", request},
                                {"settings", settings()},
                                {"download_limits",
                                 {{"max_bytes", api.download_limits.max_bytes},
                                  {"free_space_reserve", api.download_limits.free_space_reserve},
                                  {"total_ms", api.download_limits.total_time.count()}}}},
                 {output.fd()});
}

std::optional<int> run_internal_mode(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    // argv[1] must equal one of the two mode words exactly; any other argument list is left to
    // main's ordinary handling.
    const std::string_view mode = argv[1];
    const bool session = mode == kTerminalSessionMode;
    if (!session && mode != kInstallationJobMode) {
        return std::nullopt;
    }
    try {
        const platform::Json parameters = read_parameters();
        return session ? run_terminal_session(parameters) : run_installation_job(parameters);
    } catch (const std::exception& e) {
        // Exit status 2 covers any failure to read the parameters or to set up the mode that
        // escapes a run function; argv[1] names the mode in the message.
        std::fprintf(stderr, "%s: %s (this mode is started by the agent itself)\n", argv[1], e.what());
        return 2;
    }
}

}  // namespace vok
