// Forwarding of "proxy" requests to loopback services over TCP, a Unix-domain socket and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent_env.hpp"
#include "fd_capture.hpp"
#include "http_fixture.hpp"
#include "platform/redact.hpp"
#include "test_certs.hpp"
#include "vokagent.hpp"

namespace vok {
namespace {

using test::FixtureResponse;
using test::HttpFixture;
using test::RecordedRequest;

std::string encoded_socket_url(const std::string& path) {
    std::string out = "http+unix://";
    for (const char c : path)
        out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// env is declared before agent, so it is constructed first and its logger exists when the agent
// takes its address.
class ForwardTest : public testing::Test {
  protected:
    // The dispatcher's whole answer to a request, as the server would read it.
    std::string answer(const platform::Json& request) {
        // Serialising to text makes the comparisons check key order and number formatting as well
        // as values.
        return platform::to_json_text(agent.request_handler(request));
    }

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
        {"object",
         {.body = R"({"b": 1, "a": [true, null]})"},
         R"({"ok": true, "response": [{"b": 1, "a": [true, null]}, 200], "type": "proxy", "service": null})"},
        {"empty 204",
         {.status = 204},
         R"({"ok": true, "response": [[], 204], "type": "proxy", "service": null})"},
        {"null",
         {.body = "null"},
         R"({"ok": true, "response": [null, 200], "type": "proxy", "service": null})"},
        {"500 with JSON",
         {.status = 500, .body = R"({"error": "boom"})"},
         R"({"ok": true, "response": [{"error": "boom"}, 500], "type": "proxy", "service": null})"},
        {"JSON lines",
         {.body = "{\"n\": 1}\n{\"n\": 2}\r\n{\"n\": 3}\n"},
         R"({"ok": true, "response": [[{"n": 1}, {"n": 2}, {"n": 3}], 200], "type": "proxy", "service": null})"},
        {"a line that is not JSON",
         {.body = "{\"n\": 1}\nnope\n"},
         "{\"ok\": false, \"response\": [{\"message\": \"Failed to resolve {\\\"n\\\": 1}\\nnope\\n, not "
         "json type\"}, 400], \"type\": \"proxy\", \"service\": null}"},
        {"chunked text",
         {.body = "\"caf\xc3\xa9\"", .chunked = true},
         R"({"ok": true, "response": ["caf\u00e9", 200], "type": "proxy", "service": null})"},
    };
    for (const auto& c : cases) {
        HttpFixture service([&](const RecordedRequest&) { return c.response; });
        EXPECT_EQ(answer({{"type", "proxy"},
                          {"target", "port"},
                          {"base_url", service.base_url()},
                          {"url", "/x"},
                          {"method", "GET"}}),
                  c.expected)
            << c.what;
    }
}

TEST_F(ForwardTest, SendsWhatTheRequestAsks) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    // The same headers and body go out with each of the four methods. A fifth request below sends
    // a null body.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        answer({{"type", "proxy"},
                {"target", "port"},
                {"base_url", service.base_url()},
                {"url", "/api/v1?q=a%20b"},
                {"method", method},
                {"headers", {{"X-Trace", "t-1"}, {"Accept", "application/json"}}},
                {"body", {{"name", "\xc3\xa9"}, {"n", 1.5}}}});
    }
    answer({{"type", "proxy"},
            {"target", "port"},
            {"base_url", service.base_url()},
            {"url", "/nobody"},
            {"method", "POST"},
            {"body", nullptr}});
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
    // A null body sends nothing and adds no Content-Type.
    EXPECT_EQ(got[4].body, "");
    EXPECT_FALSE(got[4].header("Content-Type"));
}

