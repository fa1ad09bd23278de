/*
 * Checks parse_url, which splits a ws/wss or http/https URL into a TLS flag, host, port,
 * Host-header form and request target. A stated port equal to the scheme's default, even with
 * leading zeros, is treated as that default and left out of the Host form. IPv6 brackets are
 * removed from the host but kept in host_port, and an empty path becomes "/". Every UrlError
 * message names the quoted URL and then the reason.
 */
#include "platform/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vok::platform {
namespace {

using testing::HasSubstr;

TEST(ParseUrl, TakesUsableUrlsApart) {
    struct Case {
        std::string url;
        UrlKind kind;
        UrlEndpoint expected;
    };
    // Field order is tls, host, port, host_port, target.
    const std::vector<Case> cases = {
        {"ws://example.test/ws", UrlKind::kWebSocket, {false, "example.test", "80", "example.test", "/ws"}},
        {"wss://example.test", UrlKind::kWebSocket, {true, "example.test", "443", "example.test", "/"}},
        // The default port said aloud is the default: one Host form, one name in messages.
        {"wss://example.test:443/a?b=c",
         UrlKind::kWebSocket,
         {true, "example.test", "443", "example.test", "/a?b=c"}},
        {"http://10.0.0.1:8080/x?y", UrlKind::kHttp, {false, "10.0.0.1", "8080", "10.0.0.1:8080", "/x?y"}},
        {"https://[::1]:65535/", UrlKind::kHttp, {true, "::1", "65535", "[::1]:65535", "/"}},
        {"http://h:0080/", UrlKind::kHttp, {false, "h", "80", "h", "/"}},
        {"https://h:/p%20q", UrlKind::kHttp, {true, "h", "443", "h", "/p%20q"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const UrlEndpoint got = parse_url(c.url, c.kind);
        EXPECT_EQ(got.tls, c.expected.tls);
        EXPECT_EQ(got.host, c.expected.host);
        EXPECT_EQ(got.port, c.expected.port);
        EXPECT_EQ(got.host_port, c.expected.host_port);
        EXPECT_EQ(got.target, c.expected.target);
    }
}

TEST(ParseUrl, RefusesWhatCannotBeOpened) {
    struct Case {
        std::string url;
        UrlKind kind;
        std::string why;
    };
    // The port must lie in 1 to 65535, judged on all of its digits, so a value too large for 32
    // bits is refused rather than wrapped.
    const std::vector<Case> cases = {
        {"ws://h:0/", UrlKind::kWebSocket, "bad port \"0\""},
        {"ws://h:65536/", UrlKind::kWebSocket, "bad port \"65536\""},
        // 4294967376 wraps to 80 in 32 bits.
        {"https://h:4294967376/", UrlKind::kHttp, "bad port \"4294967376\""},
        {"http://h:80x/", UrlKind::kHttp, "the path must begin with \"/\""},
        {"https://h/", UrlKind::kWebSocket, "unsupported scheme \"https\" (ws or wss expected)"},
        {"wss://h/", UrlKind::kHttp, "unsupported scheme \"wss\" (http or https expected)"},
        {"ws:///x", UrlKind::kWebSocket, "no host"},
        {"not a url", UrlKind::kHttp, "bad URL \"not a url\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            parse_url(c.url, c.kind);
            ADD_FAILURE() << "accepted";
        } catch (const UrlError& e) {
            EXPECT_THAT(e.what(), HasSubstr("bad URL \"" + c.url + "\""));
            EXPECT_THAT(e.what(), HasSubstr(c.why));
        }
    }
}

}  // namespace
}  // namespace vok::platform
