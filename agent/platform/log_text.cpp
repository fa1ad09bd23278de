#include "platform/log_text.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/redact.hpp"
#include "platform/utf8.hpp"

namespace vok {
namespace {

std::string cut_note(std::size_t total) {
    return " ...[cut: " + std::to_string(total) + " bytes in all]";
}

void append_byte_escape(std::string& out, unsigned char byte) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out += hex;
}

// Writes a JSON value the way to_json_text does, masking credentials on the way, keeping the first `limit`
// bytes and counting the rest.
class CutJsonWriter {
  public:
    explicit CutJsonWriter(std::size_t limit) : limit_(limit) {}

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::object: {
                put("{");
                bool first = true;
                for (const auto& [key, member] : v.items()) {
                    put(first ? "" : ", ");
                    first = false;
                    string(key);
                    put(": ");
                    if (is_secret_header(key)) {
                        string("***");
                    } else {
                        value(member);
                    }
                }
                put("}");
                break;
            }
            case Json::value_t::array: {
                put("[");
                bool first = true;
                for (const auto& item : v) {
                    put(first ? "" : ", ");
                    first = false;
                    value(item);
                }
                put("]");
                break;
            }
            case Json::value_t::string: {
                const auto& text = v.get_ref<const std::string&>();
                if (text.find("://") != std::string::npos) {
                    string(redact_urls(text));
                } else {
                    string(text);
                }
                break;
            }
            default:
                put(to_json_text(v));
        }
    }

    std::string result() && {
        if (total_ > limit_) {
            const std::string note = cut_note(total_);
            out_.resize(limit_ > note.size() ? limit_ - note.size() : 0);
            out_ += note;
        }
        return std::move(out_);
    }

  private:
    // A huge text is escaped slice by slice, each ending before a UTF-8 continuation byte so that no
    // character is split, and needs no copy of its own.
    void string(std::string_view text) {
        constexpr std::size_t kSlice = 64 * 1024;
        put("\"");
        std::string escaped;
        while (!text.empty()) {
            std::size_t n = std::min(text.size(), kSlice);
            while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
                ++n;
            }
            escaped.clear();
            append_json_string(escaped, text.substr(0, n));
            put(std::string_view(escaped).substr(1, escaped.size() - 2));
            text.remove_prefix(n);
        }
        put("\"");
    }

    void put(std::string_view piece) {
        total_ += piece.size();
        if (out_.size() <= limit_) {
            out_.append(piece.substr(0, limit_ + 1 - out_.size()));
        }
    }

    std::size_t limit_;
    std::size_t total_ = 0;
    std::string out_;
};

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
    CutJsonWriter writer(limit);
    writer.value(value);
    return std::move(writer).result();
}

}  // namespace vok
