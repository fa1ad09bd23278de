/*
 * Implements the FileDescriptor operations as thin wrappers over write, read, poll and fcntl. They
 * retry EINTR and report failure either through errno or, via throw_errno, as std::system_error.
 */
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <system_error>

namespace vok::platform {

// errno is saved first, because building the message could change it.
void throw_errno(std::string_view call, std::string_view context) {
    const int err = errno;
    std::string what(call);
    if (!context.empty()) {
        what.append(" ").append(context);
    }
    throw std::system_error(err, std::generic_category(), what);
}

std::size_t FileDescriptor::write_all(std::string_view data, std::chrono::milliseconds stall_limit) const {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write would otherwise loop for ever, so it is reported as EIO. Any error
        // other than EAGAIN returns at once with write's errno.
        if (n == 0 || errno != EAGAIN) {
            if (n == 0) {
                errno = EIO;
            }
            return done;
        }
        ::pollfd p{fd_, POLLOUT, 0};
        int r;
        // kNoStallLimit's -1 becomes poll's wait without a time-out. If poll itself fails, the
        // call returns with poll's errno.
        while ((r = ::poll(&p, 1, static_cast<int>(stall_limit.count()))) < 0 && errno == EINTR) {
        }
        if (r == 0) {
            errno = ETIMEDOUT;
        }
        if (r <= 0) {
            return done;
        }
    }
    return done;
}

ssize_t FileDescriptor::read_some(void* buffer, std::size_t size) const {
    ssize_t n;
    while ((n = ::read(fd_, buffer, size)) < 0 && errno == EINTR) {
    }
    return n;
}

void FileDescriptor::set_nonblocking() const {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_errno("fcntl(O_NONBLOCK)");
    }
}

void FileDescriptor::set_close_on_exec() const {
    if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0) {
        throw_errno("fcntl(FD_CLOEXEC)");
    }
}

}  // namespace vok::platform
