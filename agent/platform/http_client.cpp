#include "platform/http_client.hpp"

#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/net_text.hpp"
#include "platform/proxy.hpp"
#include "platform/resolver.hpp"
#include "platform/tls.hpp"
#include "platform/url.hpp"

namespace vok::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The download hands the body on in pieces of at most this size.
constexpr std::size_t kPieceSize = 8192;
// Some servers send many cookies or long policies; Beast's 8 KiB default would reject their answers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return find_header(headers, name) != nullptr;
}

void remove_header(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where to connect and what to put into the request line and Host header; HttpError for a URL that
// cannot be used.
UrlEndpoint parse_destination(const std::string& url) {
    try {
        return parse_url(url, UrlKind::kHttp);
    } catch (const UrlError& e) {
        throw HttpError(e.what());
    }
}

// Runs one asynchronous step at a time on the request's private io_context, up to the nearest of the
// limits that apply to the phase the exchange is in. A blocking Beast call could not be bounded at all
// (SO_RCVTIMEO does not help, Asio polls without end), hence the async step driven by run_one_until.
class Steps {
  public:
    Steps(asio::io_context& ioc, const HttpRequest& request, Clock::time_point total_deadline)
        : ioc_(ioc), request_(request), total_deadline_(total_deadline) {}

    void start_connect(std::string where) {
        where_ = std::move(where);
        low_speed_ = false;
        connect_deadline_ = request_.connect_timeout.count() > 0 ? Clock::now() + request_.connect_timeout
                                                                 : Clock::time_point::max();
    }
    // Where the exchange goes, for the failures of the limits, once it is known to go through a proxy.
    void rename(std::string where) { where_ = std::move(where); }
    void end_connect() { connect_deadline_ = Clock::time_point::max(); }

    void start_download() {
        if (request_.low_speed_time.count() > 0 && request_.low_speed_bytes > 0) {
            low_speed_ = true;
            window_start_ = Clock::now();
            window_bytes_ = 0;
        }
    }
    void count(std::size_t bytes) { window_bytes_ += bytes; }

    // Starts the operation with a completion handler, runs it to its end and returns the byte count it
    // reported. When a limit passes first, `abort` tears the connection down so the operation ends, and
    // the failure names that limit.
    template <class Initiate, class Abort>
    std::size_t run(Initiate&& initiate, Abort&& abort, error_code& ec) {
        bool done = false;
        std::size_t transferred = 0;
        ec = {};
        ioc_.restart();
        initiate(Completion{&done, &ec, &transferred});
        while (!done) {
            const auto [deadline, limit] = nearest_deadline();
            if (Clock::now() >= deadline) {
                if (limit == Limit::low_speed && window_bytes_ >= request_.low_speed_bytes) {
                    window_start_ = Clock::now();
                    window_bytes_ = 0;
                    continue;
                }
                abort();
                // Closing ended the operation; let its handler run so nothing refers to this frame.
                ioc_.restart();
                ioc_.run();
                throw HttpError(failure_text(limit));
            }
            if (ioc_.run_one_until(deadline) == 0 && ioc_.stopped() && !done) {
                throw HttpError("request to " + where_ + ": internal error: operation lost");
            }
        }
        return transferred;
    }

  private:
    enum class Limit { total, connect, low_speed };

    struct Completion {
        bool* done;
        error_code* ec;
        std::size_t* transferred;

        void operator()(error_code e) const {
            *done = true;
            *ec = e;
        }
        void operator()(error_code e, std::size_t n) const {
            (*this)(e);
            *transferred = n;
        }
        template <class Endpoint>
        void operator()(error_code e, const Endpoint&) const {
            (*this)(e);
        }
    };

    std::pair<Clock::time_point, Limit> nearest_deadline() const {
        std::pair<Clock::time_point, Limit> nearest{total_deadline_, Limit::total};
        if (connect_deadline_ < nearest.first) {
            nearest = {connect_deadline_, Limit::connect};
        }
        if (low_speed_ && window_start_ + request_.low_speed_time < nearest.first) {
            nearest = {window_start_ + request_.low_speed_time, Limit::low_speed};
        }
        return nearest;
    }

    std::string failure_text(Limit limit) const {
        switch (limit) {
            case Limit::connect:
                return "connect to " + where_ + " timed out after " +
                       describe_limit(request_.connect_timeout);
            case Limit::low_speed:
                return "transfer from " + where_ + " too slow: fewer than " +
                       std::to_string(request_.low_speed_bytes) + " bytes in " +
                       describe_limit(request_.low_speed_time) + " (low-speed limit)";
            case Limit::total:
                break;
        }
        return "request to " + where_ + " timed out after " + describe_limit(request_.timeout);
    }

    asio::io_context& ioc_;
    const HttpRequest& request_;
    std::string where_;
    Clock::time_point total_deadline_;
    Clock::time_point connect_deadline_ = Clock::time_point::max();
    bool low_speed_ = false;
    Clock::time_point window_start_;
    std::size_t window_bytes_ = 0;
};

// The request as it stands for one hop; a redirect changes the URL and perhaps method and body.
struct Call {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
};

// The end of one hop: either the answer, or where a redirect points.
struct HopResult {
    HttpResponse head;
    std::optional<std::string> location;
};

struct Receiver {
    bool follow_redirects = false;
    const std::function<void(const HttpResponse&)>* on_head = nullptr;
    std::function<void(std::string_view)> on_piece;
};

// A CR or LF would let a forwarded value smuggle extra headers or a second request. The description never
// quotes the text: a header value is often a credential, and the failure is logged.
bool has_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void check_header_text(std::string_view text, const std::string& what) {
    if (has_line_break(text)) {
        throw HttpError(what + " contains a line break or NUL");
    }
}

// `proxy`: the plain-http proxy the request goes to, which wants the absolute URL and its credentials.
http::request<http::string_body> build_request(const Call& call, const UrlEndpoint& dest,
                                               const Proxy* proxy) {
    http::request<http::string_body> req;
    check_header_text(call.method, "the method");
    req.method_string(call.method);
    req.target(proxy != nullptr ? "http://" + dest.host_port + dest.target : dest.target);
    req.version(11);
    if (proxy != nullptr && !proxy->authorization.empty()) {
        req.insert(http::field::proxy_authorization, proxy->authorization);
    }
    if (!has_header(call.headers, "Host")) {
        req.insert(http::field::host, dest.host_port);
    }
    for (const auto& [name, value] : call.headers) {
        check_header_text(name, "a header name");
        check_header_text(value, "the value of header " + name);
        req.insert(name, value);
    }
    if (call.body) {
        if (!has_header(call.headers, "Content-Length") && !has_header(call.headers, "Transfer-Encoding")) {
            req.insert(http::field::content_length, std::to_string(call.body->size()));
        }
        req.body() = *call.body;
    }
    // One exchange per connection: a plain close is also the simplest end for a server to get right.
    if (!has_header(call.headers, "Connection")) {
        req.insert(http::field::connection, "close");
    }
    return req;
}

std::string describe_size(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

std::string read_failure(const std::string& where, const error_code& ec, std::size_t limit) {
    if (ec == http::error::end_of_stream) {
        return "read response from " + where + ": connection closed before any response";
    }
    if (ec == http::error::body_limit) {
        return "read response from " + where + ": the answer's body is larger than " + describe_size(limit) +
               " (the limit)";
    }
    if (ec == http::error::partial_message) {
        return "read response from " + where + ": connection closed before the response was complete";
    }
    return "read response from " + where + ": " + ec.message();
}

// One connection, one request, one answer.
class Hop {
  public:
    Hop(asio::io_context& ioc, Steps& steps, const HttpRequest& request, const Call& call, UrlEndpoint dest)
        : ioc_(ioc), steps_(steps), request_(request), call_(call), dest_(std::move(dest)) {
        where_ = request_.unix_socket.empty() ? dest_.host_port : "unix socket " + request_.unix_socket;
    }

    HopResult run(const Receiver& receiver) {
        steps_.start_connect(where_);
        if (!request_.unix_socket.empty()) {
            asio::local::stream_protocol::socket socket(ioc_);
            connect_unix(socket);
            return dest_.tls ? over_tls(std::move(socket), receiver) : talk(socket, receiver);
        }
        tcp::socket socket(ioc_);
        connect_tcp(socket);
        return dest_.tls ? over_tls(std::move(socket), receiver) : talk(socket, receiver);
    }

  private:
    void connect_tcp(tcp::socket& socket) {
        if (request_.use_proxy) {
            try {
                proxy_ = proxy_for(dest_);
            } catch (const ProxyError& e) {
                throw HttpError(e.what());
            }
            if (proxy_) {
                // A proxy that stalls must be named when a limit passes, as every other failure at it is.
                steps_.rename(where_ + " through proxy " + proxy_->host_port);
            }
        }
        Resolver resolver(ioc_.get_executor());
        Endpoints endpoints;
        error_code ec;
        // A resolution that a limit ends is given up at once, however long the DNS server keeps it.
        steps_.run(
            [&](auto done) {
                resolver.async_resolve(proxy_ ? proxy_->host : dest_.host, proxy_ ? proxy_->port : dest_.port,
                                       [&endpoints, done](error_code e, Endpoints r) {
                                           endpoints = std::move(r);
                                           done(e);
                                       });
            },
            [&] { resolver.cancel(); }, ec);
        if (ec) {
            throw HttpError(proxy_ ? describe_unreachable_proxy(*proxy_, ec)
                                   : "resolve " + dest_.host + ": " + ec.message());
        }
        steps_.run([&](auto done) { asio::async_connect(socket, endpoints, done); }, [&] { close(socket); },
                   ec);
        if (ec) {
            throw HttpError(proxy_ ? describe_unreachable_proxy(*proxy_, ec)
                                   : "connect to " + where_ + ": " + ec.message());
        }
        // https through a tunnel, TLS end to end with the server; plain http asks the proxy in absolute form.
        if (proxy_ && dest_.tls) {
            ProxyTunnel tunnel(*proxy_, dest_);
            steps_.run([&](auto done) { tunnel.async_open(socket, done); }, [&] { close(socket); }, ec);
            if (ec) {
                throw HttpError(tunnel.failure(ec));
            }
        }
    }

    void connect_unix(asio::local::stream_protocol::socket& socket) {
        error_code ec;
        steps_.run(
            [&](auto done) {
                socket.async_connect(asio::local::stream_protocol::endpoint(request_.unix_socket), done);
            },
            [&] { close(socket); }, ec);
        if (ec) {
            throw HttpError("connect to " + where_ + ": " + ec.message());
        }
    }

    template <class Socket>
    HopResult over_tls(Socket socket, const Receiver& receiver) {
        std::optional<ssl::context> ctx;
        try {
            ctx.emplace(make_client_tls_context(request_.verify, where_));
        } catch (const std::exception& e) {
            throw HttpError(e.what());
        }
        ssl::stream<Socket> stream(std::move(socket), *ctx);
        try {
            prepare_client_tls(stream.native_handle(), dest_.host, request_.verify, where_);
        } catch (const std::exception& e) {
            throw HttpError(e.what());
        }
        error_code ec;
        steps_.run([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); },
                   [&] { close(stream); }, ec);
        if (ec) {
            throw HttpError(describe_tls_failure(where_, ec, stream.native_handle(), request_.verify));
        }
        return talk(stream, receiver);
    }

    template <class Stream>
    static void close(Stream& stream) {
        error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
    }

    template <class Stream>
    HopResult talk(Stream& stream, const Receiver& receiver) {
        steps_.end_connect();
        auto req = build_request(call_, dest_, proxy_ && !dest_.tls ? &*proxy_ : nullptr);
        error_code ec;
        steps_.run([&](auto done) { http::async_write(stream, req, done); }, [&] { close(stream); }, ec);
        if (ec) {
            throw HttpError("send request to " + where_ + ": " + ec.message());
        }

        steps_.start_download();
        beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        // No size is right for every caller: each sets its own bound, or none.
        if (request_.max_body_bytes > 0) {
            parser.body_limit(request_.max_body_bytes);
        } else {
            parser.body_limit(boost::none);
        }
        parser.header_limit(kHeaderLimit);
        if (iequals(call_.method, "HEAD")) {
            parser.skip(true);
        }
        std::array<char, kPieceSize> piece{};
        HopResult result;
        bool head_seen = false;
        while (!parser.is_done()) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            const std::size_t consumed =
                steps_.run([&](auto done) { http::async_read_some(stream, buffer, parser, done); },
                           [&] { close(stream); }, ec);
            if (ec == http::error::need_buffer) {
                ec = {};  // the piece is full; hand it on and go on
            } else if (ec == ssl::error::stream_truncated && parser.got_some()) {
                // A TLS peer that closes without close_notify: an answer delimited by the close is
                // complete anyway, a length-delimited one reports itself as truncated here.
                ec = {};
                parser.put_eof(ec);
            }
            if (ec) {
                throw HttpError(read_failure(where_, ec, request_.max_body_bytes));
            }
            steps_.count(consumed);
            if (!head_seen && parser.is_header_done()) {
                head_seen = true;
                result.head.status = parser.get().result_int();
                for (const auto& field : parser.get()) {
                    result.head.headers.emplace_back(field.name_string(), field.value());
                }
                if (receiver.follow_redirects && is_redirect(result.head.status)) {
                    if (auto location = parser.get().find(http::field::location);
                        location != parser.get().end()) {
                        result.location = std::string(location->value());
                        return result;
                    }
                }
                if (receiver.on_head != nullptr && *receiver.on_head) {
                    (*receiver.on_head)(result.head);
                }
            }
            if (const std::size_t got = piece.size() - parser.get().body().size; got > 0) {
                receiver.on_piece(std::string_view(piece.data(), got));
            }
        }
        return result;
    }

    asio::io_context& ioc_;
    Steps& steps_;
    const HttpRequest& request_;
    const Call& call_;
    UrlEndpoint dest_;
    std::optional<Proxy> proxy_;
    std::string where_;
};

}  // namespace

