// What the agent can tell of the latest job it put in its background slot: an installation or a terminal
// session, whether it still runs, how it ended, and the end of an installation's output. The server asks
// with {"type": "agent", "service": "job"}, a request of this agent's own that servers which never send it
// do not notice.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/output_tail.hpp"
#include "platform/process.hpp"

namespace vok {

// What an answer keeps of a job's output: its last bytes, credentials masked.
inline constexpr std::size_t kJobOutputLimit = 4096;

// Thread contract: not shared; the agent reads and replaces it under its job lock.
class JobRecord {
  public:
    // An installation of `package`, started just now, whose output goes into `output`.
    static JobRecord installation(std::string package, platform::ChildProcess child,
                                  platform::OutputTail output);
    // A terminal session, started just now; its output is the relay's, not kept here.
    static JobRecord terminal_session(platform::ChildProcess child);

    // {"kind", "name", "state", "exit_status", "started", "ended", "output"}: "install" or "terminal"; the
    // package name or null; "running", "succeeded" (exit status 0) or "failed"; the exit status (128 + the
    // signal's number when a signal ended it) or null while it runs; the start and end in the device report's
    // time form, the end null while it runs; the last bytes of the output, or null for a terminal session.
    platform::Json to_json() const;

  private:
    JobRecord(const char* kind, std::optional<std::string> package, platform::ChildProcess child,
              std::optional<platform::OutputTail> output);

    const char* kind_;
    std::optional<std::string> package_;
    platform::ChildProcess child_;
    std::optional<platform::OutputTail> output_;
    std::chrono::system_clock::time_point started_;
};

// The body of the answer to a "job" request: "ok", "message" and "job" (null when no job has been started
// since the agent started).
platform::Json job_answer(const std::optional<JobRecord>& latest);

// The last `limit` bytes of `output` as an answer may show them: the user-info of URLs masked first, then
// cut at the start of a character; a URL's host part at the very end waits until it is whole. `cut_before`:
// `output` begins where earlier output was cut off.
std::string shown_output(std::string_view output, bool cut_before, std::size_t limit = kJobOutputLimit);

}  // namespace vok
