/*
 * Checks the HMAC-SHA256 signer against a known answer and shows that a signed token comes back
 * unchanged both from verify_token and from the claims reader that does not verify. Also checks
 * that verify_token refuses any token that is altered, unsigned, truncated, lengthened, under
 * another algorithm or malformed. Tokens are three base64url segments joined by dots. Most refusal
 * cases are built from the header and signature of one good token, so each differs from a valid
 * token in a single way.
 */
#include <gtest/gtest.h>

#include "platform/token_claims.hpp"
#include "signed_token.hpp"
#include "token_maker.hpp"

namespace vok {
namespace {

// A 32-byte key. The tests need only that this key verifies its own tokens and that a different
// 32-byte key does not.
const std::string kKey(32, 'k');

TEST(SignedToken, HmacMatchesTheKnownAnswer) {
    // RFC 4231, test case 2.
    const std::string mac = hmac_sha256("Jefe", "what do ya want for nothing?");
    // The MAC is compared in unpadded base64url form, the same encoding used for the token
    // segments.
    EXPECT_EQ(platform::base64url_encode(mac), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
}

TEST(SignedToken, ASignedTokenVerifiesAndReadsAsAnyToken) {
    const platform::Json claims = {{"sub", {{"server", "http://127.0.0.1:1"}}}, {"kind", "organization"}};
    const std::string token = sign_token(claims, kKey);
    // On success verify_token yields the claims. On refusal it yields a value that tests false, as
    // the cases below rely on.
    EXPECT_EQ(verify_token(token, kKey), claims);
    EXPECT_EQ(platform::get_token_claims(token), claims);
}

TEST(SignedToken, EveryAlteredOrForeignTokenIsRefused) {
    const std::string good = sign_token(platform::Json{{"sub", {{"device_id", "ab"}}}}, kKey);
    const size_t first = good.find('.');
    const size_t last = good.rfind('.');
    const std::string header = good.substr(0, first);
    const std::string signature = good.substr(last + 1);
    std::string flipped = good;
    // Changes one character two places after the first dot, inside the payload. It picks B when
    // the character was A, so the token always changes.
    flipped[first + 2] = flipped[first + 2] == 'A' ? 'B' : 'A';
    const std::string none_header = platform::base64url_encode(R"({"alg":"none","typ":"JWT"})");
    const std::string none_payload = platform::base64url_encode(R"({"sub":{"device_id":"ab"}})");
    // The two cases signed with kKey show that a correct MAC is not enough: the header must name
    // the expected algorithm, and the payload must be an object.
    const struct {
        std::string token;
        const char* why;
    } cases[] = {
        {sign_token(platform::Json{{"sub", {{"device_id", "ab"}}}}, std::string(32, 'x')),
         "signed with another key"},
        {test::make_token(platform::Json{{"sub", {{"device_id", "ab"}}}}), "not signed"},
        {flipped, "payload changed after signing"},
        {good.substr(0, last + 1), "signature cut off"},
        {good.substr(0, last), "no signature segment"},
        {good + "AA", "signature lengthened"},
        {none_header + "." + none_payload + ".", "algorithm none"},
        {none_header + "." + none_payload + "." +
             platform::base64url_encode(hmac_sha256(kKey, none_header + "." + none_payload)),
         "our signature under a header that names another algorithm"},
        {header + "." + platform::base64url_encode("[1]") + "." +
             platform::base64url_encode(hmac_sha256(kKey, header + "." + platform::base64url_encode("[1]"))),
         "our signature over a payload that is not an object"},
        {"", "empty"},
        {"...", "dots only"},
        {signature, "one segment"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_token(c.token, kKey)) << c.why;
    }
}

}  // namespace
}  // namespace vok
