/*
 * Reads a compact JSON Web Token: it splits the token on its dots, base64url-decodes the three
 * segments and parses header and payload as JSON objects, returning only the payload. Decoding
 * looks each character up in a 256-entry table built at compile time from the alphabet. Every
 * failure, JSON parse errors included, comes out as TokenError.
 */
#include "platform/token_claims.hpp"

#include <array>
#include <vector>

namespace vok::platform {
namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the 64-character alphabet maps to -1, which base64url_decode rejects; that
// includes an "=" left inside the text once trailing padding is removed.
constexpr std::array<signed char, 256> make_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return t;
}

constexpr auto kTable = make_table();

Json decode_object(std::string_view segment, const char* what) {
    Json value;
    try {
        value = parse_json(base64url_decode(segment));
    } catch (const std::exception& e) {
        throw TokenError(std::string("token ") + what + " is not readable: " + e.what());
    }
    if (!value.is_object()) {
        throw TokenError(std::string("token ") + what + " is not a JSON object");
    }
    return value;
}

}  // namespace

std::string base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // Each character carries 6 bits. A final group of one character therefore holds less than a
    // byte, while final groups of 2 and 3 characters give 1 and 2 bytes.
    if (text.size() % 4 == 1) {
        throw TokenError("invalid base64url length");
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = kTable[static_cast<unsigned char>(c)];
        if (v < 0) {
            throw TokenError("invalid base64url character");
        }
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // A byte is emitted whenever 8 bits are pending, and the 2 or 4 bits left at the end are
        // dropped. High bits shifted out of the unsigned buffer wrap away harmlessly, because only
        // the low byte is ever read.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 0x3F];
        }
    }
    // Leftover bits are padded with zeros on the right. One input byte is 8 bits, so it gives two
    // characters, matching the reserve of (1*4+2)/3 = 2.
    if (bits > 0) {
        out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
    }
    return out;
}

Json get_token_claims(std::string_view token) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
        const size_t dot = token.find('.', start);
        // With no further dot, substr takes the rest of the token. So "a.b" gives 2 segments and
        // an empty token gives 1, and empty segments such as the one in "a..b" count too.
        segments.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (segments.size() != 3) {
        throw TokenError("token must have three segments, it has " + std::to_string(segments.size()));
    }
    // The header is decoded only so that a malformed one is rejected.
    decode_object(segments[0], "header");
    Json claims = decode_object(segments[1], "payload");
    base64url_decode(segments[2]);  // the signature is not checked, but it must be base64url
    return claims;
}

}  // namespace vok::platform
