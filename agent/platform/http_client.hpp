// One small HTTP/1.1 client for every plain HTTP exchange of the agent: over TCP, TLS or a Unix-domain
// socket; the body read whole or streamed in pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_headers.hpp"

namespace vok::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name`, compared without case as HTTP names are; nullptr if none.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";  // sent as given
    std::string url;             // http:// or https://; gives host, port, path and query
    std::string
        unix_socket;      // when not empty: connect to this socket path; the URL still gives target and Host
    HttpHeaders headers;  // sent in this order; the client adds Host and Content-Length when missing
    std::optional<std::string> body;
    bool verify = true;  // https: check the server certificate against the trust store and the host name
    // Honour the proxy variables (see platform/proxy.hpp): for connections to the outside, never for local
    // services.
    bool use_proxy = false;

    std::chrono::milliseconds timeout{0};          // total limit for the whole exchange; 0 = none
    std::chrono::milliseconds connect_timeout{0};  // resolve + connect + TLS handshake; 0 = none
    // Fail when fewer than `low_speed_bytes` arrive during any window of `low_speed_time` (0 = off).
    std::size_t low_speed_bytes = 0;
    std::chrono::milliseconds low_speed_time{0};
    // 301, 302, 303, 307, 308 are followed up to this many times (a 303 turns into a GET without body);
    // with 0 a redirect is returned like any other answer, past a positive limit it is an HttpError.
    int max_redirects = 0;
    // Asked before each redirect is followed, with the URL that answered and the one it names; throws to
    // refuse the hop (the exception ends the exchange as it is).
    std::function<void(const std::string& from, const std::string& to)> on_redirect;
    // Fail once the answer's body would pass this many bytes (0 = no limit): at once when the answer
    // announces a longer body, else as soon as more arrives.
    std::size_t max_body_bytes = 0;
};

struct HttpResponse {
    unsigned status = 0;
    HttpHeaders headers;
    std::string body;  // empty when streamed
};

// Every failure of an exchange: bad URL, resolve, connect, TLS, time limits, protocol. The text is a
// clear one-line description.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The absolute URL a redirect's Location names, resolved against the URL that answered; HttpError when it
// is not a usable URL reference.
std::string resolve_location(const std::string& current, const std::string& location);

// The path, query and fragment `text` with every byte that RFC 3986 does not allow there (space, quotes,
// braces, brackets, "|", control characters, non-ASCII) written as %XX, as common HTTP clients send such a
// URL; characters it allows, and a "%" that starts an escape, stay as they are.
std::string encode_url_text(std::string_view text);

// Sends the request and reads the whole answer; any status is returned.
HttpResponse http_request(const HttpRequest& request);

struct HttpBodySink {
    // Called once with status and headers (body empty) before any piece; may throw to abort the exchange.
    std::function<void(const HttpResponse& head)> on_head;
    // Called for each piece of the body, at most 8192 bytes each.
    std::function<void(std::string_view piece)> on_piece;
};

// Sends the request and streams the answer's body to `sink`; returns status and headers.
HttpResponse http_request(const HttpRequest& request, const HttpBodySink& sink);

}  // namespace vok::platform
