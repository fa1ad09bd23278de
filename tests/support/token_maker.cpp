#include "token_maker.hpp"

#include "platform/token_claims.hpp"

namespace vok::test {

std::string base64url_encode(std::string_view bytes) { return vok::base64url_encode(bytes); }

std::string make_token(const Json& claims, const std::string& signature) {
    return base64url_encode(R"({"alg": "HS256", "typ": "JWT"})") + "." + base64url_encode(claims.dump()) + "." +
           signature;
}

}  // namespace vok::test
