// A loopback HTTP/1.1 server for tests: plain TCP on 127.0.0.1, TLS with the test certificate, or a
// Unix-domain socket. It records every request and answers through a handler that can also misbehave on
// purpose (slow pieces, a stall, a close without answer), so clients can be tested against real sockets.
//
// Thread contract: the server runs on its own thread; the handler is called there, one request at a time,
// and must return promptly (timing behaviour is asked for through FixtureResponse, never by blocking).
// Every public member may be called from any thread. The destructor stops the server at once, also while
// a connection stalls or drips.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"

namespace vok::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    platform::HttpHeaders headers;  // as received, in order
    std::string body;

    // The first value of header `name` (compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct FixtureResponse {
    unsigned status = 200;
    // Sent in this order. Content-Length (or Transfer-Encoding: chunked) and Connection: close are added
    // when missing; giving a wrong Content-Length yourself makes a truncated answer.
    platform::HttpHeaders headers;
    std::string body;

    bool chunked = false;                      // Transfer-Encoding: chunked, one chunk per piece
    bool close_delimited = false;              // no length at all: the close ends the body
    std::size_t piece_size = 0;                // > 0: the body goes out in pieces of this size...
    std::chrono::milliseconds piece_delay{0};  // ...with this pause before each piece after the first
    bool stall = false;                        // read the request, never answer, keep the connection open
    bool close_without_answer = false;
};

struct FixtureOptions {
    bool tls = false;         // TLS with test_certificate() (localhost and 127.0.0.1)
    std::string unix_socket;  // listen on this Unix-domain socket path instead of TCP
};

class HttpFixture {
  public:
    using Handler = std::function<FixtureResponse(const RecordedRequest&)>;

    explicit HttpFixture(Handler handler, FixtureOptions options = {});
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    unsigned short port() const;  // 0 on a Unix-domain socket
    // "http://127.0.0.1:PORT", "https://127.0.0.1:PORT", or "http://localhost" on a Unix-domain socket.
    std::string base_url() const;
    const std::string& unix_socket() const;

    void set_handler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived and returns them all; throws std::runtime_error
    // when they have not arrived `within`.
    std::vector<RecordedRequest> wait_for_requests(
        std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(30)) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vok::test