TEST_F(ForwardTest, UnixSocketTarget) {
    const std::string path = env.dir.path() + "/api.unix";
    HttpFixture service(
        [](const RecordedRequest&) { return FixtureResponse{.body = R"({"via": "socket"})"}; },
        {.unix_socket = path});
    // The request's "service" value is echoed in the answer, and it is null when the request has
    // none.
    EXPECT_EQ(answer({{"type", "proxy"},
                      {"service", "s"},
                      {"target", "socket"},
                      {"base_url", encoded_socket_url(path)},
                      {"url", "/info?x=1"},
                      {"method", "GET"}}),
              R"({"ok": true, "response": [{"via": "socket"}, 200], "type": "proxy", "service": "s"})");
    EXPECT_EQ(service.requests().at(0).target, "/info?x=1");

    // Small-letter escapes are not translated: nothing exists there, and the method is not even looked at.
    std::string lower = encoded_socket_url(path);
    // Replaces each %2F with %2f. The replacement holds no %2F, so the search moves on until none
    // is left.
    for (size_t pos; (pos = lower.find("%2F")) != std::string::npos;)
        lower.replace(pos, 3, "%2f");
    // The lowercase form and a missing socket both fail with 404 even though BREW is no known
    // method, so the socket is checked before the method.
    for (const std::string& base : {lower, encoded_socket_url(path + ".missing")}) {
        EXPECT_EQ(
            answer({{"type", "proxy"},
                    {"target", "socket"},
                    {"base_url", base},
                    {"url", "/"},
                    {"method", "BREW"}}),
            R"({"ok": false, "response": [{"message": "Target socket not found"}, 404], "type": "proxy", "service": null})");
    }
    // Only the first request reached the service.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ForwardTest, RefusalsAndFailures) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    const std::string base = service.base_url();
    struct Case {
        platform::Json request;
        const char* expected;
    };
    // Methods must be uppercase and one of the four. A missing target or a wrongly cased one is
    // refused before base_url is examined, so the "PORT" case needs no other fields. Refusals
    // carry a 400 "response" pair, while a missing or non-text base_url gives a top-level message.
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
    // None of the refused requests reached the service.
    EXPECT_TRUE(service.requests().empty());

    // Failures of the exchange itself come back as the dispatcher's failure response.
    std::string gone;
    {
        HttpFixture closed([](const RecordedRequest&) { return FixtureResponse{}; });
        gone = closed.base_url();
    }
    // A closed port and a url without a leading "/" both fail during the exchange, so the answer
    // has no "response" pair.
    for (const auto& [base_url, url] :
         {std::pair{gone, std::string("/")}, std::pair{base, std::string("x")}}) {
        const platform::Json response = agent.request_handler(
            {{"type", "proxy"}, {"target", "port"}, {"base_url", base_url}, {"url", url}, {"method", "GET"}});
        EXPECT_EQ(response["ok"], false);
        EXPECT_FALSE(response.contains("response"));
        EXPECT_NE(response["message"], "");
    }
    // Four warnings: the two base_url failures in the table plus these two exchange failures.
    // Refusals with a "response" pair log no warning.
    EXPECT_EQ(env.log.count("WARNING - Exception during handling request : "), 4u);
}

TEST_F(ForwardTest, HttpsVerification) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "[1]"}; }, {.tls = true});
    platform::Json request = {{"type", "proxy"},
                              {"target", "port"},
                              {"base_url", service.base_url()},
                              {"url", "/"},
                              {"method", "GET"}};
    // This fixture does not set the test CA, so the self-signed certificate is refused while
    // verification is on.
    EXPECT_EQ(agent.request_handler(request)["ok"], false);  // self-signed: refused
    request["verify"] = false;
    EXPECT_EQ(answer(request), R"({"ok": true, "response": [[1], 200], "type": "proxy", "service": null})");
}

TEST_F(ForwardTest, SecretsStayOutOfTheLog) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    const std::string secret = "s3cr3t-7f1e2d";
    test::FdCapture out(STDOUT_FILENO);
    const platform::Json request = {
        {"type", "proxy"},
        {"target", "port"},
        {"base_url", "http://user:" + secret + "@" + service.base_url().substr(7)},
        {"url", "/"},
        {"method", "GET"},
        {"headers",
         {{"authorization", "Bearer " + secret},
          {"COOKIE", "sid=" + secret},
          {"Proxy-Authorization", secret},
          {"Set-Cookie", secret}}}};
    agent.request_handler(request);
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    // Redaction touches only the log; the service receives the real values.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + secret);  // what is sent is unchanged
    EXPECT_EQ(sent[0].header("Cookie"), "sid=" + secret);
    for (const auto& line : env.log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The log keeps the header key and URL host but masks the values with "***".
    EXPECT_TRUE(env.log.contains(R"("authorization": "***")"));
    EXPECT_TRUE(env.log.contains("http://***@127.0.0.1"));
    EXPECT_EQ(out.text().find(secret), std::string::npos);
}

