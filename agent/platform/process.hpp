// Child processes forked from the (multithreaded) agent, and the flag an agent shares with them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vok::platform {

// A flag in a MAP_SHARED page made before the fork: the agent sets it, the child only tests it. Copies
// share the same page.
class SharedStopFlag {
public:
    SharedStopFlag();
    void set() const { flag_->store(true); }
    bool is_set() const { return flag_->load(); }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must work across processes");
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Owner of one forked child.
//
// Thread contract: one thread uses a handle at a time (the agent guards its job slot with a mutex).
class ChildProcess {
public:
    // Forks. The child closes every descriptor above standard error, marks the logger as forked, runs
    // `body` and ends with _exit(its result); an exception ends it with status 1. Throws std::system_error
    // when fork fails.
    static ChildProcess start(const std::function<int()>& body);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still unreaped is handed to a reaper, never waited for here and never left a zombie.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // True while the child runs; reaps it once it has ended.
    bool alive();
    // Waits until the child has ended; returns its wait status.
    int join();
    // Waits at most `limit`; true when the child has ended.
    bool join_for(std::chrono::milliseconds limit);
    void kill(int signum) const;

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    void release() noexcept;

    pid_t pid_ = -1;
    bool reaped_ = true;
    int status_ = 0;
};

}  // namespace vok::platform
