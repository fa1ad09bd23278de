/*
 * Reads and writes the agent's JSON text. parse_json first runs container_sizes over the whole
 * text, which refuses nesting beyond kMaxJsonDepth and records a member count for each array and
 * object in the order they open. The recursive Parser then takes those counts in the same order as
 * it meets each opening bracket, and reserves room before filling the container. Integers that fit
 * neither 64-bit type become big-integer binary values holding their digits. Writing goes through
 * Writer, which recurses over a value, hands strings and keys to append_json_string and floats to
 * append_double, and consults the optional filter for member values and string values.
 */
#include "platform/json.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/utf8.hpp"

namespace vok::platform {
namespace {

// One pass over the text before parsing: it refuses a deep nesting before any recursive code runs, and it
// counts the members of every array and object (in the order they open) so the parser can give each one
// exactly the room it needs. The counts only guide: a text they do not fit fails in the parser.
std::vector<std::uint32_t> container_sizes(std::string_view text) {
    // An array or object not yet closed. Commas alone cannot tell [] from [1], so the entry also
    // records whether anything at all appeared inside it.
    struct Open {
        std::size_t slot;  // in `sizes`; holds the commas seen so far
        bool has_member;
    };
    std::vector<std::uint32_t> sizes;
    std::vector<Open> open;
    bool in_string = false;
    bool escaped = false;
    // Only bytes outside strings matter, so the scan tracks whether it is inside a string and
    // whether the previous byte was a backslash; an escaped quote does not end the string.
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '[':
            case '{':
                if (!open.empty()) {
                    open.back().has_member = true;
                }
                // open.size() counts the enclosing containers, so opening a 513th level with 512
                // already open is refused. The parser gives the outermost container depth 1, so
                // its own bound falls at the same level.
                if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
                    throw JsonError("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
                }
                // Slots are handed out in the order brackets open, which is the order in which the
                // parser calls next_size_hint, so the two line up for any text that parses.
                open.push_back({sizes.size(), false});
                sizes.push_back(0);
                break;
            case ']':
            case '}':
                // A closer with nothing open is ignored here; the parser rejects such text itself.
                if (!open.empty()) {
                    // Members are the commas plus one when anything appeared: for [1,[2,3],{}] the
                    // slots end as 3, 2 and 0.
                    sizes[open.back().slot] += open.back().has_member ? 1 : 0;
                    open.pop_back();
                }
                break;
            case ',':
                if (!open.empty()) {
                    ++sizes[open.back().slot];
                }
                break;
            case '"':
                in_string = true;
                // An opening quote also marks the container non-empty, through the same
                // bookkeeping as a scalar.
                [[fallthrough]];
            default:
                if (!open.empty()) {
                    open.back().has_member = true;
                }
        }
    }
    return sizes;
}

// A recursive-descent reader of one JSON text. Failures carry the management side's own wording and
// place ("Expecting value: line 1 column 1 (char 0)"); positions count characters, not bytes.
class Parser {
  public:
    // The first pass runs in the constructor, so a text nested too deeply throws before any
    // recursion. text_ is a view, so the text must outlive the parser.
    explicit Parser(std::string_view text) : text_(text), sizes_(container_sizes(text)) {}

    Json parse_text() {
        skip_space();
        Json value = parse_value(1);
        skip_space();
        if (pos_ != text_.size()) {
            fail("Extra data");
        }
        return value;
    }

  private:
    // fail reports at the current position; fail_at lets string errors point back at an earlier
    // byte.
    [[noreturn]] void fail(const char* what) const { fail_at(what, pos_); }

    [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
        std::size_t line = 1;
        std::size_t column = 1;
        std::size_t chars = 0;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
            const auto b = static_cast<unsigned char>(text_[i]);
            if ((b & 0xC0) == 0x80) {
                continue;  // a continuation byte belongs to the character before it
            }
            ++chars;
            if (b == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw JsonError(what + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                        " (char " + std::to_string(chars) + ")");
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // peek does no bounds check, so every caller tests at_end first.
    char peek() const { return text_[pos_]; }

    // Only the four JSON whitespace bytes are skipped; a form feed or any other space character is
    // an error.
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }

    // Hands out the first pass's counts one per container, in opening order; past the end it gives
    // 0, which reserves nothing.
    std::uint32_t next_size_hint() { return next_container_ < sizes_.size() ? sizes_[next_container_++] : 0; }

    // depth is the nesting level of the value being read, 1 at the top. Anything that does not
    // start a container, string or literal goes to parse_number, which reports "Expecting value"
    // for a character that cannot begin a number.
    Json parse_value(int depth) {
        if (at_end()) {
            fail("Expecting value");
        }
        switch (peek()) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"':
                return Json(parse_string());
            case 't':
                return parse_word("true", Json(true));
            case 'f':
                return parse_word("false", Json(false));
            case 'n':
                return parse_word("null", Json(nullptr));
            default:
                return parse_number();
        }
    }

