#include "platform/log_text.hpp"

#include <cstdio>

#include "platform/redact.hpp"
#include "platform/utf8.hpp"

namespace vok::platform {
namespace {

std::string cut_note(std::size_t total) {
    return " ...[cut: " + std::to_string(total) + " bytes in all]";
}

void append_byte_escape(std::string& out, unsigned char byte) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out += hex;
}

}  // namespace

std::string log_text(std::string_view text, std::size_t limit) {
    const std::string note = cut_note(text.size());
    const std::size_t keep = limit > note.size() ? limit - note.size() : 0;
    std::string out;
    std::size_t fit = 0;  // the length at the last character end within `keep`
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const long cp = decode_utf8(text, i);
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0 || (cp < 0x20 && cp != '\t') || cp == 0x7F) {
            for (std::size_t b = start; b < i; ++b) {
                append_byte_escape(out, static_cast<unsigned char>(text[b]));
            }
        } else {
            out.append(text.substr(start, i - start));
        }
        if (out.size() <= keep) {
            fit = out.size();
        }
        if (out.size() > limit) {
            out.resize(fit);
            return out + note;
        }
    }
    return out;
}

std::string log_json(const Json& value, std::size_t limit) {
    // The agent's JSON text form holds nothing but printable ASCII (line ends and every character beyond
    // ASCII are escaped), so the masked text needs cutting only.
    std::string text = redacted_json_text(value);
    if (text.size() > limit) {
        const std::string note = cut_note(text.size());
        text.resize(limit > note.size() ? limit - note.size() : 0);
        text += note;
    }
    return text;
}

}  // namespace vok::platform
