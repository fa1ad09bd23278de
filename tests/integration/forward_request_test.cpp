// Forwarding of "proxy" requests to loopback services over TCP, a Unix-domain socket and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_env.hpp"
#include "fd_capture.hpp"
#include "http_fixture.hpp"
#include "test_certs.hpp"
#include "platform/redact.hpp"
#include "vokagent.hpp"

namespace vok {
namespace {

using test::FixtureResponse;
using test::HttpFixture;
using test::RecordedRequest;

std::string encoded_socket_url(const std::string& path) {
    std::string out = "http+unix://";
    for (const char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

class ForwardTest : public testing::Test {
protected:
    // The dispatcher's whole answer to a request, as the server would read it.
    std::string answer(const Json& request) { return to_json_text(agent.request_handler(request)); }

    test::AgentEnv env;
    VokAgent agent{&env.daemon_logger};
};

TEST_F(ForwardTest, BodiesAndStatusesOverTcp) {
    struct Case {
        const char* what;
        FixtureResponse response;
        const char* expected;
    };
    const Case cases[] = {
        {"object", {.body = R"({"b": 1, "a": [true, null]})"}, R"({"ok": true, "response": [{"b": 1, "a": [true, null]}, 200], "type": "proxy", "service": null})"},
        {"empty 204", {.status = 204}, R"({"ok": true, "response": [[], 204], "type": "proxy", "service": null})"},
        {"null", {.body = "null"}, R"({"ok": true, "response": [null, 200], "type": "proxy", "service": null})"},
        {"500 with JSON", {.status = 500, .body = R"({"error": "boom"})"}, R"({"ok": true, "response": [{"error": "boom"}, 500], "type": "proxy", "service": null})"},
        {"JSON lines", {.body = "{\"n\": 1}\n{\"n\": 2}\r\n{\"n\": 3}\n"}, R"({"ok": true, "response": [[{"n": 1}, {"n": 2}, {"n": 3}], 200], "type": "proxy", "service": null})"},
        {"a line that is not JSON", {.body = "{\"n\": 1}\nnope\n"}, "{\"ok\": false, \"response\": [{\"message\": \"Failed to resolve {\\\"n\\\": 1}\\nnope\\n, not json type\"}, 400], \"type\": \"proxy\", \"service\": null}"},
        {"chunked text", {.body = "\"caf\xc3\xa9\"", .chunked = true}, R"({"ok": true, "response": ["caf\u00e9", 200], "type": "proxy", "service": null})"},
    };
    for (const auto& c : cases) {
        HttpFixture service([&](const RecordedRequest&) { return c.response; });
        EXPECT_EQ(answer({{"type", "proxy"}, {"target", "port"}, {"base_url", service.base_url()}, {"url", "/x"},
                          {"method", "GET"}}),
                  c.expected)
            << c.what;
    }
}

TEST_F(ForwardTest, SendsWhatTheRequestAsks) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        answer({{"type", "proxy"}, {"target", "port"}, {"base_url", service.base_url()}, {"url", "/api/v1?q=a%20b"},
                {"method", method}, {"headers", {{"X-Trace", "t-1"}, {"Accept", "application/json"}}},
                {"body", {{"name", "\xc3\xa9"}, {"n", 1.5}}}});
    }
    answer({{"type", "proxy"}, {"target", "port"}, {"base_url", service.base_url()}, {"url", "/nobody"},
            {"method", "POST"}, {"body", nullptr}});
    const auto got = service.requests();
    ASSERT_EQ(got.size(), 5u);
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].method, methods[i]);
        EXPECT_EQ(got[i].target, "/api/v1?q=a%20b");
        EXPECT_EQ(got[i].header("X-Trace"), "t-1");
        EXPECT_EQ(got[i].header("Content-Type"), "application/json");
        EXPECT_EQ(got[i].body, R"({"name": "\u00e9", "n": 1.5})");  // a JSON body for every method, GET too
    }
    EXPECT_EQ(got[4].body, "");
    EXPECT_FALSE(got[4].header("Content-Type"));
}

