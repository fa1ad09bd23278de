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
    // A longer text is kept cut to this size with a note of what was left out, so 500 answers of the largest
    // size a device may send cannot fill the memory.
    static constexpr std::size_t kMaxText = 1 << 20;

    void add(const std::string& device, std::string_view direction, std::string_view text);

    // {"entries": [...]} with every kept entry whose seq is greater than `after`.
    Json entries_after(std::uint64_t after) const;

  private:
    struct Entry {
        std::uint64_t seq;
        std::string time;
        std::string device;
        std::string direction;
        std::string text;
    };
    std::deque<Entry> entries_;
    std::uint64_t next_seq_ = 1;
};

}  // namespace vok::devserver
