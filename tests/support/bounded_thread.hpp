// A thread whose join has a time limit: a test whose thread does not end in time ends the test program at
// once with a message, instead of hanging it until CTest's own limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace vok::test {

class BoundedThread {
  public:
    BoundedThread() = default;
    template <class Body>
    BoundedThread(std::string what, Body body) : what_(std::move(what)) {
        std::promise<void> done;
        ended_ = done.get_future();
        thread_ = std::thread([body = std::move(body), done = std::move(done)]() mutable {
            body();
            done.set_value();
        });
    }
    BoundedThread(BoundedThread&&) noexcept = default;
    BoundedThread& operator=(BoundedThread&& other) noexcept {
        join();
        what_ = std::move(other.what_);
        thread_ = std::move(other.thread_);
        ended_ = std::move(other.ended_);
        return *this;
    }
    ~BoundedThread() { join(); }

    void join(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!thread_.joinable()) {
            return;
        }
        if (ended_.wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
        }
        thread_.join();
    }

  private:
    std::string what_;
    std::thread thread_;
    std::future<void> ended_;
};

}  // namespace vok::test
