// JSON for the agent: nlohmann's ordered_json (keeps key order), parsed with a nesting limit, and written in
// the agent's own text form: ", " and ": " as separators, every character outside ASCII as a \u escape,
// control characters escaped, doubles in the shortest form that reads back (always with "." or an exponent).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vok {

using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deeper nesting than this is refused before the parser sees it, so a hostile payload cannot exhaust the
// stack in parsing, logging or writing.
inline constexpr int kMaxJsonDepth = 512;

// A member that is missing; the description is the member's name in single quotes, e.g. 'type'.
class KeyError : public std::runtime_error {
public:
    explicit KeyError(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

// The member `key` of an object; KeyError when it is missing, a failure when `object` is not an object.
const Json& json_member(const Json& object, const std::string& key);

// Parses one JSON text. Throws JsonError with the parser's description.
Json parse_json(std::string_view text);

// Writes a value in the agent's text form.
std::string to_json_text(const Json& value);

// Appends `text` as a JSON string literal in the agent's text form. Invalid UTF-8 bytes are dropped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vok
