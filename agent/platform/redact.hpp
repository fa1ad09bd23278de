// Masking of credentials in what the agent logs. DEBUG is always on and the log ends up in the system
// journal, so requests and payloads are logged with the values of credential headers and the user-info of
// URLs replaced by "***". What is sent is never changed.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vok::platform {

// Authorization, Proxy-Authorization, Cookie or Set-Cookie, in any letter case: a member masked in logs.
bool is_secret_header(std::string_view name);

// A copy of `value` in which every member named Authorization, Proxy-Authorization, Cookie or Set-Cookie
// (any letter case) holds "***", and every text has the user-info of its URLs masked.
Json redact_for_log(const Json& value);

// to_json_text(redact_for_log(value)) in one pass, without the copy: what a log line should use.
std::string redacted_json_text(const Json& value);

// to_json_text(value), noting in `masked_in_log` whether redacted_json_text(value) would differ from it (a
// credential member, a URL that may hold user-info): an answer with nothing to mask is written once, for
// the peer and for the log.
std::string to_json_text_noting_secrets(const Json& value, bool& masked_in_log);

// The characters that end a URL's host part (with its user-info) for redact_urls.
inline constexpr const char* kAuthorityEnds = "/?#\" \t\r\n";

// `text` with the user-info of every URL in it ("scheme://user:password@host") masked.
std::string redact_urls(std::string_view text);

// A received payload as it may be logged: JSON is masked and written in the agent's text form; anything
// else has its URLs masked.
std::string redact_payload(std::string_view payload);

}  // namespace vok::platform
