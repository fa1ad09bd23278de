// A datagram socket that stands in for the service manager's notification socket ($NOTIFY_SOCKET): it
// collects every message sent to it, with the time it arrived.
//
// Thread contract: every member may be called from any thread; a reader thread collects the messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vok::test {

class NotifySocket {
  public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        std::string text;
        Clock::time_point arrived;
    };

    // Binds to `path` (a file that must not exist yet).
    explicit NotifySocket(std::string path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }
    std::vector<Message> messages() const;
    std::vector<std::string> texts() const;
    size_t count(const std::string& text) const;
    // Waits until `text` has arrived `times` times; false after `within`.
    bool wait_for(const std::string& text, std::chrono::milliseconds within, size_t times = 1) const;

  private:
    std::string path_;
    platform::UniqueFd fd_;
    platform::UniqueFd stop_read_;
    platform::UniqueFd stop_write_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Message> messages_;
    std::thread reader_;
};

}  // namespace vok::test