// What a forwarding request names goes out as a usable target: characters a URL may not hold are
// percent-encoded as common HTTP clients do, and a socket target must be a path.
TEST_F(ForwardTest, RequestTargetsAreEncodedAndSocketTargetsMustBePaths) {
    const std::string path = env.dir.path() + "/api.unix";
    HttpFixture tcp([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    HttpFixture unix_service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; },
                             {.unix_socket = path});
    struct Case {
        std::string url;
        std::string sent;
    };
    // Characters a URL may not hold become uppercase %XX, and UTF-8 is encoded byte by byte. A
    // valid escape is kept, but a stray "%" becomes %25, so "100%" becomes "100%25". Unreserved
    // characters and sub-delimiters pass through, brackets are encoded, and the fragment is
    // dropped.
    const Case cases[] = {
        {"/a b", "/a%20b"},
        {"/q?x={\"k\"}|y^`<>\\", "/q?x=%7B%22k%22%7D%7Cy%5E%60%3C%3E%5C"},
        {"/caf\xc3\xa9?n=\xc3\xa9", "/caf%C3%A9?n=%C3%A9"},
        {"/p%2Fq?a=%41&b=100%&c=%zz", "/p%2Fq?a=%41&b=100%25&c=%25zz"},  // only a "%" that starts no escape
        {"/keep-._~:@!$&'()*+,;=/?a=b/c?d", "/keep-._~:@!$&'()*+,;=/?a=b/c?d"},
        {"/a?x=[1]#frag", "/a?x=%5B1%5D"},  // brackets belong to a host only; a fragment is not sent
    };
    for (const auto& c : cases) {
        // Each URL goes over both TCP and the socket and must be encoded the same way on both.
        for (const bool over_socket : {false, true}) {
            const platform::Json request = {
                {"type", "proxy"},
                {"target", over_socket ? "socket" : "port"},
                {"base_url", over_socket ? encoded_socket_url(path) : tcp.base_url()},
                {"url", c.url},
                {"method", "GET"}};
            EXPECT_EQ(agent.request_handler(request)["ok"], true)
                << c.url << (over_socket ? " (socket)" : "");
            const HttpFixture& service = over_socket ? unix_service : tcp;
            const auto got = service.requests();
            ASSERT_FALSE(got.empty());
            // Requests pile up across iterations, so the last record is the one just sent.
            EXPECT_EQ(got.back().target, c.sent) << c.url << (over_socket ? " (socket)" : "");
        }
    }

    // Without a leading "/" the rest would run into the stand-in host name and reach the wrong resource.
    const std::size_t before = unix_service.requests().size();
    // Each url, the empty one included, lacks a leading "/" and is refused with a message that
    // names the rule.
    for (const std::string url : {"x/y", "localhost/x", "?a=1", ""}) {
        const platform::Json response = agent.request_handler({{"type", "proxy"},
                                                               {"target", "socket"},
                                                               {"base_url", encoded_socket_url(path)},
                                                               {"url", url},
                                                               {"method", "GET"}});
        EXPECT_EQ(response["ok"], false) << url;
        EXPECT_FALSE(response.contains("response")) << url;
        EXPECT_THAT(response["message"].get<std::string>(), testing::HasSubstr("must begin with \"/\""))
            << url;
    }
    // None of the refused socket requests reached the service.
    EXPECT_EQ(unix_service.requests().size(), before);
}

