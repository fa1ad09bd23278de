#include "message_log.hpp"

#include <chrono>

#include "state.hpp"

namespace vok::devserver {

void MessageLog::add(const std::string& device, std::string_view direction, std::string_view text) {
    std::string kept(text.substr(0, kMaxText));
    if (text.size() > kMaxText) {
        kept += "... [" + std::to_string(text.size() - kMaxText) + " more bytes not kept]";
    }
    entries_.push_back(Entry{next_seq_++, iso_time(std::chrono::system_clock::now()), device,
                             std::string(direction), std::move(kept)});
    if (entries_.size() > kCapacity) {
        entries_.pop_front();
    }
}

Json MessageLog::entries_after(std::uint64_t after) const {
    Json entries = Json::array();
    for (const auto& e : entries_) {
        if (e.seq > after) {
            entries.push_back(Json{{"seq", e.seq},
                                   {"time", e.time},
                                   {"device", e.device},
                                   {"direction", e.direction},
                                   {"text", e.text}});
        }
    }
    return Json{{"entries", std::move(entries)}};
}

}  // namespace vok::devserver