    // The literal must match exactly: "nul" at the end of the text fails at its first letter,
    // while "nullx" reads null and leaves the x for the caller to reject.
    Json parse_word(std::string_view word, Json value) {
        if (text_.substr(pos_, word.size()) != word) {
            fail("Expecting value");
        }
        pos_ += word.size();
        return value;
    }

    void enter(int depth) const {
        if (depth > kMaxJsonDepth) {  // the first pass refuses this already; kept as the parser's own bound
            fail("JSON nesting too deep");
        }
    }

    Json parse_array(int depth) {
        enter(depth);
        // The bracket is stepped over only after enter, so a depth failure points at the bracket
        // itself.
        ++pos_;
        Json array(Json::value_t::array);
        auto& items = array.get_ref<Json::array_t&>();
        // Reserving before the first push lets the element vector allocate once when the hint is
        // right.
        items.reserve(next_size_hint());
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return array;
        }
        // Each pass reads one element and then needs ']' or ','. A trailing comma, as in [1,],
        // loops back and fails with "Expecting value" at the ']'.
        while (true) {
            skip_space();
            items.push_back(parse_value(depth + 1));
            skip_space();
            // Running out of text after an element reports the missing delimiter at the end of the
            // text.
            if (at_end()) {
                fail("Expecting ',' delimiter");
            }
            if (peek() == ']') {
                ++pos_;
                return array;
            }
            if (peek() != ',') {
                fail("Expecting ',' delimiter");
            }
            ++pos_;
        }
    }

    Json parse_object(int depth) {
        enter(depth);
        ++pos_;
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        // The object type's reserve also sizes its key index when more than eight members are
        // expected, so inserting up to that many never rebuilds the index.
        members.reserve(next_size_hint());
        skip_space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return object;
        }
        while (true) {
            skip_space();
            // The empty object was handled above, so a key is required here: {"a":1,} fails at the
            // '}' asking for a property name.
            if (at_end() || peek() != '"') {
                fail("Expecting property name enclosed in double quotes");
            }
            std::string key = parse_string();
            skip_space();
            if (at_end() || peek() != ':') {
                fail("Expecting ':' delimiter");
            }
            ++pos_;
            skip_space();
            // {"a":1,"a":2} ends as a single member a holding 2.
            members.insert_or_assign(std::move(key), parse_value(depth + 1));
            skip_space();
            if (at_end()) {
                fail("Expecting ',' delimiter");
            }
            if (peek() == '}') {
                ++pos_;
                return object;
            }
            if (peek() != ',') {
                fail("Expecting ',' delimiter");
            }
            ++pos_;
        }
    }

    // Four hex digits at `at`, or -1.
    long hex4(std::size_t at) const {
        if (at + 4 > text_.size()) {
            return -1;
        }
        long value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text_[i];
            // Shifting before each digit builds the value most significant digit first: "00e9"
            // gives 0xe9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value |= c - 'A' + 10;
            } else {
                return -1;
            }
        }
        return value;
    }

    // At the opening quote; leaves `pos_` after the closing one.
    std::string parse_string() {
        // start keeps the offset of the opening quote, so an unterminated string is reported where
        // it began, not where the text ran out.
        const std::size_t start = pos_++;
        std::string out;
        while (true) {
            // A run of plain characters is copied at once.
            const std::size_t run = pos_;
            while (pos_ < text_.size()) {
                const auto b = static_cast<unsigned char>(text_[pos_]);
                // Quotes, backslashes, control bytes and non-ASCII bytes end a plain run;
                // everything else is copied with a single append.
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) {
                    break;
                }
                ++pos_;
            }
            out.append(text_.substr(run, pos_ - run));
            if (at_end()) {
                fail_at("Unterminated string starting at", start);
            }
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++pos_;
                return out;
            }
            // Raw control bytes, a literal newline included, are refused; they must arrive
            // escaped.
            if (b < 0x20) {
                fail("Invalid control character at");
            }
            // A non-ASCII character is checked as one UTF-8 sequence, and the bytes up to where
            // decode_utf8 leaves next are copied unchanged. A negative result is reported at the
            // first byte of the sequence.
            if (b >= 0x80) {
                std::size_t next = pos_;
                if (decode_utf8(text_, next) < 0) {
                    fail_at("Invalid UTF-8 byte", pos_);
                }
                out.append(text_.substr(pos_, next - pos_));
                pos_ = next;
                continue;
            }
            // Only a backslash reaches this point; parse_escape leaves pos_ after the escape, so
            // the loop resumes with the next run.
            parse_escape(out);
        }
    }

    // At a backslash inside a string.
    void parse_escape(std::string& out) {
        // A backslash as the last byte leaves the string unterminated, and the error is reported
        // at the backslash.
        if (pos_ + 1 >= text_.size()) {
            fail_at("Unterminated string starting at", pos_);
        }
        const char c = text_[pos_ + 1];
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                long unit = hex4(pos_ + 2);
                if (unit < 0) {
                    fail_at("Invalid \\uXXXX escape", pos_ + 1);
                }
                pos_ += 6;
                // A high surrogate joins a low one that follows at once; unpaired, each is kept as it came.
                if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                    const long low = hex4(pos_ + 2);
                    if (low < 0) {
                        fail_at("Invalid \\uXXXX escape", pos_ + 1);
                    }
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        pos_ += 6;
                    }
                }
                append_utf8(out, static_cast<unsigned long>(unit));
                return;
            }
            default:
                // Any other letter after the backslash, such as \x, fails at the backslash.
                fail_at("Invalid \\escape", pos_);
        }
        pos_ += 2;
    }

    // Returns the offset of the first non-digit at or after at, which is at itself when no digit
    // is there.
    std::size_t digits_from(std::size_t at) const {
        while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') {
            ++at;
        }
        return at;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; the longest such prefix, as the management side reads
    // it (what follows is then someone else's failure).
    Json parse_number() {
        const std::size_t start = pos_;
        std::size_t at = pos_;
        if (at < text_.size() && text_[at] == '-') {
            ++at;
        }
        if (at >= text_.size() || text_[at] < '0' || text_[at] > '9') {
            fail("Expecting value");
        }
        // A leading zero stands alone, so "012" reads as 0 and leaves "12" to be rejected as extra
        // data or as a missing delimiter.
        at = text_[at] == '0' ? at + 1 : digits_from(at);
        bool integer = true;
        // A fraction needs a digit after the point, so "1." reads as 1 and leaves the point
        // unread.
        if (at + 1 < text_.size() && text_[at] == '.' && text_[at + 1] >= '0' && text_[at + 1] <= '9') {
            at = digits_from(at + 1);
            integer = false;
        }
        // Likewise, an exponent marker counts only with digits after its optional sign: "2e" and
        // "2e+" read as the integer 2.
        if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
            std::size_t exp = at + 1;
            if (exp < text_.size() && (text_[exp] == '+' || text_[exp] == '-')) {
                ++exp;
            }
            if (exp < text_.size() && text_[exp] >= '0' && text_[exp] <= '9') {
                at = digits_from(exp);
                integer = false;
            }
        }
        pos_ = at;
        const std::string_view number = text_.substr(start, at - start);
        const char* first = number.data();
        const char* last = first + number.size();
        // Integers use the signed type when negative and the unsigned one otherwise, so
        // 18446744073709551615 still fits. from_chars fails on overflow, and digits such as
        // 18446744073709551616 or -9223372036854775809 become a big integer instead.
        if (integer) {
            if (number[0] == '-') {
                std::int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    return Json(value);
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    return Json(value);
                }
            }
            return json_big_integer(number);
        }
        // A fraction or an exponent makes a double, even for "1.0" or "1e2".
        double value = 0;
        if (std::from_chars(first, last, value).ec != std::errc()) {
            // Beyond double's range: an infinity or a zero, as strtod rounds it.
            value = std::strtod(std::string(number).c_str(), nullptr);
        }
        return Json(value);
    }

    std::string_view text_;
    std::vector<std::uint32_t> sizes_;
    std::size_t next_container_ = 0;
    std::size_t pos_ = 0;
};

