/*
 * Builds device tokens and control request texts for agent end-to-end tests, and scrapes figures
 * from the agent's log. Logged times are read from the start of the matching line and converted as
 * UTC.
 */
#include "e2e_agent.hpp"

#include <atomic>
#include <ctime>
#include <regex>

#include "token_maker.hpp"

namespace vok::test {

std::string device_token_for(const std::string& ws_url) {
    // The serial makes each token distinct, even across threads, for the same URL.
    static std::atomic<int> serial{0};
    return make_token(platform::Json{{"sub", {{"websocket_server", ws_url}}}, {"dev", serial++}});
}

int logged_seconds(const std::string& log, const std::string& prefix) {
    const std::regex re(prefix + "(\\d+) seconds");
    std::smatch m;
    return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

long long logged_time(const std::string& log, const std::string& text) {
    const size_t hit = log.find(text);
    if (hit == std::string::npos) {
        return -1;
    }
    // Steps back to the start of the matching line, or to offset 0 when the match is on the first
    // line.
    const size_t line = log.rfind('\n', hit) == std::string::npos ? 0 : log.rfind('\n', hit) + 1;
    std::tm tm{};
    // "2024-11-18T11:11:10+0800 - ...": the offset is the same on every line, so it is left out.
    if (strptime(log.c_str() + line, "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
        return -1;
    }
    return static_cast<long long>(timegm(&tm));
}

std::string terminal_connect(const std::string& relay_url, const std::string& room) {
    return platform::to_json_text(platform::Json{{"type", "agent"},
                                                 {"service", "terminal"},
                                                 {"action", "connect"},
                                                 {"websocket_ip", relay_url},
                                                 {"room_id", room}});
}

std::string request_of_size(std::size_t size) {
    const std::string head = R"({"type": "agent", "service": "status", "pad": ")";
    const std::string tail = "\"}";
    // size must be at least head plus tail (47 + 2 bytes); e.g. size 100 pads with 51 x's, so the
    // result is exactly size bytes.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace vok::test
