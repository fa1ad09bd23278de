// Text from peers as it goes into a log line. A relay frame, a forwarded body, an answer or a parser message
// that quotes one is written with its line ends and other control characters escaped, so that no peer can
// forge a log line, and cut after a few KiB with the whole length noted, so that no peer can flood the
// journal. The message around it keeps its own wording.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vok::platform {

// What a log line keeps of one piece of peer text.
inline constexpr std::size_t kLogTextLimit = 4096;

// `text` with CR and LF written as \r and \n, the other control characters, DEL and bytes that are not
// UTF-8 as \xNN (tab is kept). When the result would pass `limit` bytes it is cut at a character and ends
// with " ...[cut: N bytes in all]", N being the length of `text`.
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);

// `value` in the agent's JSON text form with credentials masked as redact_for_log masks them, cut likewise;
// N is then the length of the whole masked text.
std::string log_json(const Json& value, std::size_t limit = kLogTextLimit);

}  // namespace vok::platform
