// The agent's outbound connections through a real HTTP proxy (tinyproxy, started here on loopback with a
// configuration of its own), and the reading of the proxy variables.
#include "platform/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "platform/http_client.hpp"
#include "platform/ws_connection.hpp"
#include "platform/ws_event_client.hpp"
#include "scoped_env.hpp"
#include "test_certs.hpp"
#include "tinyproxy.hpp"
#include "ws_fixture.hpp"

namespace vok::platform {
namespace {

using namespace std::chrono_literals;
using test::free_port;
using test::ScopedEnv;
using test::Tinyproxy;
using testing::HasSubstr;
using testing::Not;

// Every proxy variable of the process, set for one test: the two given, the others removed.
struct ProxyEnv {
    explicit ProxyEnv(const std::string& proxy, const char* no_proxy = nullptr)
        : https_lower("https_proxy", proxy.c_str()),
          http_lower("http_proxy", proxy.c_str()),
          https_upper("HTTPS_PROXY", nullptr),
          http_upper("HTTP_PROXY", nullptr),
          no_lower("no_proxy", no_proxy),
          no_upper("NO_PROXY", nullptr) {}
    ScopedEnv https_lower, http_lower, https_upper, http_upper, no_lower, no_upper;
};

class ProxyTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Tinyproxy::available()) {
            GTEST_SKIP() << "needs tinyproxy (scripts/setup installs it)";
        }
    }
};

template <typename Call>
std::string error_of(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

HttpRequest proxied(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.verify = false;
    request.timeout = 20s;
    request.use_proxy = true;
    return request;
}

// The relay client's errors for one run against `url`, and whether it opened.
std::pair<bool, std::vector<std::string>> relay_run(const std::string& url) {
    bool opened = false;
    std::vector<std::string> errors;
    WsEventClient* self = nullptr;
    WsEventClient client(url, {.on_open =
                                   [&] {
                                       opened = true;
                                       self->close();
                                   },
                               .on_message = [](const std::string&) {},
                               .on_error = [&](const std::string& e) { errors.push_back(e); },
                               .on_close = [](int, const std::string&) {}});
    self = &client;
    client.run_forever(false);
    return {opened, errors};
}

TEST_F(ProxyTest, EveryOutsideConnectionGoesThroughTheProxy) {
    Tinyproxy proxy;
    test::HttpFixture https([](const test::RecordedRequest&) { return test::FixtureResponse{.body = "tls"}; },
                            test::FixtureOptions{.tls = true, .unix_socket = {}});
    test::HttpFixture plain(
        [](const test::RecordedRequest&) { return test::FixtureResponse{.body = "plain"}; });
    test::WsFixture wss(test::WsFixture::echo, test::WsTransport::kTls);
    test::WsFixture ws(test::WsFixture::echo, test::WsTransport::kPlain);
    const ProxyEnv env(proxy.url());

    EXPECT_EQ(http_request(proxied(https.base_url() + "/a")).body, "tls");
    EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(https.port())));

    // Plain http is asked of the proxy in absolute form; the server sees an ordinary request.
    EXPECT_EQ(http_request(proxied(plain.base_url() + "/b?c")).body, "plain");
    EXPECT_THAT(proxy.log(), HasSubstr("GET " + plain.base_url() + "/b?c"));
    EXPECT_EQ(plain.wait_for_requests(1).at(0).target, "/b?c");

    // ws:// goes through a CONNECT tunnel as well, wss:// with TLS end to end.
    for (const test::WsFixture* server : {&ws, &wss}) {
        auto control = WsConnection::open(server->url("/ws"), {}, 10s, false);
        control->send_text("through");
        EXPECT_EQ(control->recv().payload, "through");
        control->close();
    }
    EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(ws.port())));
    const auto [opened, errors] = relay_run(wss.url("/relay"));
    EXPECT_TRUE(opened) << testing::PrintToString(errors);
    EXPECT_EQ(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(wss.port())) == std::string::npos,
              false);

    // Local services are never asked through the proxy.
    HttpRequest local = proxied(plain.base_url() + "/local");
    local.use_proxy = false;
    EXPECT_EQ(http_request(local).body, "plain");
    EXPECT_THAT(proxy.log(), Not(HasSubstr("/local")));
}

TEST_F(ProxyTest, NoProxyGoesDirect) {
    Tinyproxy proxy;
    test::HttpFixture server(
        [](const test::RecordedRequest&) { return test::FixtureResponse{.body = "direct"}; });
    for (const char* no_proxy : {"*", "127.0.0.0/8", "example.test, 127.0.0.1", "LOCALHOST"}) {
        SCOPED_TRACE(no_proxy);
        const ProxyEnv env(proxy.url(), no_proxy);
        const std::string host = std::string(no_proxy) == "LOCALHOST" ? "localhost" : "127.0.0.1";
        EXPECT_EQ(http_request(proxied("http://" + host + ":" + std::to_string(server.port()) + "/")).body,
                  "direct");
    }
    EXPECT_THAT(proxy.log(), Not(HasSubstr("GET http://")));
}

