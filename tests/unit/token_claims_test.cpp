#include <gtest/gtest.h>

#include "platform/token_claims.hpp"
#include "token_maker.hpp"

namespace vok {
namespace {

using test::make_token;

TEST(TokenClaims, ReadsThePayloadWithoutVerifying) {
    const Json claims = {{"sub", {{"server", "http://127.0.0.1:1"}}}, {"exp", 1}};  // long expired
    const std::string token = make_token(claims);
    EXPECT_EQ(get_token_claims(token), claims);

    // A wrong signature and a "sub" that is text are read all the same.
    const std::string other = make_token(Json{{"sub", "device-1"}}, "bm90LXRoZS1zaWduYXR1cmU");
    EXPECT_EQ(get_token_claims(other)["sub"], "device-1");
}

TEST(TokenClaims, UnreadableTokensFail) {
    const std::string good = make_token(Json{{"sub", Json::object()}});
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
        EXPECT_THROW(get_token_claims(c.token), TokenError) << c.why;
    }
}

TEST(TokenClaims, Base64urlPaddingIsOptional) {
    EXPECT_EQ(base64url_decode("YQ"), "a");
    EXPECT_EQ(base64url_decode("YQ=="), "a");
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    EXPECT_THROW(base64url_decode("Y"), TokenError);
    EXPECT_THROW(base64url_decode("+/8"), TokenError);
}

TEST(TokenClaims, FailureNeverQuotesTheToken) {
    const std::string token = make_token(Json{{"sub", Json::object()}}) + ".secretsecret";
    try {
        get_token_claims(token);
        FAIL();
    } catch (const TokenError& e) {
        EXPECT_EQ(std::string(e.what()).find("secretsecret"), std::string::npos);
    }
}

}  // namespace
}  // namespace vok
