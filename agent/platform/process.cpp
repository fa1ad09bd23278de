#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace vok::platform {
namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// More than any child of the agent needs; fixed so that the child can work on the stack.
constexpr std::size_t kMaxPassedFds = 8;

// Closes every descriptor from `first` up. Async-signal-safe.
void close_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
        return;
    }
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// In the forked child: tells the parent why the exec failed, then ends.
[[noreturn]] void report_and_exit(int report_fd) {
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// In the forked child, until exec: only async-signal-safe calls (the parent has other threads, whose
// locks stay locked here for good).
[[noreturn]] void exec_child(char* const* argv, const std::array<int, kMaxPassedFds>& pass, std::size_t count,
                             int report_fd, bool new_session, int program_fd) {
    if (new_session && ::setsid() < 0) {
        report_and_exit(report_fd);
    }
    // First everything out of the way of the numbers it is to get, then into place: dup2 clears
    // close-on-exec, which the report pipe keeps, so that a successful exec closes it.
    const int above = static_cast<int>(3 + count + 2);
    std::array<int, kMaxPassedFds> moved{};
    for (std::size_t i = 0; i < count; ++i) {
        if ((moved[i] = ::fcntl(pass[i], F_DUPFD, above)) < 0) {
            report_and_exit(report_fd);
        }
    }
    const int report_moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, above);
    if (report_moved < 0) {
        report_and_exit(report_fd);
    }
    const int report = static_cast<int>(3 + count);
    for (std::size_t i = 0; i < count; ++i) {
        if (::dup2(moved[i], static_cast<int>(3 + i)) < 0) {
            report_and_exit(report_moved);
        }
    }
    if (::dup3(report_moved, report, O_CLOEXEC) < 0) {
        report_and_exit(report_moved);
    }
    const int program = report + 1;
    if (program_fd >= 0) {
        const int program_moved = ::fcntl(program_fd, F_DUPFD_CLOEXEC, above);
        if (program_moved < 0 || ::dup3(program_moved, program, O_CLOEXEC) < 0) {
            report_and_exit(report);
        }
    }
    close_from(program + 1);
    // Caught signals are reset by exec; ignored ones (the agent ignores SIGPIPE) and the mask (the agent
    // blocks its stop signals) would outlive it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int signum = 1; signum < NSIG; ++signum) {
        ::sigaction(signum, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (program_fd >= 0) {
        ::fexecve(program, argv, environ);
    } else {
        ::execve(argv[0], argv, environ);
    }
    report_and_exit(report);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// StopSignal

StopSignal::StopSignal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    read_end_.reset(fds[0]);
    write_end_ = fds[1];
}

StopSignal::StopSignal(UniqueFd read_end) : read_end_(std::move(read_end)) {}

StopSignal::StopSignal(StopSignal&& other) noexcept
    : read_end_(std::move(other.read_end_)), write_end_(other.write_end_.exchange(-1)) {}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
    if (this != &other) {
        set();
        read_end_ = std::move(other.read_end_);
        write_end_ = other.write_end_.exchange(-1);
    }
    return *this;
}

StopSignal::~StopSignal() {
    set();
}

void StopSignal::set() {
    const int fd = write_end_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ::pollfd p{read_end_.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r > 0) {
            return true;  // end of file (POLLHUP), or a broken descriptor: stop either way
        }
        if (r == 0 || errno != EINTR) {
            return r < 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::State {
    explicit State(pid_t p) : pid(p) {}

    const pid_t pid;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    int status = 0;
    std::chrono::system_clock::time_point ended_at;
};

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) {
        throw std::invalid_argument("spawn: no program");
    }
    if (options.pass_fds.size() > kMaxPassedFds) {
        throw std::invalid_argument("spawn: too many descriptors to pass");
    }
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::array<int, kMaxPassedFds> pass{};
    std::copy(options.pass_fds.begin(), options.pass_fds.end(), pass.begin());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno(errno, "fork");
    }
    if (pid == 0) {
        exec_child(args.data(), pass, options.pass_fds.size(), report_write.get(), options.new_session,
                   options.program_fd);
    }
    report_write.reset();
    auto state = std::make_shared<State>(pid);
    // The watcher first waits without reaping, then reaps under the lock that kill takes: a signal never
    // reaches a process that took over the pid.
    try {
        std::thread([state] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 &&
                   errno == EINTR) {
            }
            {
                std::lock_guard lock(state->mutex);
                int status = 0;
                while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
                }
                state->status = status;
                state->ended = true;
                state->ended_at = std::chrono::system_clock::now();
            }
            state->changed.notify_all();
        }).detach();
    } catch (...) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw;
    }

    // A successful exec closes the report pipe empty; a failed one writes its errno.
    int exec_errno = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ChildProcess child(std::move(state));
    if (n > 0) {
        child.join();
        throw_errno(exec_errno, ("cannot start " + argv[0]).c_str());
    }
    return child;
}

pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

bool ChildProcess::alive() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
        return false;
    }
    // A child that has just ended may not have woken its watcher yet; it is not alive all the same. The
    // pid is still ours: the watcher reaps only under this lock.
    siginfo_t info{};
    return !(::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == state_->pid);
}

int ChildProcess::join() const {
    if (!state_) {
        return 0;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->ended; });
    return state_->status;
}

bool ChildProcess::join_for(std::chrono::milliseconds limit) const {
    if (!state_) {
        return true;
    }
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

std::optional<std::chrono::system_clock::time_point> ChildProcess::ended_at() const {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    return state_->ended ? std::optional(state_->ended_at) : std::nullopt;
}

void ChildProcess::kill(int signum) const {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) {
        ::kill(state_->pid, signum);
    }
}

}  // namespace vok::platform
