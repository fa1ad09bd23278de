// The last bytes a child process wrote on its standard output and error, for the agent to show on request.
//
// The child keeps them itself, in a small memory file that the agent made and mapped before the child
// started: the agent runs no reader for it and never blocks on it, and a child whose agent has gone (a
// stop does not interrupt an installation) writes on as before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.hpp"

namespace vok::platform {

// A ring of the last kCapacity bytes written, in memory shared between the processes that map it.
//
// Thread contract: one writer at a time (append), in any process; snapshot from any thread of any process
// at any time: a seqlock lets it take a consistent copy, retrying while a write is under way.
class OutputTail {
  public:
    static constexpr std::size_t kCapacity = 8192;

    // A new, empty ring in a memory file. Throws std::system_error.
    OutputTail();
    // The ring in a memory file another process made (handed down as a descriptor).
    explicit OutputTail(UniqueFd file);
    ~OutputTail();
    OutputTail(OutputTail&& other) noexcept;
    OutputTail& operator=(OutputTail&& other) noexcept;

    // The memory file, to hand to a child; -1 once closed. The mapping does not need it.
    int fd() const { return file_.get(); }
    void close_fd() { file_.reset(); }

    void append(std::string_view bytes);

    struct Snapshot {
        std::string bytes;        // the last bytes written, at most kCapacity
        std::uint64_t total = 0;  // how many were written in all
    };
    Snapshot snapshot() const;

    struct Shared;  // the mapped layout; defined in the source

  private:
    void map();
    void unmap();

    UniqueFd file_;
    Shared* shared_ = nullptr;
};

// Sends this process's standard output and error through pipes: a thread copies each to where it went
// before and appends it to `tail`. Programs started meanwhile inherit the pipes, so their output is kept
// too.
//
// Thread contract: construct and finish on one thread; the copying thread is the tail's only writer.
class OutputCapture {
  public:
    // Throws std::system_error when the pipes cannot be made.
    explicit OutputCapture(OutputTail& tail);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Gives standard output and error back and copies what is still on its way: until every program that
    // inherited the pipes has closed them, or `limit` has passed. A second call does nothing.
    void finish(std::chrono::milliseconds limit = std::chrono::seconds(2));

  private:
    void copy_loop();

    OutputTail& tail_;
    UniqueFd saved_[2];  // the original standard output and error
    UniqueFd read_[2];   // the pipes' read ends
    UniqueFd quit_read_;
    UniqueFd quit_write_;
    std::atomic<long long> finish_limit_ms_{0};  // set before the quit pipe closes
    std::thread thread_;
};

}  // namespace vok::platform
