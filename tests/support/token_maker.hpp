// Unsigned-looking JSON Web Tokens for tests: the agent verifies nothing, so any signature text serves.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace vok::test {

std::string base64url_encode(std::string_view bytes);

// "header.payload.signature" with header {"alg": "HS256", "typ": "JWT"}.
std::string make_token(const platform::Json& claims, const std::string& signature = "c2lnbmF0dXJl");

}  // namespace vok::test
