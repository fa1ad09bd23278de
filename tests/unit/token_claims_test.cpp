/*
 * Checks that get_token_claims decodes the payload of a three-segment token without checking its
 * signature or expiry, and that it throws TokenError on malformed tokens without quoting the
 * token. Also checks that base64url_decode accepts input with or without padding and refuses
 * impossible lengths and the standard alphabet's "+" and "/".
 */
#include <gtest/gtest.h>

#include "platform/token_claims.hpp"
#include "token_maker.hpp"

namespace vok {
namespace {

using test::make_token;

TEST(TokenClaims, ReadsThePayloadWithoutVerifying) {
    // An exp of 1 lies long in the past, yet the claims are still returned.
    const platform::Json claims = {{"sub", {{"server", "http://127.0.0.1:1"}}}, {"exp", 1}};  // long expired
    const std::string token = make_token(claims);
    EXPECT_EQ(platform::get_token_claims(token), claims);

    // A wrong signature and a "sub" that is text are read all the same.
    const std::string other = make_token(platform::Json{{"sub", "device-1"}}, "bm90LXRoZS1zaWduYXR1cmU");
    EXPECT_EQ(platform::get_token_claims(other)["sub"], "device-1");
}

// Each case is malformed in exactly one way, named by its label.
TEST(TokenClaims, UnreadableTokensFail) {
    const std::string good = make_token(platform::Json{{"sub", platform::Json::object()}});
    const std::string header = good.substr(0, good.find('.'));
    const struct {
        std::string token;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {header + ".e30", "two segments"},
        {good + ".x", "four segments"},
        {header + ".e30*.sig", "not base64url"},
        {header + ".W10.sig", "payload is an array"},
        {header + ".bm90IGpzb24.sig", "payload is not JSON"},
        {"W10.e30.sig", "header is an array"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(platform::get_token_claims(c.token), platform::TokenError) << c.why;
    }
}

TEST(TokenClaims, Base64urlPaddingIsOptional) {
    EXPECT_EQ(platform::base64url_decode("YQ"), "a");
    EXPECT_EQ(platform::base64url_decode("YQ=="), "a");
    EXPECT_EQ(platform::base64url_decode("-_8"), "\xfb\xff");
    // A single character cannot make up a whole byte.
    EXPECT_THROW(platform::base64url_decode("Y"), platform::TokenError);
    EXPECT_THROW(platform::base64url_decode("+/8"), platform::TokenError);
}

TEST(TokenClaims, FailureNeverQuotesTheToken) {
    // The appended fourth segment makes the token unreadable. The check is that the error message
    // leaves that segment out.
    const std::string token = make_token(platform::Json{{"sub", platform::Json::object()}}) + ".secretsecret";
    try {
        platform::get_token_claims(token);
        FAIL();
    } catch (const platform::TokenError& e) {
        EXPECT_EQ(std::string(e.what()).find("secretsecret"), std::string::npos);
    }
}

}  // namespace
}  // namespace vok