TEST_F(ProxyTest, FailuresAtTheProxyAreOneClearLineWithoutTheCredentials) {
    Tinyproxy guarded("BasicAuth agent s3cret\n");
    const std::uint16_t allowed = free_port();
    Tinyproxy restricted("ConnectPort " + std::to_string(allowed) + "\n");
    test::WsFixture wss(test::WsFixture::echo, test::WsTransport::kTls);
    const std::uint16_t down = free_port();

    struct Case {
        std::string proxy;
        std::string expected;  // nullptr-like empty: the open works
    };
    const std::vector<Case> cases = {
        {guarded.url("agent:s3%63ret@"), ""},  // percent-decoded before it is sent
        {guarded.url(), "407 Proxy Authentication Required (the proxy needs credentials)"},
        {guarded.url("agent:wrong@"), "(the proxy refused the credentials)"},
        {restricted.url(),
         "proxy 127.0.0.1:" + std::to_string(restricted.port()) + " refused CONNECT to 127.0.0.1:"},
        {"http://user:pw@127.0.0.1:" + std::to_string(down),
         "proxy 127.0.0.1:" + std::to_string(down) + " unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        const ProxyEnv env(c.proxy);
        const std::string url = wss.url("/ws");
        if (c.expected.empty()) {
            WsConnection::open(url, {}, 10s, false)->close();
            EXPECT_TRUE(relay_run(url).first);
            continue;
        }
        const std::string control = error_of([&] { WsConnection::open(url, {}, 10s, false); });
        EXPECT_THAT(control, HasSubstr(c.expected));
        const auto [opened, relay] = relay_run(url);
        EXPECT_FALSE(opened);
        EXPECT_THAT(relay, testing::ElementsAre(control));
        const std::string http =
            error_of([&] { http_request(proxied(wss.url("/").replace(0, 3, "https"))); });
        EXPECT_THAT(http, HasSubstr(c.expected));
        for (const std::string& text : {control, http}) {
            EXPECT_THAT(text, Not(HasSubstr("s3c"))) << text;
            EXPECT_THAT(text, Not(HasSubstr("wrong"))) << text;
            EXPECT_THAT(text, Not(HasSubstr("pw@"))) << text;
        }
    }
}

// A proxy that takes the connection and never answers CONNECT: the limit's failure names the proxy.
TEST_F(ProxyTest, AProxyThatNeverAnswersIsNamedWhenALimitPasses) {
    test::HttpFixture stalling(
        [](const test::RecordedRequest&) { return test::FixtureResponse{.stall = true}; });
    const ProxyEnv env("http://127.0.0.1:" + std::to_string(stalling.port()));
    const std::string proxy = "through proxy 127.0.0.1:" + std::to_string(stalling.port());

    HttpRequest request = proxied("https://127.0.0.1:1/register");
    request.timeout = 1s;
    EXPECT_THAT(error_of([&] { http_request(request); }),
                HasSubstr("request to 127.0.0.1:1 " + proxy + " timed out after 1 s"));
    request.connect_timeout = 1s;
    request.timeout = 20s;
    EXPECT_THAT(error_of([&] { http_request(request); }),
                HasSubstr("connect to 127.0.0.1:1 " + proxy + " timed out after 1 s"));
    EXPECT_THAT(error_of([&] { WsConnection::open("wss://127.0.0.1:1/ws", {}, 1s, false); }),
                HasSubstr("CONNECT to 127.0.0.1:1 " + proxy + " timed out after 1 s"));
}

TEST(ProxyVariables, NoProxyEntries) {
    struct Case {
        const char* no_proxy;
        const char* host;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {".example.com", "example.com", true},
        {".example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"Example.COM", "API.example.com.", true},
        {" other.test , example.com ", "example.com", true},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "ten.example", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.70", false},
        {"[::1]", "::1", true},
        {"fd00::/8", "fd12::5", true},
        {"fd00::/8", "10.0.0.1", false},
        {"", "example.com", false},
        {",,", "example.com", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host), c.bypass) << c.no_proxy << " / " << c.host;
    }
}

TEST(ProxyVariables, ProxyValues) {
    const Proxy full = parse_proxy("http://us%3Aer:p%40ss@proxy.example:3128", "https_proxy");
    EXPECT_EQ(full.host, "proxy.example");
    EXPECT_EQ(full.port, "3128");
    EXPECT_EQ(full.host_port, "proxy.example:3128");
    EXPECT_EQ(full.authorization, "Basic dXM6ZXI6cEBzcw==");  // "us:er:p@ss"

    const Proxy bare = parse_proxy("[fd00::1]:8080", "HTTP_PROXY");
    EXPECT_EQ(bare.host, "fd00::1");
    EXPECT_EQ(bare.host_port, "[fd00::1]:8080");
    EXPECT_EQ(bare.authorization, "");
    EXPECT_EQ(parse_proxy("proxy.example", "http_proxy").port, "80");

    for (const char* bad : {"https://u:secret@proxy.example", "http://u:secret@proxy.example:99999",
                            "socks5://u:secret@proxy.example"}) {
        const std::string why = error_of([&] { parse_proxy(bad, "https_proxy"); });
        EXPECT_THAT(why, HasSubstr("https_proxy is not a usable proxy")) << bad;
        EXPECT_THAT(why, Not(HasSubstr("secret"))) << bad;
    }
}

}  // namespace
}  // namespace vok::platform
