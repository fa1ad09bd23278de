#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

#include "platform/logging.hpp"

namespace vok::platform {
namespace {

// Closes every inherited descriptor above standard error: the control connection above all must not live
// on in a job.
void close_inherited_descriptors() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
        ::close(static_cast<int>(fd));
    }
}

}  // namespace

SharedStopFlag::SharedStopFlag() {
    void* page = ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "mmap");
    }
    auto* flag = new (page) std::atomic<bool>(false);
    flag_ = std::shared_ptr<std::atomic<bool>>(flag, [](std::atomic<bool>* p) { ::munmap(p, sizeof *p); });
}

ChildProcess ChildProcess::start(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // Only fork-safe work until the body builds its own world; _exit so the parent's static objects
        // are not destroyed a second time.
        close_inherited_descriptors();
        log_after_fork_in_child();
        // The agent blocks its stop signals in every thread; a job must be stoppable by them.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    ChildProcess child(pid);
    child.reaped_ = false;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    // Let go without waiting: a thread of its own collects the child whenever it ends.
    const pid_t pid = pid_;
    reaped_ = true;
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child becomes a zombie until the agent exits.
    }
}

bool ChildProcess::alive() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) {
        return true;
    }
    if (r == pid_) {
        status_ = status;
    }
    reaped_ = true;  // ended, or no longer ours to wait for
    return false;
}

int ChildProcess::join() {
    while (!reaped_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == pid_) {
            status_ = status;
        }
        reaped_ = true;
    }
    return status_;
}

bool ChildProcess::join_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ChildProcess::kill(int signum) const {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, signum);
    }
}

}  // namespace vok::platform
