/*
 * Builds a test token from three dot-joined parts: a fixed HS256 header and the claims' JSON, both
 * base64url-encoded, then the signature text unchanged.
 */
#include "token_maker.hpp"

#include "platform/token_claims.hpp"

namespace vok::test {

std::string base64url_encode(std::string_view bytes) {
    return platform::base64url_encode(bytes);
}

std::string make_token(const platform::Json& claims, const std::string& signature) {
    return platform::base64url_encode(R"({"alg": "HS256", "typ": "JWT"})") + "." +
           platform::base64url_encode(claims.dump()) + "." + signature;
}

}  // namespace vok::test
