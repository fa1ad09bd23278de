#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace vok::platform {
namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// In the forked child, before exec: only async-signal-safe calls (the parent has other threads).
[[noreturn]] void exec_in_child(char* const* argv, char* const* envp, const char* workdir) {
    if (::chdir(workdir) != 0) {
        ::_exit(127);
    }
    // The agent ignores SIGPIPE and blocks its stop signals; an ignored disposition and the mask would
    // both outlive exec and reach the shell and everything it runs.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
            ::close(static_cast<int>(fd));
        }
    }
    ::execvpe(argv[0], argv, envp);  // glibc's PATH search works on the stack: no allocation
    ::_exit(127);
}

::winsize to_winsize(WindowSize size) {
    ::winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.xpixel;
    ws.ws_ypixel = size.ypixel;
    return ws;
}

}  // namespace

PtyChild spawn_on_pty(const std::vector<std::string>& argv, const std::string& workdir, WindowSize initial,
                      const std::vector<std::string>& environment) {
    if (argv.empty()) {
        throw std::invalid_argument("spawn_on_pty: no program");
    }
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    ::winsize ws = to_winsize(initial);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        throw_errno("forkpty");
    }
    if (pid == 0) {
        exec_in_child(args.data(), envp.data(), workdir.c_str());
    }
    // Close-on-exec, so no later child of this process inherits the terminal; non-blocking, so a full
    // terminal cannot hold a writer and a read never waits.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return {master, pid};
}

void set_window_size(int master, WindowSize size) {
    const ::winsize ws = to_winsize(size);
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
        throw_errno("ioctl(TIOCSWINSZ)");
    }
}

WindowSize get_window_size(int master) {
    ::winsize ws{};
    if (::ioctl(master, TIOCGWINSZ, &ws) != 0) {
        throw_errno("ioctl(TIOCGWINSZ)");
    }
    return {ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    ::pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0) {
        if (errno == EINTR) {
            return false;
        }
        throw_errno("poll");
    }
    if (r > 0 && (p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        throw_errno("poll");
    }
    // POLLHUP and POLLERR count as readable: the read that follows reports what happened.
    return r > 0;
}

std::string read_ready(int fd, std::size_t max_bytes) {
    std::string out(max_bytes, '\0');
    std::size_t got = 0;
    while (got < max_bytes) {
        const ssize_t n = ::read(fd, out.data() + got, max_bytes - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (!wait_readable(fd, std::chrono::milliseconds(0))) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (got > 0) {
            break;  // what came before the failure is delivered; the next call meets it again
        }
        if (n == 0) {
            throw std::system_error(EIO, std::generic_category(), "read: end of file");
        }
        if (errno == EAGAIN) {
            break;
        }
        throw_errno("read");
    }
    out.resize(got);
    return out;
}

void write_all(int fd, std::string_view data, std::chrono::milliseconds stall_limit) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            throw_errno("write");
        }
        ::pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(stall_limit.count()));
        if (r == 0) {
            throw std::system_error(ETIMEDOUT, std::generic_category(), "write: the terminal takes no input");
        }
        if (r < 0 && errno != EINTR) {
            throw_errno("poll");
        }
    }
}

}  // namespace vok::platform
