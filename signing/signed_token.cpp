#include "signed_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/token_claims.hpp"

namespace vok {

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sign_token(const platform::Json& claims, std::string_view key) {
    std::string text = platform::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                       platform::base64url_encode(claims.dump());
    const std::string signature = hmac_sha256(key, text);
    return text + "." + platform::base64url_encode(signature);
}

std::optional<platform::Json> verify_token(std::string_view token, std::string_view key) {
    const size_t last_dot = token.rfind('.');
    if (last_dot == std::string_view::npos) {
        return std::nullopt;
    }
    try {
        const std::string expected = hmac_sha256(key, token.substr(0, last_dot));
        const std::string given = platform::base64url_decode(token.substr(last_dot + 1));
        if (given.size() != expected.size() ||
            CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
            return std::nullopt;
        }
        // Only now is the text ours; still check that it is a well-formed token naming our algorithm, so a
        // token of another kind can never pass for one of ours.
        platform::Json claims = platform::get_token_claims(token);
        const platform::Json header =
            platform::parse_json(platform::base64url_decode(token.substr(0, token.find('.'))));
        if (!header.is_object() || header.value("alg", platform::Json()) != "HS256") {
            return std::nullopt;
        }
        return claims;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vok