std::string resolve_location(const std::string& current, const std::string& location) {
    auto ref = urls::parse_uri_reference(location);
    if (!ref) {
        throw HttpError("bad redirect location \"" + location + "\": " + ref.error().message());
    }
    urls::url next(current);
    if (auto resolved = next.resolve(*ref); !resolved) {
        throw HttpError("bad redirect location \"" + location + "\": " + resolved.error().message());
    }
    next.remove_fragment();
    return std::string(next.buffer());
}

namespace {

void prepare_redirect(Call& call, unsigned status, const std::string& next_url) {
    const UrlEndpoint before = parse_destination(call.url);
    const UrlEndpoint after = parse_destination(next_url);
    if (status == 303 && !iequals(call.method, "HEAD")) {
        call.method = "GET";
        call.body.reset();
        for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding"}) {
            remove_header(call.headers, name);
        }
    }
    if (before.tls != after.tls || before.host_port != after.host_port) {
        // The caller's Host and credentials were meant for the first server, not for whoever it names.
        for (const char* name : {"Host", "Authorization", "Cookie"}) {
            remove_header(call.headers, name);
        }
    }
    call.url = next_url;
}

HttpResponse perform(const HttpRequest& request, const std::function<void(const HttpResponse&)>* on_head,
                     const std::function<void(std::string_view)>& on_piece) {
    const Clock::time_point total_deadline =
        request.timeout.count() > 0 ? Clock::now() + request.timeout : Clock::time_point::max();
    asio::io_context ioc;
    Steps steps(ioc, request, total_deadline);
    Call call{request.method, request.url, request.headers, request.body};
    const Receiver receiver{request.max_redirects > 0, on_head, on_piece};
    for (int redirects = 0;; ++redirects) {
        Hop hop(ioc, steps, request, call, parse_destination(call.url));
        HopResult result = hop.run(receiver);
        if (!result.location) {
            return std::move(result.head);
        }
        if (redirects >= request.max_redirects) {
            throw HttpError("too many redirects (more than " + std::to_string(request.max_redirects) +
                            ") starting at " + request.url);
        }
        std::string next = resolve_location(call.url, *result.location);
        if (request.on_redirect) {
            request.on_redirect(call.url, next);
        }
        prepare_redirect(call, result.head.status, next);
    }
}

}  // namespace

std::string encode_url_text(std::string_view text) {
    static constexpr std::string_view kAllowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#@!$&'()*+,;=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool escape_start =
            c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
        if (escape_start || kAllowed.find(c) != std::string_view::npos) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

HttpResponse http_request(const HttpRequest& request) {
    std::string body;
    // A bounded body takes the room its announced length needs at once, instead of growing to twice it.
    const std::function<void(const HttpResponse&)> reserve = [&](const HttpResponse& head) {
        const std::string* length = find_header(head.headers, "Content-Length");
        std::size_t bytes = 0;
        if (request.max_body_bytes > 0 && length != nullptr &&
            std::from_chars(length->data(), length->data() + length->size(), bytes).ec == std::errc() &&
            bytes <= request.max_body_bytes) {
            body.reserve(bytes);
        }
    };
    HttpResponse response = perform(request, &reserve, [&](std::string_view piece) { body.append(piece); });
    response.body = std::move(body);
    return response;
}

HttpResponse http_request(const HttpRequest& request, const HttpBodySink& sink) {
    return perform(request, &sink.on_head, [&](std::string_view piece) {
        if (sink.on_piece) {
            sink.on_piece(piece);
        }
    });
}

}  // namespace vok::platform
