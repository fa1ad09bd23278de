#include "platform/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/unique_fd.hpp"

namespace vok::platform {
namespace {

// The UTC offset of the minute last logged, so the hot path does no time zone work but once a minute.
// Zones change their clocks on a whole minute, on the half hour or the quarter hour in some (Lord Howe,
// Newfoundland, the Chatham Islands), so a minute's offset holds for the whole minute. Minute and offset
// share one atomic word, so no thread pairs one minute's offset with another minute.
std::atomic<std::uint64_t> g_offset_cache{0};  // (minute + 1) << 32 | (offset + 2^31); 0: nothing yet

long utc_offset(std::time_t now) {
    const auto minute = static_cast<std::uint64_t>(now / 60 + 1) & 0xFFFFFFFFU;
    const std::uint64_t cached = g_offset_cache.load(std::memory_order_relaxed);
    if (cached >> 32 == minute) {
        return static_cast<long>(static_cast<std::int64_t>(cached & 0xFFFFFFFFU) - (std::int64_t{1} << 31));
    }
    std::tm local{};
    const long offset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    g_offset_cache.store(minute << 32 | static_cast<std::uint64_t>(offset + (std::int64_t{1} << 31)),
                         std::memory_order_relaxed);
    return offset;
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm): no C library call, no lock.
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

void append_digits(std::string& out, long value, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || n < width);
    while (n > 0) {
        out += buf[--n];
    }
}

struct Registry {
    std::mutex mutex;  // only for making loggers, never on the logging path
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: loggers outlive every component
    return *r;
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARNING:
            return "WARNING";
        case LogLevel::ERROR:
            return "ERROR";
        case LogLevel::NOTSET:
            break;
    }
    return "NOTSET";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (const LogLevel level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR}) {
        std::string name(level_name(level));
        for (char& c : name) {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == name) {
            return level;
        }
    }
    return std::nullopt;
}

bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    // "<device>:<inode>", both in decimal, as the service manager writes it.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int end = 0;
    if (std::sscanf(stream, "%llu:%llu%n", &device, &inode, &end) != 2 || stream[end] != '\0') {
        return false;
    }
    return device == static_cast<unsigned long long>(st.st_dev) &&
           inode == static_cast<unsigned long long>(st.st_ino);
}

std::string format_log_line(const LogRecord& record) {
    const long offset = utc_offset(record.time);
    const long local = static_cast<long>(record.time) + offset;
    long days = local / 86400;
    long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);

    std::string line;
    line.reserve(64 + record.logger_name.size() + record.message.size());
    append_digits(line, year, 4);
    line += '-';
    append_digits(line, month, 2);
    line += '-';
    append_digits(line, day, 2);
    line += 'T';
    append_digits(line, secs / 3600, 2);
    line += ':';
    append_digits(line, secs / 60 % 60, 2);
    line += ':';
    append_digits(line, secs % 60, 2);
    const long abs_offset = offset < 0 ? -offset : offset;
    line += offset < 0 ? '-' : '+';
    append_digits(line, abs_offset / 3600, 2);
    append_digits(line, abs_offset / 60 % 60, 2);
    line += " - ";
    line += record.logger_name;
    line += " - ";
    line += level_name(record.level);
    line += " - ";
    line += record.message;
    line += '\n';
    return line;
}

namespace {

std::string_view journal_priority(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG:
            return "<7>";
        case LogLevel::INFO:
            return "<6>";
        case LogLevel::WARNING:
            return "<4>";
        case LogLevel::ERROR:
            return "<3>";
        case LogLevel::NOTSET:
            break;
    }
    return "<6>";
}

// The journal reads a stream line by line: every line of a message that spans several gets the priority.
std::string with_journal_priority(const std::string& line, LogLevel level) {
    const std::string_view priority = journal_priority(level);
    std::string out;
    out.reserve(line.size() + priority.size());
    size_t start = 0;
    while (start < line.size()) {
        const size_t end = line.find('\n', start);
        const size_t next = end == std::string::npos ? line.size() : end + 1;
        out += priority;
        out.append(line, start, next - start);
        start = next;
    }
    return out;
}

}  // namespace

void StderrLogHandler::emit(const LogRecord& record) {
    const std::string line = journal_priorities_
                                 ? with_journal_priority(format_log_line(record), record.level)
                                 : format_log_line(record);
    // One write for the whole line keeps lines of threads and children apart; only a partial write (a line
    // larger than the pipe's buffer) continues with a second one. A failure has nowhere left to be reported,
    // and a full non-blocking stderr drops the rest of the line instead of holding the thread.
    FileDescriptor(STDERR_FILENO).write_all(line, std::chrono::milliseconds(0));
}

Logger& Logger::get(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Logger* parent = nullptr;
    size_t pos = 0;
    // Make every ancestor first, so each logger knows its parent for good.
    while (true) {
        const size_t dot = name.find('.', pos);
        const std::string_view prefix = name.substr(0, dot);
        auto it = r.loggers.find(prefix);
        if (it == r.loggers.end()) {
            it = r.loggers.emplace(std::string(prefix), std::make_unique<Logger>(std::string(prefix), parent))
                     .first;
        }
        if (dot == std::string_view::npos) {
            return *it->second;
        }
        parent = it->second.get();
        pos = dot + 1;
    }
}

LogLevel Logger::effective_level() const {
    for (const Logger* l = this; l != nullptr; l = l->parent_) {
        const LogLevel level = l->level_.load(std::memory_order_relaxed);
        if (level != LogLevel::NOTSET) {
            return level;
        }
    }
    return LogLevel::WARNING;
}

void Logger::add_handler(LogHandler* handler) {
    for (auto& slot : handlers_) {
        LogHandler* expected = nullptr;
        if (slot.compare_exchange_strong(expected, handler)) {
            return;
        }
    }
}

void Logger::remove_handler(LogHandler* handler) {
    for (auto& slot : handlers_) {
        LogHandler* expected = handler;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (level < effective_level()) {
        return;
    }
    const LogRecord record{std::time(nullptr), name_, level, message};
    for (const Logger* l = this; l != nullptr; l = l->parent_) {
        for (const auto& slot : l->handlers_) {
            if (LogHandler* h = slot.load(std::memory_order_acquire)) {
                h->emit(record);
            }
        }
    }
}

}  // namespace vok::platform
