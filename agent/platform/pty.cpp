#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vok::platform {
namespace {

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
    // Both sides close-on-exec from the start, so no child another thread starts meanwhile inherits them.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) {
        throw_errno("posix_openpt");
    }
    char name[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        throw_errno("ptsname");
    }
    const UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        throw_errno("open", name);
    }
    set_window_size(master.get(), initial);

    SpawnOptions options;
    options.stdin_fd = options.stdout_fd = options.stderr_fd = slave.get();
    options.new_session = true;
    options.controlling_terminal = true;
    options.search_path = true;
    options.workdir = workdir;
    options.environment = environment;
    ChildProcess process = ChildProcess::spawn(argv, options);
    // Non-blocking, so a full terminal cannot hold a writer and a read never waits.
    master.set_nonblocking();
    return {std::move(master), std::move(process)};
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
    if (FileDescriptor(fd).write_all(data, stall_limit) < data.size()) {
        if (errno == ETIMEDOUT) {
            throw std::system_error(ETIMEDOUT, std::generic_category(), "write: the terminal takes no input");
        }
        throw_errno("write");
    }
}

}  // namespace vok::platform
