/*
 * Registers itself as a handler on one named logger for its lifetime and keeps each record it
 * receives as a "logger - LEVEL - message" line under a mutex; wait_for sleeps on a condition
 * variable that emit signals after every new line.
 */
#include "log_capture.hpp"

#include <algorithm>

namespace vok::test {

LogCapture::LogCapture(const std::string& logger_name) : logger_(platform::Logger::get(logger_name)) {
    // Sets the logger's level to DEBUG so debug records are captured as well.
    logger_.set_level(platform::LogLevel::DEBUG);
    logger_.add_handler(this);
}

LogCapture::~LogCapture() {
    logger_.remove_handler(this);
}

void LogCapture::emit(const platform::LogRecord& record) {
    std::string line(record.logger_name);
    line += " - ";
    line += platform::level_name(record.level);
    line += " - ";
    line += record.message;
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so woken waiters need not block at once on the mutex.
    changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

bool LogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first wait, so a matching line already captured returns true
    // at once; matching is by substring.
    return changed_.wait_for(lock, limit, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    // Later waits and counts see only lines emitted after this.
    lines_.clear();
}

}  // namespace vok::test
