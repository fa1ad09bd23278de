/*
 * Redirects a descriptor into a non-blocking pipe and keeps a duplicate of the original to restore
 * on destruction. text drains whatever the pipe holds into captured_ and returns everything
 * collected so far.
 */
#include "fd_capture.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>

namespace vok::test {

FdCapture::FdCapture(int fd) : fd_(fd), saved_(dup(fd)) {
    int p[2];
    if (saved_ < 0 || pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot capture descriptor");
    }
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);  // room for what a test writes without a reader thread
    dup2(p[1], fd_);
    close(p[1]);
    read_end_ = p[0];
}

FdCapture::~FdCapture() {
    dup2(saved_, fd_);
    close(saved_);
    close(read_end_);
}

std::string FdCapture::text() {
    char buf[65536];
    ssize_t n;
    // The read end is non-blocking, so the loop stops once the pipe is empty.
    while ((n = read(read_end_, buf, sizeof buf)) > 0) {
        captured_.append(buf, static_cast<size_t>(n));
    }
    return captured_;
}

}  // namespace vok::test
