// JSON Web Tokens signed with HMAC-SHA256 (HS256): issued and checked by the development server, and made by
// tests that need a token the server accepts or one it must refuse. The agent itself never verifies a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vok {

// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// "header.payload.signature" with header {"alg": "HS256", "typ": "JWT"} and `claims` as payload.
std::string sign_token(const platform::Json& claims, std::string_view key);

// The claims of `token` when it is three base64url segments whose header names HS256 and whose signature is
// that of `key` (compared in constant time); none otherwise. Never throws for any text.
std::optional<platform::Json> verify_token(std::string_view token, std::string_view key);

}  // namespace vok
