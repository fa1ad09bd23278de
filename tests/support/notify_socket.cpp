/*
 * Binds a Unix-domain datagram socket at a path and, from a background reader thread, records each
 * datagram received there with its arrival time. The reader blocks in poll on the socket and on
 * the read end of a pipe; the destructor writes one byte to the pipe to stop it, joins it and then
 * removes the socket file. Queries copy or count the recorded messages under the same mutex, and
 * wait_for sleeps until enough exact matches have arrived.
 */
#include "notify_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vok::test {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL inside sun_path.
    if (!fd_ || path_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("cannot make a notification socket at " + path_);
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    reader_ = std::thread([this] {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        char buf[4096];
        while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
            // One datagram per call; a longer one is truncated to 4096 bytes, and MSG_DONTWAIT
            // keeps a wake-up without data from blocking the reader.
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                messages_.push_back({std::string(buf, static_cast<size_t>(n)), Clock::now()});
            }
            changed_.notify_all();
        }
    });
}

NotifySocket::~NotifySocket() {
    const char stop = 0;
    [[maybe_unused]] const ssize_t n = ::write(stop_write_.get(), &stop, 1);
    reader_.join();
    ::unlink(path_.c_str());
}

std::vector<NotifySocket::Message> NotifySocket::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> NotifySocket::texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages()) {
        texts.push_back(m.text);
    }
    return texts;
}

size_t NotifySocket::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    // Counts whole-text matches only, not substrings.
    return static_cast<size_t>(
        std::count_if(messages_.begin(), messages_.end(), [&](const Message& m) { return m.text == text; }));
}

// Counts every matching message, including those recorded before the call, until at least `times`
// are present or `within` runs out.
bool NotifySocket::wait_for(const std::string& text, std::chrono::milliseconds within, size_t times) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] {
        return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(),
                                                 [&](const Message& m) { return m.text == text; })) >= times;
    });
}

}  // namespace vok::test