TEST_F(ForwardTest, UnixSocketTarget) {
    const std::string path = env.dir.path() + "/api.unix";
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = R"({"via": "socket"})"}; },
                        {.unix_socket = path});
    EXPECT_EQ(answer({{"type", "proxy"}, {"service", "s"}, {"target", "socket"}, {"base_url", encoded_socket_url(path)},
                      {"url", "/info?x=1"}, {"method", "GET"}}),
              R"({"ok": true, "response": [{"via": "socket"}, 200], "type": "proxy", "service": "s"})");
    EXPECT_EQ(service.requests().at(0).target, "/info?x=1");

    // Small-letter escapes are not translated: nothing exists there, and the method is not even looked at.
    std::string lower = encoded_socket_url(path);
    for (size_t pos; (pos = lower.find("%2F")) != std::string::npos;) lower.replace(pos, 3, "%2f");
    for (const std::string& base : {lower, encoded_socket_url(path + ".missing")}) {
        EXPECT_EQ(answer({{"type", "proxy"}, {"target", "socket"}, {"base_url", base}, {"url", "/"}, {"method", "BREW"}}),
                  R"({"ok": false, "response": [{"message": "Target socket not found"}, 404], "type": "proxy", "service": null})");
    }
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ForwardTest, RefusalsAndFailures) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    const std::string base = service.base_url();
    struct Case {
        Json request;
        const char* expected;
    };
    const Case cases[] = {
        {{{"type", "proxy"}, {"target", "port"}, {"base_url", base}, {"url", "/"}, {"method", "get"}},
         R"({"ok": false, "response": [{"message": "Unknown method get"}, 400], "type": "proxy", "service": null})"},
        {{{"type", "proxy"}, {"target", "port"}, {"base_url", base}, {"url", "/"}, {"method", "PATCH"}},
         R"({"ok": false, "response": [{"message": "Unknown method PATCH"}, 400], "type": "proxy", "service": null})"},
        {{{"type", "proxy"}, {"base_url", base}, {"url", "/"}, {"method", "GET"}},
         R"({"ok": false, "response": [{"message": "Unknown request target"}, 400], "type": "proxy", "service": null})"},
        {{{"type", "proxy"}, {"target", "PORT"}},
         R"({"ok": false, "response": [{"message": "Unknown request target"}, 400], "type": "proxy", "service": null})"},
        {{{"type", "proxy"}, {"target", "port"}, {"url", "/"}, {"method", "GET"}},
         R"({"ok": false, "message": "'base_url' is missing", "type": "proxy", "service": null})"},
        {{{"type", "proxy"}, {"target", "socket"}, {"base_url", 5}, {"url", "/"}, {"method", "GET"}},
         R"({"ok": false, "message": "'base_url' is not text", "type": "proxy", "service": null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.request), c.expected) << c.request.dump();
    }
    EXPECT_TRUE(service.requests().empty());

    // Failures of the exchange itself come back as the dispatcher's failure response.
    std::string gone;
    {
        HttpFixture closed([](const RecordedRequest&) { return FixtureResponse{}; });
        gone = closed.base_url();
    }
    for (const auto& [base_url, url] : {std::pair{gone, std::string("/")}, std::pair{base, std::string("x")}}) {
        const Json response = agent.request_handler(
            {{"type", "proxy"}, {"target", "port"}, {"base_url", base_url}, {"url", url}, {"method", "GET"}});
        EXPECT_EQ(response["ok"], false);
        EXPECT_FALSE(response.contains("response"));
        EXPECT_NE(response["message"], "");
    }
    EXPECT_EQ(env.log.count("WARNING - Exception during handling request : "), 4u);
}

TEST_F(ForwardTest, HttpsVerification) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "[1]"}; }, {.tls = true});
    Json request = {{"type", "proxy"}, {"target", "port"}, {"base_url", service.base_url()}, {"url", "/"},
                    {"method", "GET"}};
    EXPECT_EQ(agent.request_handler(request)["ok"], false);  // self-signed: refused
    request["verify"] = false;
    EXPECT_EQ(answer(request), R"({"ok": true, "response": [[1], 200], "type": "proxy", "service": null})");
}

TEST_F(ForwardTest, SecretsStayOutOfTheLog) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    const std::string secret = "s3cr3t-7f1e2d";
    test::FdCapture out(STDOUT_FILENO);
    const Json request = {{"type", "proxy"},
                          {"target", "port"},
                          {"base_url", "http://user:" + secret + "@" + service.base_url().substr(7)},
                          {"url", "/"},
                          {"method", "GET"},
                          {"headers", {{"authorization", "Bearer " + secret}, {"COOKIE", "sid=" + secret},
                                       {"Proxy-Authorization", secret}, {"Set-Cookie", secret}}}};
    agent.request_handler(request);
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + secret);  // what is sent is unchanged
    EXPECT_EQ(sent[0].header("Cookie"), "sid=" + secret);
    for (const auto& line : env.log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_TRUE(env.log.contains(R"("authorization": "***")"));
    EXPECT_TRUE(env.log.contains("http://***@127.0.0.1"));
    EXPECT_EQ(out.text().find(secret), std::string::npos);
}

TEST(Redaction, PayloadsAndUrls) {
    EXPECT_EQ(redact_urls("see https://u:p@host:1/x?a=b and ws://h/@x"), "see https://***@host:1/x?a=b and ws://h/@x");
    EXPECT_EQ(redact_payload(R"({"headers": {"Cookie": "a"}, "list": [{"set-cookie": 1}]})"),
              R"({"headers": {"Cookie": "***"}, "list": [{"set-cookie": "***"}]})");
    EXPECT_EQ(redact_payload("not json ftp://me:pw@x"), "not json ftp://***@x");
}

}  // namespace
}  // namespace vok
