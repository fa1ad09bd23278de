/*
 * Keeps a bounded, numbered log of messages: add masks credentials, cuts a long text, stamps the
 * entry with the next sequence number and the current time, then drops the oldest entries until
 * both the count bound and the byte bound hold again. entries_after lets a poller fetch only what
 * it has not yet seen by passing the last seq it received.
 */
#include "message_log.hpp"

#include <chrono>

#include "platform/redact.hpp"
#include "state.hpp"

namespace vok::devserver {
namespace {

// `text` cut to at most `max` bytes, never inside a UTF-8 sequence, with a note of what was left out.
std::string cut(std::string text, std::size_t max) {
    if (text.size() <= max) {
        return text;
    }
    std::size_t end = max;
    // Backs up over continuation bytes (10xxxxxx) so the cut falls before a lead byte; e.g. max 5
    // with a three-byte character at bytes 4–6 moves end from 5 to 4.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    const std::size_t whole = text.size();
    text.resize(end);
    text += "... [cut: " + std::to_string(whole) + " bytes in all]";
    return text;
}

}  // namespace

std::size_t MessageLog::size_of(const Entry& entry) {
    // The sum that add counts into bytes_ and the loop below counts out; both must use this same
    // formula or bytes_ drifts.
    return sizeof(Entry) + entry.time.size() + entry.device.size() + entry.direction.size() +
           entry.text.size();
}

void MessageLog::add(const std::string& device, std::string_view direction, std::string_view text) {
    Entry entry{next_seq_++, iso_time(std::chrono::system_clock::now()), device, std::string(direction),
                cut(platform::redact_payload(text), kMaxText)};
    bytes_ += size_of(entry);
    entries_.push_back(std::move(entry));
    while (entries_.size() > kCapacity || bytes_ > kMaxBytes) {
        bytes_ -= size_of(entries_.front());
        entries_.pop_front();
    }
}

platform::Json MessageLog::entries_after(std::uint64_t after) const {
    platform::Json entries = platform::Json::array();
    for (const auto& e : entries_) {
        if (e.seq > after) {
            entries.push_back(platform::Json{{"seq", e.seq},
                                             {"time", e.time},
                                             {"device", e.device},
                                             {"direction", e.direction},
                                             {"text", e.text}});
        }
    }
    return platform::Json{{"entries", std::move(entries)}};
}

}  // namespace vok::devserver
