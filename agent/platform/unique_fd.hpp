// File descriptors: a view with the few operations the agent needs (each retries EINTR once, here), an
// owner that closes it, and the one way a failed system call becomes an exception.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vok::platform {

// Throws std::system_error with the current errno; what() reads "<call> <context>: <reason>" (or
// "<call>: <reason>" without a context).
[[noreturn]] void throw_errno(std::string_view call, std::string_view context = {});

// No time limit for a descriptor that does not take data.
inline constexpr std::chrono::milliseconds kNoStallLimit{-1};

// A descriptor this does not own: copies freely, never closes.
class FileDescriptor {
  public:
    constexpr FileDescriptor() = default;
    constexpr explicit FileDescriptor(int fd) : fd_(fd) {}

    constexpr int get() const { return fd_; }
    constexpr explicit operator bool() const { return fd_ >= 0; }

    // Writes all of `data`. On a non-blocking descriptor that takes nothing, waits at most `stall_limit` for
    // room each time (kNoStallLimit: for ever), then fails with ETIMEDOUT. Returns how many bytes were
    // written: less than data.size() only on failure, errno then telling why.
    std::size_t write_all(std::string_view data, std::chrono::milliseconds stall_limit = kNoStallLimit) const;
    // One read(2): the byte count, 0 at end of file, -1 with errno on failure (never EINTR).
    ssize_t read_some(void* buffer, std::size_t size) const;
    // Throw std::system_error.
    void set_nonblocking() const;
    void set_close_on_exec() const;

  protected:
    int fd_ = -1;
};

// Owns a descriptor: move-only, closes it on destruction or reset.
class UniqueFd : public FileDescriptor {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : FileDescriptor(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : FileDescriptor(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
};

}  // namespace vok::platform
