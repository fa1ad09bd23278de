#include "e2e_agent.hpp"

#include <atomic>
#include <regex>

#include "token_maker.hpp"

namespace vok::test {

std::string device_token_for(const std::string& ws_url) {
    static std::atomic<int> serial{0};
    return make_token(Json{{"sub", {{"websocket_server", ws_url}}}, {"dev", serial++}});
}

int logged_seconds(const std::string& log, const std::string& prefix) {
    const std::regex re(prefix + "(\\d+) seconds");
    std::smatch m;
    return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

std::string terminal_connect(const std::string& relay_url, const std::string& room) {
    return to_json_text(Json{{"type", "agent"},
                             {"service", "terminal"},
                             {"action", "connect"},
                             {"websocket_ip", relay_url},
                             {"room_id", room}});
}

}  // namespace vok::test
