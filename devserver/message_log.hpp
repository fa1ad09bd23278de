// The recent control messages between the server and its devices, for the console's log view.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vok::devserver {

class MessageLog {
  public:
    static constexpr std::size_t kCapacity = 500;
    // A longer text is kept cut to this size with a note of its whole length: the log is for reading, and the
    // full answer went to whoever asked for it.
    static constexpr std::size_t kMaxText = 64u << 10;
    // The oldest entries go once the kept texts pass this many bytes, so a poll of the whole log stays small
    // whatever the devices send.
    static constexpr std::size_t kMaxBytes = 4u << 20;

    // Keeps `text` with its credentials masked as the agent masks them in its own log (the values of
    // Authorization, Proxy-Authorization, Cookie and Set-Cookie members, the passwords in URLs).
    void add(const std::string& device, std::string_view direction, std::string_view text);

    // {"entries": [...]} with every kept entry whose seq is greater than `after`.
    platform::Json entries_after(std::uint64_t after) const;

    std::size_t bytes() const { return bytes_; }

  private:
    struct Entry {
        std::uint64_t seq;
        std::string time;
        std::string device;
        std::string direction;
        std::string text;
    };
    static std::size_t size_of(const Entry& entry);

    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t next_seq_ = 1;
};

}  // namespace vok::devserver
