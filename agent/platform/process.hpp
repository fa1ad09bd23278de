// Child processes of the (multithreaded) agent, and the stop signal an agent gives a child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A memory file holding `text`, close-on-exec, to hand to a child: any size, written in full before the
// child exists, and never on a command line. Throws std::system_error.
UniqueFd memory_file_with(std::string_view text);
// All of a file from its start, whatever its offset (a child's copy of a memory file shares the writer's).
// Throws std::system_error.
std::string read_whole_file(FileDescriptor fd);
// This program, opened once and kept (close-on-exec): executed through the descriptor, it is the very
// binary that runs (also once a package upgrade has replaced the file), and a launcher such as valgrind,
// for which /proc/self/exe names the launcher itself, hands out the program it runs. Throws
// std::system_error.
int own_program();

// What a child starts with. Whatever is set, the child gets every signal at its default action and none
// blocked, and no descriptor of the agent's beyond those named here.
struct SpawnOptions {
    // Descriptors the child gets as 3, 4, ... in this order; every other one above 2 is closed.
    std::vector<int> pass_fds;
    // What the child gets as standard input, output and error; -1: the agent's own.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The child leads a session of its own, so a Ctrl-C or hang-up meant for the agent's terminal (its
    // process group) never reaches it.
    bool new_session = true;
    // With new_session: standard input (a terminal's slave side) becomes the session's controlling terminal.
    bool controlling_terminal = false;
    // When set, the program executed is this open file (argv[0] is then only the name it is given).
    int program_fd = -1;
    // argv[0] is looked up in PATH (else it is a path).
    bool search_path = false;
    // The child starts there; empty: the agent's working directory.
    std::string workdir;
    // "NAME=value" entries, the child's whole environment; none: the agent's.
    std::optional<std::vector<std::string>> environment;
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
    // Starts `argv[0]`, or `options.program_fd`, with `argv`. Throws std::system_error when the child
    // cannot be made ("fork: ...") or the program cannot be executed ("exec: ...").
    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    // No child: pid() is -1, alive() false, and waiting returns at once.
    ChildProcess() = default;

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
    // Ends the child within `grace`: `signum` to its process group (a child that leads a session of its own
    // leads that group; otherwise to the child alone), a wait of at most `grace`, then SIGKILL the same way,
    // and waits until it has been reaped. The group is signalled only while the child is not yet reaped,
    // so its number cannot have passed to anyone else. Returns the child's wait status.
    int end_within(std::chrono::milliseconds grace, int signum = SIGTERM) const;

    struct State;  // shared with the watcher thread; defined in the source

  private:
    explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace vok::platform
