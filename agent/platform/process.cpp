#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

// What the forked child works from: everything made before the fork, so that the child does not allocate.
struct ChildPlan {
    char* const* argv;
    char* const* envp;
    const char* workdir;  // null: unchanged
    std::array<int, 3> stdio;
    std::array<int, kMaxPassedFds> pass;
    std::size_t pass_count;
    int report_fd;
    int program_fd;
    bool new_session;
    bool controlling_terminal;
    bool search_path;
};

// In the forked child, until exec: only async-signal-safe calls (the parent has other threads, whose
// locks stay locked here for good).
[[noreturn]] void exec_child(const ChildPlan& plan) {
    if (plan.new_session && ::setsid() < 0) {
        report_and_exit(plan.report_fd);
    }
    if (plan.controlling_terminal && ::ioctl(plan.stdio[0], TIOCSCTTY, 0) < 0) {
        report_and_exit(plan.report_fd);
    }
    // First everything out of the way of the numbers it is to get, then into place: dup2 clears
    // close-on-exec, which the report pipe keeps, so that a successful exec closes it.
    const int above = static_cast<int>(3 + plan.pass_count + 2);
    const auto move_up = [&](int fd, int flags) {
        const int moved = ::fcntl(fd, flags, above);
        if (moved < 0) {
            report_and_exit(plan.report_fd);
        }
        return moved;
    };
    std::array<int, 3> stdio{-1, -1, -1};
    for (std::size_t i = 0; i < stdio.size(); ++i) {
        if (plan.stdio[i] >= 0) {
            stdio[i] = move_up(plan.stdio[i], F_DUPFD);
        }
    }
    std::array<int, kMaxPassedFds> moved{};
    for (std::size_t i = 0; i < plan.pass_count; ++i) {
        moved[i] = move_up(plan.pass[i], F_DUPFD);
    }
    const int report_moved = move_up(plan.report_fd, F_DUPFD_CLOEXEC);
    const int program_moved = plan.program_fd >= 0 ? move_up(plan.program_fd, F_DUPFD_CLOEXEC) : -1;
    for (std::size_t i = 0; i < stdio.size(); ++i) {
        if (stdio[i] >= 0 && ::dup2(stdio[i], static_cast<int>(i)) < 0) {
            report_and_exit(report_moved);
        }
    }
    const int report = static_cast<int>(3 + plan.pass_count);
    for (std::size_t i = 0; i < plan.pass_count; ++i) {
        if (::dup2(moved[i], static_cast<int>(3 + i)) < 0) {
            report_and_exit(report_moved);
        }
    }
    if (::dup3(report_moved, report, O_CLOEXEC) < 0) {
        report_and_exit(report_moved);
    }
    const int program = report + 1;
    if (program_moved >= 0 && ::dup3(program_moved, program, O_CLOEXEC) < 0) {
        report_and_exit(report);
    }
    close_from(program_moved >= 0 ? program + 1 : program);
    if (plan.workdir != nullptr && ::chdir(plan.workdir) != 0) {
        report_and_exit(report);
    }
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
    if (program_moved >= 0) {
        ::fexecve(program, plan.argv, plan.envp);
    } else if (plan.search_path) {
        ::execvpe(plan.argv[0], plan.argv, plan.envp);  // glibc's PATH search works on the stack
    } else {
        ::execve(plan.argv[0], plan.argv, plan.envp);
    }
    report_and_exit(report);
}

// "NAME=value" texts as a null-ended array; the texts must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts) {
        out.push_back(const_cast<char*>(text.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

UniqueFd memory_file_with(std::string_view text) {
    UniqueFd fd(::memfd_create("vokagent-child", MFD_CLOEXEC));
    if (!fd) {
        throw_errno("memfd_create");
    }
    if (fd.write_all(text) < text.size()) {
        throw_errno("write", "(memory file)");
    }
    return fd;
}

std::string read_whole_file(FileDescriptor fd) {
    std::string text;
    char buf[8192];
    for (off_t at = 0;;) {
        ssize_t n;
        while ((n = ::pread(fd.get(), buf, sizeof buf, at)) < 0 && errno == EINTR) {
        }
        if (n < 0) {
            throw_errno("pread");
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

int own_program() {
    static const int fd = [] {
        const int opened = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (opened < 0) {
            throw_errno("open", "/proc/self/exe");
        }
        return opened;
    }();
    return fd;
}

// ---------------------------------------------------------------------------------------------------------
// StopSignal

StopSignal::StopSignal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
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
    State(pid_t p, bool leads_group) : pid(p), group(leads_group) {}

    const pid_t pid;
    const bool group;  // the child leads a process group of its own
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
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> env = options.environment ? c_strings(*options.environment) : std::vector<char*>{};
    ChildPlan plan{};
    plan.argv = args.data();
    plan.envp = options.environment ? env.data() : environ;
    plan.workdir = options.workdir.empty() ? nullptr : options.workdir.c_str();
    plan.stdio = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    std::copy(options.pass_fds.begin(), options.pass_fds.end(), plan.pass.begin());
    plan.pass_count = options.pass_fds.size();
    plan.program_fd = options.program_fd;
    plan.new_session = options.new_session;
    plan.controlling_terminal = options.new_session && options.controlling_terminal;
    plan.search_path = options.search_path;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    plan.report_fd = report_write.get();

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno("fork");
    }
    if (pid == 0) {
        exec_child(plan);
    }
    report_write.reset();
    auto state = std::make_shared<State>(pid, options.new_session);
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
        errno = exec_errno;
        throw_errno("exec");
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

int ChildProcess::end_within(std::chrono::milliseconds grace, int signum) const {
    if (!state_) {
        return 0;
    }
    const auto signal_all = [this](int sig) {
        std::lock_guard lock(state_->mutex);
        if (!state_->ended) {  // until then the pid, and so the group's number, is still the child's
            ::kill(state_->group ? -state_->pid : state_->pid, sig);
        }
    };
    signal_all(signum);
    if (!join_for(grace)) {
        signal_all(SIGKILL);
    }
    return join();
}

}  // namespace vok::platform
