// Pieces that the end-to-end tests of the real agent share: a device token for a control server, the
// request texts they send, and the figures they read back from the agent's log.
#pragma once

#include <cstddef>
#include <string>

#include "platform/json.hpp"

namespace vok::test {

// A device token whose claims point the agent at `ws_url`.
std::string device_token_for(const std::string& ws_url);

// Whole seconds in the first log line holding "<prefix>N seconds"; -1 when there is none.
int logged_seconds(const std::string& log, const std::string& prefix);

// The time stamp (whole seconds) of the first log line holding `text`; -1 when there is none. Gaps between
// two such stamps are the agent's own view of time, whatever the test's threads were doing meanwhile.
long long logged_time(const std::string& log, const std::string& text);

// A control request as the server would send it.
std::string terminal_connect(const std::string& relay_url, const std::string& room);
inline const std::string kTerminalDisconnect =
    R"({"type": "agent", "service": "terminal", "action": "disconnect"})";
// A request the agent answers at once with a failure response (no such service).
inline const std::string kCheapRequest = R"({"type": "agent", "service": "status"})";
inline const std::string kCheapAnswer =
    R"({"ok": false, "message": "<class 'KeyError'>", "type": "agent", "service": "status"})";
// kCheapRequest padded to `size` bytes: answered with kCheapAnswer.
std::string request_of_size(std::size_t size);

}  // namespace vok::test
