// Child processes of the (multithreaded) agent, and the stop signal an agent gives a child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vok::platform {

// A stop word from one process to another that needs no shared memory: a pipe whose write end only the
// maker holds. `set` closes that end; whoever holds the read end (in this process or in a child that
// inherited it) sees end of file from then on. The kernel closes the write end when the maker dies, so a
// child also sees it when the agent is gone.
//
// Thread contract: set, is_set and wait_for may be called from any thread at any time.
class StopSignal {
  public:
    // A new pipe, both ends close-on-exec. Throws std::system_error.
    StopSignal();
    // The read end a child inherited; set does nothing there.
    explicit StopSignal(UniqueFd read_end);
    ~StopSignal();
    // A moved-to signal holds the other's ends; not while another thread uses either.
    StopSignal(StopSignal&& other) noexcept;
    StopSignal& operator=(StopSignal&& other) noexcept;

    // Closes the write end; a second call does nothing.
    void set();
    bool is_set() const { return wait_for(std::chrono::milliseconds(0)); }
    // Waits at most `limit` for the signal; true once it is set.
    bool wait_for(std::chrono::milliseconds limit) const;
    // The end a child inherits.
    int read_fd() const { return read_end_.get(); }
    // Drops this process's copy of the read end once a child has inherited it; is_set and wait_for are
    // then the child's to call.
    void close_read_end() { read_end_.reset(); }

  private:
    UniqueFd read_end_;
    std::atomic<int> write_end_{-1};
};

// What a child starts with, besides standard input, output and error, which it shares with the agent.
struct SpawnOptions {
    // Descriptors the child gets as 3, 4, ... in this order; every other one above 2 is closed.
    std::vector<int> pass_fds;
    // The child leads a session of its own, so a Ctrl-C or hang-up meant for the agent's terminal (its
    // process group) never reaches it.
    bool new_session = true;
    // When set, the program executed is this open file (argv[0] is then only the name it is given).
    int program_fd = -1;
};

// Owner of one child process, started with fork and an immediate exec: between the two only
// async-signal-safe calls, so no lock another thread held at the fork can matter. The child starts with
// every signal at its default action and none blocked.
//
// A watcher thread waits for the child and reaps it the moment it ends, so an ended child is never left a
// zombie, whether its handle is kept (alive() is then false), dropped or never asked again.
//
// Thread contract: every member may be called from any thread.
class ChildProcess {
  public:
    // Starts `argv[0]` (a path; no PATH search), or `options.program_fd`, with `argv` and this process's
    // environment. Throws
    // std::system_error when the child cannot be made or the program cannot be executed.
    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept = default;
    ChildProcess& operator=(ChildProcess&& other) noexcept = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Neither waits nor kills: the watcher goes on and reaps the child whenever it ends.
    ~ChildProcess() = default;

    // Another handle on the same child, for a holder besides its owner (a record of the job, say).
    ChildProcess share() const { return ChildProcess(state_); }

    pid_t pid() const;
    bool alive() const;
    // Waits until the child has ended; returns its wait status.
    int join() const;
    // Waits at most `limit`; true when the child has ended.
    bool join_for(std::chrono::milliseconds limit) const;
    // When the child was seen to end (its reaping); none while it runs.
    std::optional<std::chrono::system_clock::time_point> ended_at() const;
    // Signals the child while it runs; never a process that took its reaped pid.
    void kill(int signum) const;

    struct State;  // shared with the watcher thread; defined in the source

  private:
    explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace vok::platform
