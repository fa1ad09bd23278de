#include "job_state.hpp"

#include <sys/wait.h>

#include "platform/redact.hpp"
#include "vokglobals.hpp"

namespace vok {

JobRecord::JobRecord(const char* kind, std::optional<std::string> package, platform::ChildProcess child,
                     std::optional<platform::OutputTail> output)
    : kind_(kind),
      package_(std::move(package)),
      child_(std::move(child)),
      output_(std::move(output)),
      started_(std::chrono::system_clock::now()) {}

JobRecord JobRecord::installation(std::string package, platform::ChildProcess child,
                                  platform::OutputTail output) {
    return JobRecord("install", std::move(package), std::move(child), std::move(output));
}

JobRecord JobRecord::terminal_session(platform::ChildProcess child) {
    return JobRecord("terminal", std::nullopt, std::move(child), std::nullopt);
}

platform::Json JobRecord::to_json() const {
    platform::Json exit_status = nullptr;
    platform::Json ended = nullptr;
    const char* state = "running";
    if (!child_.alive()) {
        const int status = child_.join();  // ended: at once, once its watcher has reaped it
        const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        exit_status = code;
        state = code == 0 ? "succeeded" : "failed";
        if (const auto when = child_.ended_at()) {
            ended = iso_local_time(*when);
        }
    }
    platform::Json job = platform::Json::object();
    job["kind"] = kind_;
    job["name"] = package_ ? platform::Json(*package_) : platform::Json(nullptr);
    job["state"] = state;
    job["exit_status"] = std::move(exit_status);
    job["started"] = iso_local_time(started_);
    job["ended"] = std::move(ended);
    platform::Json output = nullptr;
    if (output_) {
        const auto tail = output_->snapshot();
        output = shown_output(tail.bytes, tail.total > tail.bytes.size());
    }
    job["output"] = std::move(output);
    return job;
}

platform::Json job_answer(const std::optional<JobRecord>& latest) {
    platform::Json body = platform::Json::object();
    body["ok"] = true;
    body["message"] = latest ? "" : "no job has been started since the agent started";
    body["job"] = latest ? latest->to_json() : platform::Json(nullptr);
    return body;
}

std::string shown_output(std::string_view output, bool cut_before, std::size_t limit) {
    if (cut_before) {
        // What is left of a URL's host part whose scheme went with the cut could hold a password that no
        // longer looks like one: drop up to where such a part would end.
        const std::size_t end = output.find_first_of(platform::kAuthorityEnds);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end);
    }
    // A host part still being written (the job runs on) may not show its '@' yet: it waits for the next look.
    const std::size_t scheme = output.rfind("://");
    if (scheme != std::string_view::npos &&
        output.find_first_of(platform::kAuthorityEnds, scheme + 3) == std::string_view::npos) {
        output.remove_suffix(output.size() - (scheme + 3));
    }
    // Masked before the cut to the limit, so that each URL is judged whole.
    std::string masked = platform::redact_urls(output);
    if (masked.size() <= limit) {
        return masked;
    }
    std::size_t start = masked.size() - limit;
    while (start < masked.size() && (static_cast<unsigned char>(masked[start]) & 0xC0) == 0x80) {
        ++start;  // never half a character
    }
    return masked.substr(start);
}

}  // namespace vok