void append_hex4(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

// The shortest digits that read back, laid out as the management side writes a float: fixed notation with
// at least one decimal (".0") when the decimal exponent is -4..15, else d[.ddd]e±XX.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";  // JSON has no spelling for these
        return;
    }
    std::array<char, 64> buf{};
    // Given a format but no precision, to_chars gives the shortest digits that read back, e.g.
    // 100.0 as 1e+02 and 0.1 as 1e-01.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
    const size_t e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // The exponent is read after the e. A '+' is skipped because integer from_chars does not
    // accept it; a '-' stays and gives a negative value.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // Outside -4..15 the scientific text is written unchanged: 1e16 goes out as 1e+16 and 0.00001
    // as 1e-05.
    if (exponent < -4 || exponent > 15) {
        out += sci;
        return;
    }
    // The significant digits without sign and point.
    const bool negative = mantissa.front() == '-';
    std::string digits(mantissa.substr(negative ? 1 : 0));
    if (digits.size() > 1) {
        // Removing the point at index 1 leaves only digits: 1.2345 gives 12345.
        digits.erase(1, 1);
    }
    if (negative) {
        out += '-';
    }
    // A negative exponent puts the digits after "0." and -exponent-1 zeros: 0.001, with exponent
    // -3, gets two zeros and is written as 0.001.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // Otherwise exponent+1 digits go before the point. 100.0 has the digits "1" and exponent 2, so
    // it is padded to 100 and given ".0"; 123.45 has the digits 12345 and exponent 2, so it splits
    // as 123.45.
    const auto int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_digits);
        out += '.';
        out.append(digits, int_digits);
    }
}

