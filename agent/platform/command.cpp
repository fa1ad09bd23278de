#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/unique_fd.hpp"

namespace vok::platform {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::vector<std::string>& argv, const std::string& what, int err) {
    throw CommandError("cannot run " + command_text(argv) + ": " + what + ": " + std::strerror(err));
}

// Our descriptors must not sit on 0, 1 or 2, or setting up the child's standard streams would overwrite
// one with another (only possible when the agent was started with a standard stream closed).
UniqueFd above_stdio(int fd) {
    if (fd < 0 || fd > 2) {
        return UniqueFd(fd);
    }
    UniqueFd low(fd);
    return UniqueFd(::fcntl(low.get(), F_DUPFD_CLOEXEC, 3));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail(argv, "pipe", errno);
    }
    Pipe p{above_stdio(fds[0]), above_stdio(fds[1])};
    if (!p.read || !p.write) {
        fail(argv, "pipe", errno);
    }
    return p;
}

// Closes every descriptor from 3 up except `keep`. Async-signal-safe.
void close_all_but(int keep) {
    const auto close_range = [](unsigned first, unsigned last) {
        if (first > last) {
            return;
        }
        if (::syscall(SYS_close_range, first, last, 0U) == 0) {
            return;
        }
        const long max = ::sysconf(_SC_OPEN_MAX);
        const unsigned end = std::min(last, static_cast<unsigned>(max > 0 ? max - 1 : 1023));
        for (unsigned fd = first; fd <= end; ++fd) {
            ::close(static_cast<int>(fd));
        }
    };
    close_range(3U, static_cast<unsigned>(keep) - 1);
    close_range(static_cast<unsigned>(keep) + 1, ~0U);
}

// In the forked child: tells the parent why exec failed.
[[noreturn]] void report_and_exit(int report_fd) {
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// In the forked child: only async-signal-safe calls until exec succeeds or the child _exits.
[[noreturn]] void exec_child(char* const* argv, int stdin_fd, int out_fd, int err_fd, int report_fd,
                             const sigset_t& no_signals) {
    if (::dup2(stdin_fd, 0) < 0 || (out_fd >= 0 && ::dup2(out_fd, 1) < 0) ||
        (err_fd >= 0 && ::dup2(err_fd, 2) < 0)) {
        report_and_exit(report_fd);
    }
    // Ignored signals stay ignored across exec (the agent ignores SIGPIPE, so a command writing to a closed
    // pipe would get EPIPE where it expects to die); caught ones are reset by exec anyway.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int signum = 1; signum < NSIG; ++signum) {
        ::sigaction(signum, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    close_all_but(report_fd);  // the report pipe is close-on-exec: it closes when exec succeeds
    ::execvp(argv[0], argv);
    report_and_exit(report_fd);
}

// Reads `fd` to its end into `into`; false when it has been closed.
bool drain(int fd, std::string& into) {
    std::array<char, 8192> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
        into.append(buf.data(), static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

std::string describe_exit(const std::vector<std::string>& argv, const CommandResult& result) {
    if (result.signal != 0) {
        return command_text(argv) + " was killed by signal " + std::to_string(result.signal);
    }
    return command_text(argv) + " exited with status " + std::to_string(result.exit_status);
}

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
    if (argv.empty()) {
        throw CommandError("cannot run an empty command");
    }
    // Everything the child needs is made before the fork: it must not allocate.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& arg : args) {
        cargv.push_back(arg.data());
    }
    cargv.push_back(nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);

    UniqueFd null_fd = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd) {
        fail(argv, "open /dev/null", errno);
    }
    Pipe report = make_pipe(argv);
    Pipe out;
    Pipe err;
    if (options.capture) {
        out = make_pipe(argv);
        err = make_pipe(argv);
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        fail(argv, "fork", errno);
    }
    if (pid == 0) {
        exec_child(cargv.data(), null_fd.get(), out.write.get(), err.write.get(), report.write.get(),
                   no_signals);
    }
    null_fd.reset();
    report.write.reset();
    out.write.reset();
    err.write.reset();

    // Whatever leaves this function, the child has ended and been reaped: killed if it must be.
    bool reaped = false;
    const auto reap = [pid, &reaped] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return status;
    };
    struct KillOnLeave {
        const pid_t pid;
        const bool& reaped;
        ~KillOnLeave() {
            if (!reaped) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    } kill_on_leave{pid, reaped};

    // The child reports a failed exec through the report pipe; a successful exec closes it empty.
    int exec_errno = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        reap();
        fail(argv, "exec", exec_errno);
    }

    const bool limited = options.time_limit.count() > 0;
    const auto deadline = Clock::now() + options.time_limit;
    const auto expired = [&] {
        throw CommandError(command_text(argv) + " did not end within " +
                           std::to_string(options.time_limit.count()) + " ms");
    };
    const auto wait_ms = [&]() -> int {
        if (!limited) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<long long>(left, 1000 * 1000)) : 0;
    };

    CommandResult result;
    // Both pipes are read as data arrives, so a program that fills one while we wait on the other cannot
    // stall.
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> into{&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int ready = ::poll(fds.data(), fds.size(), wait_ms());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(argv, "poll", errno);
        }
        if (ready == 0) {
            expired();
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !drain(fds[i].fd, *into[i])) {
                fds[i].fd = -1;  // poll skips negative descriptors
            }
        }
    }

    int status = 0;
    if (limited) {
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            if (Clock::now() >= deadline) {
                expired();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        status = reap();
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_status = 128 + result.signal;
    } else {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace vok::platform
