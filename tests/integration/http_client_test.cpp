/*
 * Drives the platform HTTP client, http_request, against an in-process HttpFixture server over
 * plain TCP, TLS and a Unix socket. Each test checks two things: what the server recorded, through
 * wait_for_requests or requests, and what the client returned or threw. Small builders make
 * requests and canned responses: request_to, answer, redirect, routes and pattern. Table-driven
 * tests run each Case under SCOPED_TRACE so a failure names its row. Error cases go through
 * error_of, which turns a thrown HttpError into its message so tests can match substrings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http_fixture.hpp"
#include "platform/http_client.hpp"
#include "scoped_env.hpp"
#include "test_certs.hpp"

namespace {

using vok::test::ScopedEnv;

using namespace std::chrono_literals;
using testing::HasSubstr;
using vok::platform::http_request;
using vok::platform::HttpBodySink;
using vok::platform::HttpError;
using vok::platform::HttpHeaders;
using vok::platform::HttpRequest;
using vok::platform::HttpResponse;
using vok::test::FixtureOptions;
using vok::test::FixtureResponse;
using vok::test::HttpFixture;
using vok::test::RecordedRequest;

// Every request in these tests is bounded, so a fault shows up as a failure and never as a hung run.
HttpRequest request_to(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = 30s;
    return request;
}

// Builds a canned fixture response with headers kept in the given order. The body defaults to
// empty, so answer(204) is a bodiless 204.
FixtureResponse answer(unsigned status, std::string body = {}, HttpHeaders headers = {}) {
    FixtureResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// A redirect carries only its Location header and an empty body. The status chooses how the client
// follows it, as FollowsRedirects shows for 301, 302, 303 and 307.
FixtureResponse redirect(unsigned status, std::string location) {
    return answer(status, {}, {{"Location", std::move(location)}});
}

// Answers by target; anything else is a 404 that names the target.
HttpFixture::Handler routes(std::map<std::string, FixtureResponse> table) {
    // The table is moved into the lambda, so the handler owns its routes after the caller's map is
    // gone. Lookup is by exact target, query included, so "/a/two?x=1" and "/a/two" are different
    // routes.
    return [table = std::move(table)](const RecordedRequest& request) {
        const auto it = table.find(request.target);
        return it != table.end() ? it->second : answer(404, "no route for " + request.target);
    };
}

// Deterministic lowercase filler for large bodies. Index i maps to letter (7i + i/26) mod 26: i=0
// gives 'a', i=1 gives 'h', and i=26 gives (182+1) mod 26 = 1, which is 'b'. The i/26 term shifts
// each block of 26 letters, so a piece delivered 26 bytes off does not match by accident.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return text;
}

// Only HttpError is caught; any other exception escapes and fails the test by itself. A request
// that succeeds yields "(no error)", which no expected message contains, so a HasSubstr check on
// it fails.
std::string error_of(const HttpRequest& request) {
    try {
        http_request(request);
    } catch (const HttpError& e) {
        return e.what();
    }
    return "(no error)";
}

// Creates a fresh private directory under /tmp and removes it with all its contents on
// destruction. Copying is deleted so two objects never remove the same tree.
class TempDir {
  public:
    TempDir() {
        // mkdtemp rewrites the XXXXXX suffix in place, so the name must live in a writable array
        // rather than a string literal.
        char dir[] = "/tmp/vok-http-test-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = dir;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing inside a destructor; a failed
        // cleanup is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// One server serves all three rows, so row i is the (i+1)-th request it recorded.
TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        HttpHeaders headers;
        std::optional<std::string> body;
        HttpHeaders expected;  // with "{host}" standing for 127.0.0.1:PORT
    };
    // The first body is 16 bytes: "line"(4) + CRLF(2) + "binary"(6) + NUL(1) + "end"(3). It checks
    // that the body is sent by length and not as a C string, and that Content-Length reads 16.
    const std::vector<Case> cases = {
        {"post keeps header order, adds Host and Content-Length",
         "POST",
         "/up/a%20b;v=1?x=1&y=%2F&z",
         {{"X-Second", "2"}, {"X-First", "1"}, {"Content-Type", "text/plain"}},
         std::string("line\r\nbinary\0end", 16),
         {{"Host", "{host}"},
          {"X-Second", "2"},
          {"X-First", "1"},
          {"Content-Type", "text/plain"},
          {"Content-Length", "16"},
          {"Connection", "close"}}},
        {"caller's Host and Content-Length are not doubled",
         "PUT",
         "/",
         {{"Content-Length", "3"}, {"Host", "example.test"}},
         "abc",
         {{"Content-Length", "3"}, {"Host", "example.test"}, {"Connection", "close"}}},
        {"no body, no Content-Length; empty path becomes /",
         "DELETE",
         "",
         {},
         std::nullopt,
         {{"Host", "{host}"}, {"Connection", "close"}}},
    };
    HttpFixture server([](const RecordedRequest&) { return answer(200, "ok"); });
    // The expected Host carries the port, which is known only once the fixture listens. That is
    // why the rows use the "{host}" placeholder, rewritten below.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        HttpRequest request = request_to(server.base_url() + c.path);
        request.method = c.method;
        request.headers = c.headers;
        request.body = c.body;
        EXPECT_EQ(http_request(request).body, "ok");

        // Each row adds one request to the same server, so this asks for i + 1 recorded requests
        // and takes this row's with at(i).
        const RecordedRequest got = server.wait_for_requests(i + 1).at(i);
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, c.path.empty() ? "/" : c.path);
        HttpHeaders expected = c.expected;
        // Only values exactly equal to "{host}" are replaced. The second row's caller-supplied
        // Host "example.test" stays as given and must not be doubled.
        for (auto& [name, value] : expected) {
            if (value == "{host}") {
                value = host;
            }
        }
        EXPECT_EQ(got.headers, expected);
        // A nullopt body is compared as the empty string, so the DELETE row expects nothing on the
        // wire.
        EXPECT_EQ(got.body, c.body.value_or(""));
    }
}

// The routes cover an error status that carries a header, a bodiless 204, and a chunked body sent
// in 7-byte pieces. They also cover a 200,000-byte body delimited by connection close and the same
// body delimited by Content-Length.
TEST(HttpClient, ReturnsEveryStatusAndBodyFraming) {
    const std::string big = pattern(200'000);
    FixtureResponse chunked = answer(200, "hello chunked world");
    chunked.chunked = true;
    chunked.piece_size = 7;
    FixtureResponse by_close = answer(200, big);
    by_close.close_delimited = true;
    struct Case {
        const char* target;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/error", 500, "boom"}, {"/empty", 204, ""},   {"/chunked", 200, "hello chunked world"},
        {"/by-close", 200, big}, {"/length", 200, big},
    };
    HttpFixture server(routes({{"/error", answer(500, "boom", {{"X-Reason", "test"}})},
                               {"/empty", answer(204)},
                               {"/chunked", chunked},
                               {"/by-close", by_close},
                               {"/length", answer(200, big)}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = http_request(request_to(server.base_url() + c.target));
        EXPECT_EQ(response.status, c.status);
        // Sizes are compared first so a mismatch reports plain lengths. EXPECT_TRUE on the
        // equality keeps gtest from printing both 200,000-byte strings.
        EXPECT_EQ(response.body.size(), c.body.size());
        EXPECT_TRUE(response.body == c.body);
    }
    // A second request to /error is made because the table loop checks only status and body, not
    // headers.
    const HttpResponse error = http_request(request_to(server.base_url() + "/error"));
    EXPECT_THAT(error.headers, testing::Contains(std::pair<std::string, std::string>("X-Reason", "test")));
}

// Over a Unix socket the URL still supplies the target and the Host header, while the socket path
// takes the place of a TCP connection; TLS is off on this fixture.
TEST(HttpClient, TalksOverUnixSocket) {
    const TempDir dir;
    HttpFixture server([](const RecordedRequest&) { return answer(200, "local"); },
                       FixtureOptions{.tls = false, .unix_socket = dir.path() + "/api.sock"});
    // The host part "localhost" is expected to reach the server only as the Host header, checked
    // below.
    HttpRequest request = request_to("http://localhost/v1/info?full=1");
    request.unix_socket = server.unix_socket();

    const HttpResponse response = http_request(request);

    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "local");
    const RecordedRequest got = server.wait_for_requests(1).at(0);
    EXPECT_EQ(got.target, "/v1/info?full=1");
    EXPECT_EQ(got.header("Host"), "localhost");
}

TEST(HttpClient, HttpsChecksTheCertificateWhenAsked) {
    struct Case {
        const char* name;
        const char* host;
        bool verify;
        bool trust_test_ca;
        const char* error;  // nullptr: succeeds
    };
    // Both trusted rows must pass, so the fixture's certificate has to verify for the IP address
    // and for the host name. The verification-off row succeeds without the test CA.
    const std::vector<Case> cases = {
        {"trusted CA, IP address", "127.0.0.1", true, true, nullptr},
        {"trusted CA, host name", "localhost", true, true, nullptr},
        {"unknown CA", "127.0.0.1", true, false, "certificate verify failed"},
        {"verification off", "localhost", false, false, nullptr},
    };
    HttpFixture server([](const RecordedRequest&) { return answer(200, "secret"); },
                       FixtureOptions{.tls = true, .unix_socket = {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client context reads the variable on each request, as OpenSSL itself would.
        ScopedEnv ca("SSL_CERT_FILE", c.trust_test_ca ? vok::test::test_ca_file().c_str() : nullptr);
        // The port comes from the single TLS fixture, and only the host part differs between rows.
        HttpRequest request =
            request_to(std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/s");
        request.verify = c.verify;
        if (c.error == nullptr) {
            EXPECT_EQ(http_request(request).body, "secret");
        } else {
            EXPECT_THAT(error_of(request), HasSubstr(c.error));
        }
    }
}

// Each row gets its own server, so its recorded requests start empty. Sent lists what that server
// saw, in order.
TEST(HttpClient, FollowsRedirects) {
    struct Sent {
        std::string method;
        std::string target;
        std::string body;
        bool operator==(const Sent&) const = default;
    };
    struct Case {
        const char* name;
        std::string method;
        int max_redirects;
        std::map<std::string, FixtureResponse> routes;
        unsigned status;    // 0: fails with `error`
        const char* error;  // nullptr: succeeds
        std::vector<Sent> sent;
    };
    // With a limit of 2, the "too many" row expects three requests, the original plus two follows,
    // before the third redirect exceeds the limit. In the first row, "two?x=1" resolves against
    // "/a/one" to "/a/two?x=1".
    const std::vector<Case> cases = {
        {"relative and absolute-path locations",
         "GET",
         5,
         {{"/a/one", redirect(302, "two?x=1")},
          {"/a/two?x=1", redirect(301, "/b")},
          {"/b", answer(200, "done")}},
         200,
         nullptr,
         {{"GET", "/a/one", ""}, {"GET", "/a/two?x=1", ""}, {"GET", "/b", ""}}},
        {"303 turns a POST into a GET without body",
         "POST",
         1,
         {{"/form", redirect(303, "/result")}, {"/result", answer(200, "done")}},
         200,
         nullptr,
         {{"POST", "/form", "payload"}, {"GET", "/result", ""}}},
        {"307 repeats method and body",
         "POST",
         1,
         {{"/form", redirect(307, "/again")}, {"/again", answer(200, "done")}},
         200,
         nullptr,
         {{"POST", "/form", "payload"}, {"POST", "/again", "payload"}}},
        {"not followed without a limit",
         "GET",
         0,
         {{"/moved", redirect(302, "/b")}},
         302,
         nullptr,
         {{"GET", "/moved", ""}}},
        {"too many",
         "GET",
         2,
         {{"/loop", redirect(302, "/loop")}},
         0,
         "too many redirects",
         {{"GET", "/loop", ""}, {"GET", "/loop", ""}, {"GET", "/loop", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture server(routes(c.routes));
        // The first expected target doubles as the starting URL.
        HttpRequest request = request_to(server.base_url() + c.sent.front().target);
        request.method = c.method;
        request.max_redirects = c.max_redirects;
        // Only POST rows get a body and Content-Type, so the 303 row can show both are dropped
        // once the method becomes GET.
        if (c.method == "POST") {
            request.body = "payload";
            request.headers = {{"Content-Type", "text/plain"}};
        }
        if (c.error == nullptr) {
            EXPECT_EQ(http_request(request).status, c.status);
        } else {
            EXPECT_THAT(error_of(request), HasSubstr(c.error));
        }
        std::vector<Sent> sent;
        for (const RecordedRequest& r : server.wait_for_requests(c.sent.size())) {
            sent.push_back({r.method, r.target, r.body});
            // No GET may carry these headers, whether original or redirected. For the 303 row this
            // shows the POST's Content-Length and Content-Type were not carried over.
            if (r.method == "GET") {
                EXPECT_EQ(r.header("Content-Length"), std::nullopt) << r.target;
                EXPECT_EQ(r.header("Content-Type"), std::nullopt) << r.target;
            }
        }
        // The count is checked on its own so a missing or extra request is reported plainly before
        // the full comparison.
        EXPECT_EQ(sent.size(), c.sent.size());
        EXPECT_TRUE(sent == c.sent);
    }
}

// Each body of 100,000 bytes is reached through a 302. The sink must see the final head once and
// then the body in pieces, while the returned response keeps the head but an empty body.
TEST(HttpClient, StreamsTheFinalAnswerInBoundedPieces) {
    const std::string body = pattern(100'000);
    FixtureResponse length = answer(200, body);
    FixtureResponse chunked = answer(200, body);
    chunked.chunked = true;
    chunked.piece_size = 30'000;  // chunks larger than a piece must be split
    FixtureResponse by_close = answer(200, body);
    by_close.close_delimited = true;
    HttpFixture server(routes({{"/start-length", redirect(302, "/length")},
                               {"/start-chunked", redirect(302, "/chunked")},
                               {"/start-by-close", redirect(302, "/by-close")},
                               {"/length", length},
                               {"/chunked", chunked},
                               {"/by-close", by_close}}));
    for (const char* kind : {"length", "chunked", "by-close"}) {
        SCOPED_TRACE(kind);
        std::vector<unsigned> heads;
        std::string received;
        std::size_t largest_piece = 0;
        // The head callback checks that no body byte arrived before it, which fixes the order:
        // head first, then pieces.
        const HttpBodySink sink{[&](const HttpResponse& head) {
                                    EXPECT_TRUE(received.empty()) << "a piece came before the head";
                                    heads.push_back(head.status);
                                },
                                [&](std::string_view piece) {
                                    // The largest piece is kept for the 8192-byte bound below.
                                    // With 30,000-byte chunks, that bound holds only if the client
                                    // splits them.
                                    largest_piece = std::max(largest_piece, piece.size());
                                    received.append(piece);
                                }};
        HttpRequest request = request_to(server.base_url() + "/start-" + kind);
        request.max_redirects = 5;

        const HttpResponse response = http_request(request, sink);

        EXPECT_EQ(response.status, 200u);
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(heads, std::vector<unsigned>{200});  // the redirect is not shown to the sink
        EXPECT_LE(largest_piece, 8192u);
        EXPECT_EQ(received.size(), body.size());
        EXPECT_TRUE(received == body);
    }
}

// An exception thrown from the head callback must come out as itself, not wrapped in HttpError.
// The body callback must never run, even though the 404 carries 50,000 bytes.
TEST(HttpClient, ExceptionFromOnHeadAbortsUnchanged) {
    // A local exception type, so catching it proves the very exception from the callback came
    // through.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    HttpFixture server([](const RecordedRequest&) { return answer(404, pattern(50'000)); });
    bool piece_seen = false;
    const HttpBodySink sink{
        [](const HttpResponse& head) { throw Refused("status " + std::to_string(head.status)); },
        [&](std::string_view) { piece_seen = true; }};
    try {
        http_request(request_to(server.base_url() + "/pkg"), sink);
        ADD_FAILURE() << "no exception";
    } catch (const Refused& e) {
        EXPECT_STREQ(e.what(), "status 404");
    }
    EXPECT_FALSE(piece_seen);
}

TEST(HttpClient, TotalLimitEndsAStalledExchange) {
    FixtureResponse stall;
    stall.stall = true;
    // The handler captures stall by reference; server is declared after stall, so it is destroyed
    // first and the reference never outlives its target.
    HttpFixture server([&](const RecordedRequest&) { return stall; });
    HttpRequest request = request_to(server.base_url() + "/slow");
    request.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_THAT(error_of(request), HasSubstr("timed out after 300 ms"));

    // The 20 s bound is far above 300 ms, so it catches only a client that ignores the limit, not
    // timing noise.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HttpClient, ConnectLimitCoversTheTlsHandshake) {
    // The kernel completes the TCP handshake for a listening socket nobody accepts on, so the TLS
    // handshake is what waits here.
    boost::asio::io_context ioc;
    // Port 0 lets the kernel pick a free port, read back through local_endpoint. The io_context is
    // never run, so nothing is accepted or answered.
    boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    HttpRequest request =
        request_to("https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/");
    // Only connect_timeout is shortened, while the total timeout stays at the 30 s from
    // request_to. The "300 ms" in the message must therefore come from the connect limit.
    request.connect_timeout = 300ms;

    const std::string error = error_of(request);

    EXPECT_THAT(error, HasSubstr("connect to 127.0.0.1:"));
    EXPECT_THAT(error, HasSubstr("timed out after 300 ms"));
}

TEST(HttpClient, LowSpeedLimitJudgesEachWindow) {
    // Sends size * count bytes in size-byte pieces, waiting delay before each piece.
    auto pieces = [](std::size_t size, std::size_t count, std::chrono::milliseconds delay) {
        FixtureResponse r = answer(200, pattern(size * count));
        r.piece_size = size;
        r.piece_delay = delay;
        return r;
    };
    struct Case {
        const char* name;
        FixtureResponse response;
        std::size_t bytes;
        std::chrono::milliseconds window;
        bool fails;
    };
    // The drip row sends 10 bytes per 100 ms, about 30 bytes per 300 ms window, which is under
    // 1000 and fails. The burst row passes its first window with 5000 bytes, then gets nothing
    // during the hour's pause. The steady row sends 100 bytes per 25 ms over about 1 s, spanning
    // two 500 ms windows, each far above 1 byte.
    const std::vector<Case> cases = {
        {"drip below the limit", pieces(10, 1000, 100ms), 1000, 300ms, true},
        {"burst, then silence", pieces(5000, 2, 1h), 1000, 300ms, true},
        {"steady above the limit for several windows", pieces(100, 40, 25ms), 1, 500ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler holds c by reference; the server is destroyed at the end of each iteration,
        // before c moves on.
        HttpFixture server([&](const RecordedRequest&) { return c.response; });
        HttpRequest request = request_to(server.base_url() + "/pkg");
        request.low_speed_bytes = c.bytes;
        request.low_speed_time = c.window;
        if (c.fails) {
            EXPECT_THAT(error_of(request), HasSubstr("low-speed limit"));
        } else {
            EXPECT_EQ(http_request(request).body, c.response.body);
        }
    }
}

TEST(HttpClient, FailuresAreClearErrors) {
    // The declared length of 100 exceeds the 5-byte body, so the response ends 95 bytes short.
    FixtureResponse truncated = answer(200, "short", {{"Content-Length", "100"}});
    FixtureResponse silent;
    silent.close_without_answer = true;
    HttpFixture server(routes({{"/truncated", truncated}, {"/silent", silent}}));
    struct Case {
        std::string url;
        HttpHeaders headers;
        std::string unix_socket;
        std::string error;
    };
    // Port 1 on loopback is expected to have no listener. 99999 exceeds 65535, the largest TCP
    // port. The last row puts CRLF inside a header value.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1/", {}, {}, "connect to 127.0.0.1:1: Connection refused"},
        {server.base_url() + "/truncated", {}, {}, "connection closed before the response was complete"},
        {server.base_url() + "/silent", {}, {}, "connection closed before any response"},
        {"http://localhost/",
         {},
         "/nonexistent/vok.sock",
         "connect to unix socket /nonexistent/vok.sock: No such file"},
        {"not a url", {}, {}, "bad URL \"not a url\""},
        {"ftp://example.test/file", {}, {}, "unsupported scheme \"ftp\""},
        {"http:///path", {}, {}, "no host"},
        {"http://example.test:99999/", {}, {}, "bad port"},
        {server.base_url() + "/", {{"X-Injected", "a\r\nEvil: 1"}}, {}, "line break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request = request_to(c.url);
        request.headers = c.headers;
        // TCP rows leave unix_socket empty; only the socket row sets a path, which does not exist.
        request.unix_socket = c.unix_socket;
        EXPECT_THAT(error_of(request), HasSubstr(c.error));
    }
}

}  // namespace
