// JSON for the agent: nlohmann's basic_json over an object type that keeps insertion order and finds keys
// in constant time, read by our own parser and written in the agent's own text form: ", " and ": " as
// separators, every character outside ASCII as a \u escape, control characters escaped, doubles in the
// shortest form that reads back (always with "." or an exponent).
//
// The parser reads a text the way the management side's own parser does: a repeated key keeps its first
// place and takes its last value; an integer of any size keeps its digits (one beyond 64 bits is held as
// a big integer, see below); an unpaired surrogate escape ("\ud800") is accepted and kept in the string
// as the three-byte form of that code point, which the writer turns back into the escape. Parsing,
// copying and writing take time linear in the text, and a parsed array or object takes exactly the room
// its members need.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_object.hpp"

namespace vok::platform {

using Json = nlohmann::basic_json<detail::JsonObjectMap>;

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

// Whether `value` is the text `text` (a value of any other type is not).
inline bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Parses one JSON text. Throws JsonError with the parser's description.
Json parse_json(std::string_view text);

// Writes a value in the agent's text form.
std::string to_json_text(const Json& value);

// Changes made to a value on its way out, so that a masked form for the log needs no copy of the value.
class JsonWriteFilter {
  public:
    virtual ~JsonWriteFilter() = default;
    // Whether the value of the member `key` is written as the string `replacement()` instead.
    virtual bool replaces_member(std::string_view key) const = 0;
    virtual std::string_view replacement() const = 0;
    // A string as it is to be written: `text` itself, or a changed form kept in `scratch`.
    virtual std::string_view string_text(std::string_view text, std::string& scratch) const = 0;
};

// Writes a value in the agent's text form as `filter` changes it.
std::string to_json_text(const Json& value, const JsonWriteFilter& filter);

// An integer beyond the 64-bit range is held as a binary value with this subtype and its decimal digits
// (with a leading "-" when negative) as the bytes: nlohmann has no number type for it. Such a value is not
// is_number(); it is written back with the same digits.
inline constexpr std::uint64_t kJsonBigIntegerSubtype = 0x5642;
Json json_big_integer(std::string_view digits);
bool is_json_big_integer(const Json& value);

// Appends `text` as a JSON string literal in the agent's text form. Invalid UTF-8 bytes are dropped;
// the three-byte form of a surrogate code point is written as its \u escape.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vok::platform
