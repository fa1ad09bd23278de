// Reading the claims of a JSON Web Token in compact form. Nothing is verified: neither the signature nor any
// registered claim; the agent only reads the addresses its tokens carry.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vok::platform {

class TokenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes base64url (RFC 4648 URL-safe alphabet, "=" padding optional). Throws TokenError.
std::string base64url_decode(std::string_view text);

// Encodes bytes as base64url without padding, as tokens carry them.
std::string base64url_encode(std::string_view bytes);

// The payload object of "header.payload.signature". Throws TokenError when there are not three segments, a
// segment does not decode, or header or payload is not a JSON object. The description never holds the
// token's text.
Json get_token_claims(std::string_view token);

}  // namespace vok::platform
