// The agent's children, a terminal session and an installation job, each started as a fresh program: the
// agent forks and at once executes its own binary (/proc/self/exe) in an internal mode, so nothing of the
// agent's threads (a lock held by one of them at the fork, say) reaches the child. The request's fields go
// down in a memory file on descriptor 3, not on the command line, where anyone could read them in /proc;
// a terminal session gets the read end of its stop signal as descriptor 4, an installation job the memory
// file that keeps the end of its output.
//
// These modes are for the agent alone: `run_internal_mode` is the first thing main() does, and an argument
// list that names no mode leaves it to the program's ordinary start.
#pragma once

#include <optional>

#include "platform/json.hpp"
#include "platform/output_tail.hpp"
#include "platform/process.hpp"

namespace vok {

class VokShellDaemon;
class VokAgentApi;

// The words that name the internal modes, as argv[1]; nobody types these.
inline constexpr const char* kTerminalSessionMode = "internal:terminal-session";
inline constexpr const char* kInstallationJobMode = "internal:installation-job";

// Starts the process that runs `session.run()`; it ends once the session's stop signal is set or this
// process is gone. Throws std::system_error when it cannot be started.
platform::ChildProcess start_terminal_session(const VokShellDaemon& session);

// Starts the process that runs `api.install_software(request)` and ends with 0, or 1 when the job failed
// (logged first). Its standard output and error, and those of the commands it runs, go where the agent's
// go and into `output`. Throws std::system_error when it cannot be started.
platform::ChildProcess start_installation_job(const VokAgentApi& api, const platform::Json& request,
                                              const platform::OutputTail& output);

// When argv names an internal mode: runs it and gives the process's exit status. Otherwise none.
std::optional<int> run_internal_mode(int argc, char** argv);

}  // namespace vok
