// Named loggers in a dotted hierarchy, and the agent's log line.
//
// Loggers live for the whole process. A record goes to the handlers of its logger and then to those of each
// ancestor; a logger without a level takes its nearest ancestor's, or WARNING. Logging takes no lock: the
// hierarchy is fixed when a logger is made (ancestors are made with it), levels and handler slots are
// atomics, and the stderr handler writes each line with one write(2), so forked children never deadlock on
// a lock another thread held at the fork.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vok::platform {

enum class LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

std::string_view level_name(LogLevel level);

// "debug", "info", "warning" or "error" (in any case) as a level; none for anything else.
std::optional<LogLevel> parse_log_level(std::string_view text);

struct LogRecord {
    std::time_t time;
    std::string_view logger_name;
    LogLevel level;
    std::string_view message;
};

class LogHandler {
  public:
    virtual ~LogHandler() = default;
    virtual void emit(const LogRecord& record) = 0;
};

// "2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Already registered\n"
std::string format_log_line(const LogRecord& record);

// Whether standard error is a stream into the journal: $JOURNAL_STREAM names its device and inode.
bool stderr_is_journal();

// Writes each record as one line to standard error with a single write(2). When the journal reads the
// lines, each one starts with the syslog priority of its level ("<7>" DEBUG, "<6>" INFO, "<4>" WARNING,
// "<3>" ERROR), which the journal takes off and keeps as the entry's priority; the rest of the line is the
// same either way.
class StderrLogHandler final : public LogHandler {
  public:
    StderrLogHandler() : StderrLogHandler(stderr_is_journal()) {}
    explicit StderrLogHandler(bool journal_priorities) : journal_priorities_(journal_priorities) {}
    void emit(const LogRecord& record) override;

  private:
    bool journal_priorities_;
};

class Logger {
  public:
    static constexpr size_t kMaxHandlers = 4;

    // The logger of this dotted name, made on first use with all its ancestors.
    static Logger& get(std::string_view name);

    const std::string& name() const { return name_; }
    Logger* parent() const { return parent_; }

    void set_level(LogLevel level) { level_.store(level); }
    LogLevel effective_level() const;

    // The handler must outlive every record logged while it is attached.
    void add_handler(LogHandler* handler);
    void remove_handler(LogHandler* handler);

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::DEBUG, message); }
    void info(std::string_view message) const { log(LogLevel::INFO, message); }
    void warning(std::string_view message) const { log(LogLevel::WARNING, message); }
    void error(std::string_view message) const { log(LogLevel::ERROR, message); }

    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

  private:
    std::string name_;
    Logger* parent_;
    std::atomic<LogLevel> level_{LogLevel::NOTSET};
    std::array<std::atomic<LogHandler*>, kMaxHandlers> handlers_{};
};

}  // namespace vok::platform
