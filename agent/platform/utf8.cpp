/*
 * Decodes and checks UTF-8 one sequence at a time. decode validates the lead byte, the length, the
 * continuation bytes and the range, and refuses surrogates when asked to. The public functions
 * build validation, filtering and the tail check on top of it.
 */
#include "platform/utf8.hpp"

namespace vok::platform {

namespace {

long decode(std::string_view s, size_t& i, bool surrogates) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    long cp = 0;
    long min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    // A sequence cut off by the end of s fails here, before any continuation byte is read.
    if (i + len > s.size()) {
        ++i;
        return -1;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms fail through min: C0 80 would decode to 0, which is below 0x80. Every failure
    // advances i by one byte only, so the next byte is tried as a new lead.
    if (cp < min || cp > 0x10FFFF || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return cp;
}

}  // namespace

long decode_utf8(std::string_view s, size_t& i) {
    return decode(s, i, false);
}

long decode_utf8_with_surrogates(std::string_view s, size_t& i) {
    return decode(s, i, true);
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (decode_utf8(s, i) < 0) {
            return false;
        }
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        if (decode_utf8(s, i) >= 0) {
            // Only the bytes of whole valid sequences are copied. Each invalid byte is dropped,
            // and decoding resumes right after it.
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

size_t incomplete_utf8_tail(std::string_view s) {
    // A sequence is at most 4 bytes long, so an unfinished one starts within the last 3.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xC0) == 0x80) {
            continue;  // a continuation byte: the lead is further back
        }
        size_t len = 0;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
        }
        // For s ending in E2 82, back 1 is a continuation byte and back 2 is a three-byte lead;
        // since 3 > 2, the result is 2. An ASCII byte, an invalid byte or a lead whose sequence is
        // already complete gives 0.
        return len > back ? back : 0;
    }
    // Three continuation bytes in a row end the search with 0.
    return 0;
}

}  // namespace vok::platform