// A local service is not trusted: an answer past the limit fails through the dispatcher, and what the log
// keeps of answers and refused headers can neither forge a line, flood the journal nor leak a credential.
TEST_F(ForwardTest, OversizedAnswersForgedLinesAndHeaderSecrets) {
    // 64 MiB is 67108864 bytes; beyond is one byte longer.
    constexpr std::size_t kLimit = std::size_t{64} << 20;
    const std::string beyond(kLimit + 1, 'x');
    struct Case {
        const char* what;
        FixtureResponse answer;
        bool refused;
        std::string logged;  // a piece of the log the case must produce
    };
    // The three oversized cases differ only in framing: Content-Length, chunked, and closed
    // connection. Each must be refused. In the logged text, the forged line's CR and LF must show
    // up as the escapes \r and \n.
    const Case cases[] = {
        {"announced length beyond the limit", {.body = beyond}, true, "larger than 64 MiB"},
        {"chunked beyond the limit",
         {.body = beyond, .chunked = true, .piece_size = 1 << 20},
         true,
         "larger than 64 MiB"},
        {"close-delimited beyond the limit",
         {.body = beyond, .close_delimited = true, .piece_size = 1 << 20},
         true,
         "larger than 64 MiB"},
        {"a forged log line",
         {.body = "oops\n2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Got signum=15\r\n"},
         false,
         "RESPONSE : oops\\n2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Got signum=15\\r\\n"},
        {"1 MiB that is not JSON", {.body = std::string(1 << 20, 'z')}, false, "RESPONSE : zzzz"},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, so the checks below see only that case's lines.
        env.log.clear();
        HttpFixture service([&](const RecordedRequest&) { return c.answer; });
        const platform::Json response = agent.request_handler({{"type", "proxy"},
                                                               {"target", "port"},
                                                               {"base_url", service.base_url()},
                                                               {"url", "/"},
                                                               {"method", "GET"}});
        if (c.refused) {
            EXPECT_EQ(response["ok"], false) << c.what;
            EXPECT_FALSE(response.contains("response")) << c.what;
        } else {
            // Element 1 of the response pair is the status, serialised so it can be compared as
            // text.
            EXPECT_EQ(platform::to_json_text(response["response"][1]), "400")
                << c.what;  // "Failed to resolve ..."
        }
        EXPECT_TRUE(env.log.contains(c.logged)) << c.what;
        for (const auto& line : env.log.lines()) {
            // No logged line may hold a raw CR or LF or run past 4096 plus 100 characters,
            // including the line with the 1 MiB answer.
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << c.what << ": " << line.substr(0, 200);
            EXPECT_LE(line.size(), 4096u + 100) << c.what << ": " << line.substr(0, 200);
        }
    }
    // The log was last cleared before the final case, so this marker comes from the 1 MiB answer,
    // and 1048576 is 1 << 20.
    EXPECT_TRUE(env.log.contains(" ...[cut: 1048576 bytes in all]"));

    // A header value that would smuggle a line is refused without being quoted anywhere.
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
    const std::string secret = "s3cr3t-9a8b7c";
    env.log.clear();
    const platform::Json response =
        agent.request_handler({{"type", "proxy"},
                               {"target", "port"},
                               {"base_url", service.base_url()},
                               {"url", "/"},
                               {"method", "GET"},
                               {"headers", {{"Authorization", "Bearer " + secret + "\r\nX-Evil: 1"}}}});
    EXPECT_EQ(response["ok"], false);
    // The message names the header but not its value, so the secret never reaches the answer.
    EXPECT_EQ(response["message"], "the value of header Authorization contains a line break or NUL");
    EXPECT_EQ(env.log.count(secret), 0u);
    // The request is refused before anything is sent.
    EXPECT_TRUE(service.requests().empty());
}

// Only userinfo before the host is masked, so the "@" after the path in the ws URL stays as it is.
// Payload keys match at any depth and in any letter case, non-string values become "***", and text
// that is not JSON falls back to URL masking.
TEST(Redaction, PayloadsAndUrls) {
    EXPECT_EQ(platform::redact_urls("see https://u:p@host:1/x?a=b and ws://h/@x"),
              "see https://***@host:1/x?a=b and ws://h/@x");
    EXPECT_EQ(platform::redact_payload(R"({"headers": {"Cookie": "a"}, "list": [{"set-cookie": 1}]})"),
              R"({"headers": {"Cookie": "***"}, "list": [{"set-cookie": "***"}]})");
    EXPECT_EQ(platform::redact_payload("not json ftp://me:pw@x"), "not json ftp://***@x");
}

}  // namespace
}  // namespace vok
