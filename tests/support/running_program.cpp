/*
 * Runs a child program with its standard output and error piped back, and lets tests wait for text
 * in them. The constructor builds the arguments and environment, forks, and starts two reader
 * threads that append each pipe's bytes to stderr_ or stdout_ under mutex_ and notify changed_;
 * count_in and wait_in search those strings under the same mutex. wait_exit polls waitpid and
 * caches the status in exit_status_, which the destructor checks to decide whether to kill and
 * reap the child before joining the readers.
 */
#include "running_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <vector>

namespace vok::test {
namespace {

// The test's environment with `extra` laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The name keeps its '=', so "HOME=/tmp" in `extra` replaces "HOME=/root" but not
        // "HOMEDIR=/x"; an entry without '=' gets an empty name, which every extra entry starts
        // with, so it is dropped whenever `extra` is not empty.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const std::string& x) { return x.starts_with(name); });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env) {
    if (argv.empty()) {
        throw std::invalid_argument("RunningProgram needs a program");
    }
    int err_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the read ends out of the child after exec; dup2 below gives the new
    // descriptors 0, 1 and 2 no close-on-exec flag.
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Everything the child needs is built before the fork: the test process has threads.
    const std::vector<std::string> env = environment_with(extra_env);
    std::vector<char*> envp;
    for (const auto& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The child inherits the forking thread's signal mask and execve keeps it, so it is
        // cleared here for the program to see signals normally.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails; _exit skips the destructors and atexit handlers of the
        // copied test process.
        _exit(127);
    }
    // The parent drops its write ends so each reader sees end-of-file once the child and anything
    // it passed them to have closed theirs.
    close(err_pipe[1]);
    close(out_pipe[1]);
    stderr_reader_ = std::thread([this, fd = err_pipe[0]] { read_output(fd, stderr_); });
    stdout_reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd, stdout_); });
}

RunningProgram::~RunningProgram() {
    // No cached status means the child may still run: it is killed and reaped before the joins,
    // which return only when the pipes reach end-of-file.
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(30));
    }
    stderr_reader_.join();
    stdout_reader_.join();
}

void RunningProgram::read_output(int fd, std::string& into) {
    std::vector<char> buf(1 << 16);
    while (true) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        // Zero is end-of-file; a negative result on error also ends the reader.
        if (n <= 0) {
            break;
        }
        {
            std::lock_guard lock(mutex_);
            into.append(buf.data(), static_cast<size_t>(n));
        }
        changed_.notify_all();
    }
    close(fd);
}

size_t RunningProgram::count_in(const std::string& output, const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Restarting at pos + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t pos = output.find(text); pos != std::string::npos; pos = output.find(text, pos + 1)) {
        ++n;
    }
    return n;
}

bool RunningProgram::wait_in(const std::string& output, const std::string& text,
                             std::chrono::milliseconds within, size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Each pass looks only at what arrived since the last one: a log of hundreds of MB (a big forwarded
    // answer is logged whole) would otherwise be searched again for every piece the reader appends.
    size_t found = 0;
    size_t from = 0;
    const auto scan = [&] {
        for (size_t pos = output.find(text, from); pos != std::string::npos;
             pos = output.find(text, pos + 1)) {
            ++found;
            from = pos + 1;
        }
        // A match not found yet can only begin in the last text.size() - 1 characters.
        if (output.size() >= text.size()) {
            // With 10 characters seen and a 5-character text, `from` becomes 6, so a match that
            // starts at 6 to 9 and ends in data not yet arrived is still found.
            from = std::max(from, output.size() - text.size() + 1);
        }
    };
    std::unique_lock lock(mutex_);
    while (true) {
        scan();
        if (found >= times) {
            return true;
        }
        // A spurious wakeup only rescans; after the deadline one last scan catches output that
        // arrived with the timeout.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            scan();
            return found >= times;
        }
    }
}

size_t RunningProgram::count(const std::string& text) {
    return count_in(stderr_, text);
}

bool RunningProgram::wait_for(const std::string& text, std::chrono::milliseconds within, size_t times) {
    return wait_in(stderr_, text, within, times);
}

bool RunningProgram::wait_for_stdout(const std::string& text, std::chrono::milliseconds within,
                                     size_t times) {
    return wait_in(stdout_, text, within, times);
}

std::string RunningProgram::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::string RunningProgram::stdout_text() {
    std::lock_guard lock(mutex_);
    return stdout_;
}

void RunningProgram::signal(int signum) const {
    ::kill(pid_, signum);
}

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!exit_status_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child ended by a signal reports 128 plus its number: SIGKILL (9) gives 137. Once
            // cached, later calls return at once.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_status_;
}

}  // namespace vok::test
