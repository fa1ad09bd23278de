// Collects the agent's log lines in a test, as the agent's own handler would write them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging.hpp"

namespace vok::test {

// Attaches itself to the root logger "VokAgentDaemon" at level DEBUG for its lifetime.
class LogCapture final : public platform::LogHandler {
  public:
    explicit LogCapture(const std::string& logger_name = "VokAgentDaemon");
    ~LogCapture() override;

    void emit(const platform::LogRecord& record) override;

    // "logger - LEVEL - message" of every record so far.
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    // Waits until a line holds `text`; false after `limit`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    void clear();

  private:
    platform::Logger& logger_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace vok::test
