// Running a program on the machine: execvp with an argument vector, never a shell.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vok::platform {

struct CommandResult {
    int exit_status = 0;  // the program's exit status; 128 + the signal number when a signal ended it
    int signal = 0;       // the signal that ended the program, 0 when it exited
    std::string out;      // captured standard output (empty when not captured)
    std::string err;      // captured standard error (empty when not captured)
};

// The program could not be started, or did not end within its limit.
class CommandError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CommandOptions {
    // Capture standard output and standard error; otherwise the program writes to ours.
    bool capture = false;
    // Kill the program (SIGKILL) and fail when it has not ended by then; 0 = wait for it however long.
    std::chrono::milliseconds time_limit{0};
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it. Standard input is /dev/null; the program gets
// no other descriptor of ours, every signal at its default action (SIGPIPE above all) and an empty signal
// mask (the agent ignores SIGPIPE and blocks its stop signals, which exec would otherwise pass on). Safe to
// call from a multithreaded process: the child does only async-signal-safe work before exec. Throws
// CommandError when the program cannot be started or runs past its limit; any exit status is returned.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// "sudo apt update": the argument vector joined by spaces, for descriptions.
std::string command_text(const std::vector<std::string>& argv);

// "sudo apt update exited with status 100" / "... was killed by signal 9".
std::string describe_exit(const std::vector<std::string>& argv, const CommandResult& result);

}  // namespace vok::platform