// The writer: one pass, `filter` (when given) consulted for each member and string.
class Writer {
  public:
    Writer(std::string& out, const JsonWriteFilter* filter) : out_(out), filter_(filter) {}

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null:
            // A discarded value is written as null.
            case Json::value_t::discarded:
                out_ += "null";
                break;
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                // Both integer kinds go through to_string, which writes plain decimal digits.
                out_ += std::to_string(v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                append_double(out_, v.get<double>());
                break;
            case Json::value_t::string:
                string(v.get_ref<const std::string&>());
                break;
            case Json::value_t::array: {
                out_ += '[';
                bool first = true;
                for (const auto& item : v.get_ref<const Json::array_t&>()) {
                    if (!first) {
                        out_ += ", ";
                    }
                    first = false;
                    value(item);
                }
                out_ += ']';
                break;
            }
            case Json::value_t::object: {
                out_ += '{';
                bool first = true;
                // Members come in the object's stored order. Keys are written directly and never
                // pass through the filter.
                for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                    if (!first) {
                        out_ += ", ";
                    }
                    first = false;
                    append_json_string(out_, key);
                    out_ += ": ";
                    // A replaced member's value is not visited at all, whatever its type, and the
                    // replacement string does not go through string_text.
                    if (filter_ != nullptr && filter_->replaces_member(key)) {
                        append_json_string(out_, filter_->replacement());
                    } else {
                        value(item);
                    }
                }
                out_ += '}';
                break;
            }
            case Json::value_t::binary:
                // Only the big-integer subtype has a text form. Its bytes are the decimal digits
                // and go out unquoted, so 18446744073709551616 is written back unchanged.
                if (!is_json_big_integer(v)) {
                    throw JsonError("binary values have no JSON text form");
                }
                out_.append(v.get_binary().begin(), v.get_binary().end());
                break;
        }
    }

  private:
    void string(std::string_view text) {
        if (filter_ == nullptr) {
            append_json_string(out_, text);
            return;
        }
        std::string scratch;
        // scratch lives for the whole call, so the view that string_text may point into stays
        // valid while it is written.
        append_json_string(out_, filter_->string_text(text, scratch));
    }

    std::string& out_;
    const JsonWriteFilter* filter_;
};

}  // namespace

Json parse_json(std::string_view text) {
    return Parser(text).parse_text();
}

Json json_big_integer(std::string_view digits) {
    // The digits, with any sign, are stored as the binary bytes under the big-integer subtype.
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), kJsonBigIntegerSubtype);
}

bool is_json_big_integer(const Json& value) {
    // A binary value with no subtype, or with another subtype, is not a big integer.
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kJsonBigIntegerSubtype;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        // A run of characters written as they are is copied at once.
        const size_t run = i;
        while (i < text.size()) {
            const auto b = static_cast<unsigned char>(text[i]);
            if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') {
                break;
            }
            ++i;
        }
        out.append(text.substr(run, i - run));
        if (i == text.size()) {
            break;
        }
        // The rest is decoded one code point at a time; for a negative result nothing is written
        // for those bytes.
        const long cp = decode_utf8_with_surrogates(text, i);
        if (cp < 0) {
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp < 0x10000) {
                    append_hex4(out, static_cast<unsigned>(cp));
                } else {
                    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
                    append_hex4(out, 0xD800 + (v >> 10));
                    append_hex4(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

std::string to_json_text(const Json& value) {
    std::string out;
    Writer(out, nullptr).value(value);
    return out;
}

std::string to_json_text(const Json& value, const JsonWriteFilter& filter) {
    std::string out;
    // Same writer as the unfiltered form; only the filter pointer differs.
    Writer(out, &filter).value(value);
    return out;
}

const Json& json_member(const Json& object, const std::string& key) {
    if (!object.is_object()) {
        // A non-object names its type in the message, e.g. "expected a JSON object, got array".
        throw std::runtime_error(std::string("expected a JSON object, got ") + object.type_name());
    }
    // On an object, find goes to JsonObjectMap, which scans small objects and uses its hash index
    // for larger ones.
    const auto it = object.find(key);
    if (it == object.end()) {
        throw KeyError(key);
    }
    return *it;
}

}  // namespace vok::platform
