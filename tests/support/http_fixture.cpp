/*
 * Serves HTTP, optionally over TLS, on a loopback TCP port or a Unix socket, from one background
 * thread running an io_context. Each accepted connection becomes a Session that reads one request,
 * records it under the mutex and asks the current handler for a FixtureResponse. It then writes
 * that answer in pieces and closes. Tests read the record through requests or block in
 * wait_for_requests, which the condition variable wakes on each arrival; set_handler may swap the
 * answer while the server runs.
 */
#include "http_fixture.hpp"

#include <unistd.h>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "test_certs.hpp"

namespace vok::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

bool has_header(const platform::HttpHeaders& headers, std::string_view name) {
    return platform::find_header(headers, name) != nullptr;
}

// Compile-time test for a TLS-wrapped stream, letting one Session template serve both plain and
// TLS sockets.
template <class>
constexpr bool is_tls = false;
template <class Socket>
constexpr bool is_tls<ssl::stream<Socket>> = true;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string* value = platform::find_header(headers, name);
    return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

struct HttpFixture::Impl {
    FixtureOptions options;
    // Members are destroyed in reverse order of declaration, which is what puts this after ioc.
    std::optional<ssl::context> tls;  // outlives the io_context, whose end destroys the sessions
    asio::io_context ioc;
    // Keeps run() from returning while nothing is pending, e.g. between connections, so only
    // stop() in the destructor ends the thread.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::optional<tcp::acceptor> tcp_acceptor;
    std::optional<local::acceptor> local_acceptor;
    // Stays 0 for a Unix socket.
    unsigned short port = 0;
    std::thread thread;

    // Guards recorded and handler, which the io thread and test threads share.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<RecordedRequest> recorded;
    Handler handler;

    // Records the request before calling the handler, so wait_for_requests sees it even when the
    // handler throws or stalls. The handler is copied under the lock and called outside it, so a
    // slow handler does not block set_handler or requests.
    FixtureResponse answer(RecordedRequest request) {
        Handler current;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
            current = handler;
        }
        arrived.notify_all();
        try {
            return current(request);
        } catch (const std::exception& e) {
            // A failing handler shows up in the client's test as this answer, with the reason.
            FixtureResponse failure;
            failure.status = 500;
            failure.body = std::string("fixture handler failed: ") + e.what();
            return failure;
        }
    }

    template <class Acceptor>
    void accept(Acceptor& acceptor);
};

namespace {

// One connection: reads one request, answers as the handler says, then closes.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    template <class Socket>
    Session(HttpFixture::Impl& owner, Socket socket)
        : owner_(owner), stream_(make_stream(std::move(socket))), timer_(owner.ioc) {}

    // With TLS the handshake must finish before reading; after a failed handshake no handler holds
    // the session, so it ends.
    void start() {
        if constexpr (is_tls<Stream>) {
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        if (!ec) {
                                            self->read_request();
                                        }
                                    });
        } else {
            read_request();
        }
    }

  private:
    template <class Socket>
    Stream make_stream(Socket socket) {
        if constexpr (is_tls<Stream>) {
            return Stream(std::move(socket), *owner_.tls);
        } else {
            return Stream(std::move(socket));
        }
    }

    void read_request() {
        // Lifts Beast's default limit on request bodies, so a large upload is recorded whole
        // instead of failing the read.
        parser_.body_limit(boost::none);
        http::async_read(stream_, buffer_, parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (!ec) {
                                 self->on_request();
                             }
                         });
    }

    void on_request() {
        const auto& message = parser_.get();
        RecordedRequest request{
            std::string(message.method_string()), std::string(message.target()), {}, message.body()};
        for (const auto& field : message) {
            request.headers.emplace_back(field.name_string(), field.value());
        }
        // A HEAD answer carries the head only, though its Content-Length still reflects the body.
        const bool head_only = request.method == "HEAD";
        response_ = owner_.answer(std::move(request));
        // Three outcomes: close without answering, hold the connection open while reading, or
        // write the composed answer.
        if (response_.close_without_answer) {
            abandon();
        } else if (response_.stall) {
            drain(stream_);  // holds the connection until the client gives up or the fixture stops
        } else {
            compose(head_only);
            write_next();
        }
    }

    void compose(bool head_only) {
        const FixtureResponse& r = response_;
        // 1xx, 204 and 304 answers get neither a body nor added framing headers.
        const bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(r.status))) + "\r\n";
        for (const auto& [name, value] : r.headers) {
            head += name + ": " + value + "\r\n";
        }
        // Framing headers the handler gave are used as they are. Otherwise the answer is chunked
        // or gets a Content-Length, or, when close_delimited, has neither, so the body ends at
        // close.
        const bool given_length =
            has_header(r.headers, "Content-Length") || has_header(r.headers, "Transfer-Encoding");
        if (!bodiless && !given_length) {
            if (r.chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else if (!r.close_delimited) {
                head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
            }
        }
        // Adds Connection: close unless the handler set its own Connection header; the session
        // serves one request either way.
        if (!has_header(r.headers, "Connection")) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        // writes_[0] is the head, and each later entry is one body piece.
        writes_.push_back(std::move(head));
        if (bodiless || head_only) {
            return;
        }
        // A zero piece_size sends the body as one piece; e.g. a 10-byte body with piece_size 4
        // gives pieces of 4, 4 and 2.
        const std::size_t step = r.piece_size > 0 ? r.piece_size : std::max<std::size_t>(r.body.size(), 1);
        for (std::size_t at = 0; at < r.body.size(); at += step) {
            std::string piece = r.body.substr(at, step);
            if (r.chunked) {
                char size[32];
                // Each chunk is prefixed by its size in hex, e.g. a 26-byte piece by "1a\r\n".
                snprintf(size, sizeof size, "%zx\r\n", piece.size());
                piece = size + piece + "\r\n";
            }
            writes_.push_back(std::move(piece));
        }
        if (r.chunked) {
            // The terminating zero chunk rides on the last piece, so no piece delay comes before
            // it; an empty body sends it as a write of its own.
            if (writes_.size() > 1) {
                writes_.back() += "0\r\n\r\n";
            } else {
                writes_.push_back("0\r\n\r\n");
            }
        }
    }

    void write_next() {
        if (next_ == writes_.size()) {
            finish();
            return;
        }
        // The head goes out at once; the delay separates the body's pieces.
        if (next_ >= 2 && response_.piece_delay.count() > 0) {
            timer_.expires_after(response_.piece_delay);
            timer_.async_wait([self = this->shared_from_this()](error_code ec) {
                if (!ec) {
                    self->write_piece();
                }
            });
        } else {
            write_piece();
        }
    }

    void write_piece() {
        asio::async_write(stream_, asio::buffer(writes_[next_]),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              // A failed write stops the chain, and the session is freed once no
                              // handler holds it.
                              if (!ec) {
                                  ++self->next_;
                                  self->write_next();
                              }
                          });
    }

    void finish() {
        if constexpr (is_tls<Stream>) {
            // close_notify marks a close-delimited body as complete; the peer usually just closes after it.
            stream_.async_shutdown([self = this->shared_from_this()](error_code) {
                error_code ignored;
                // The socket is closed whatever the shutdown's result.
                beast::get_lowest_layer(self->stream_).close(ignored);
            });
        } else {
            abandon();
        }
    }

    // Half-close, then read until the client closes: closing with unread input would send a reset,
    // which can destroy an answer the client has not read yet.
    void abandon() {
        error_code ignored;
        beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_send, ignored);
        drain(beast::get_lowest_layer(stream_));
    }

    template <class AnyStream>
    void drain(AnyStream& stream) {
        // Reads and discards into scratch_ until an error or end of stream. stream is this
        // session's own member, so the reference lives as long as the captured self.
        stream.async_read_some(asio::buffer(scratch_),
                               [self = this->shared_from_this(), &stream](error_code ec, std::size_t) {
                                   if (!ec) {
                                       self->drain(stream);
                                   }
                               });
    }

    HttpFixture::Impl& owner_;
    Stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    FixtureResponse response_;
    std::vector<std::string> writes_;
    // Index of the next entry of writes_ to send.
    std::size_t next_ = 0;
    std::array<char, 4096> scratch_{};
};

}  // namespace

template <class Acceptor>
void HttpFixture::Impl::accept(Acceptor& acceptor) {
    // Each accepted socket starts a Session that owns itself through its handlers, and then the
    // accept is issued again; an error, as when the io_context stops, ends the loop.
    acceptor.async_accept([this, &acceptor](error_code ec, typename Acceptor::protocol_type::socket socket) {
        if (ec) {
            return;  // the acceptor is gone: the fixture stops
        }
        using Socket = typename Acceptor::protocol_type::socket;
        if (tls) {
            std::make_shared<Session<ssl::stream<Socket>>>(*this, std::move(socket))->start();
        } else {
            std::make_shared<Session<Socket>>(*this, std::move(socket))->start();
        }
        accept(acceptor);
    });
}

HttpFixture::HttpFixture(Handler handler, FixtureOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.options = std::move(options);
    impl.handler = std::move(handler);
    if (impl.options.tls) {
        const TestCertificate& cert = test_certificate();
        impl.tls.emplace(ssl::context::tls_server);
        impl.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl.tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    if (!impl.options.unix_socket.empty()) {
        ::unlink(impl.options.unix_socket.c_str());
        impl.local_acceptor.emplace(impl.ioc, local::endpoint(impl.options.unix_socket));
        impl.accept(*impl.local_acceptor);
    } else {
        // Port 0 makes the system choose a free loopback port, which is read back for port() and
        // base_url().
        impl.tcp_acceptor.emplace(impl.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        impl.port = impl.tcp_acceptor->local_endpoint().port();
        impl.accept(*impl.tcp_acceptor);
    }
    // The thread starts last, after the acceptor exists and the first accept is queued.
    impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

HttpFixture::~HttpFixture() {
    // Stopping drops every pending operation; the sessions die with the io_context that holds them.
    impl_->ioc.stop();
    impl_->thread.join();
    // Removes the socket file the listener created.
    if (!impl_->options.unix_socket.empty()) {
        ::unlink(impl_->options.unix_socket.c_str());
    }
}

unsigned short HttpFixture::port() const {
    return impl_->port;
}

std::string HttpFixture::base_url() const {
    const std::string scheme = impl_->options.tls ? "https://" : "http://";
    if (!impl_->options.unix_socket.empty()) {
        // Over a Unix socket the host part carries no address; the socket path comes from
        // unix_socket().
        return scheme + "localhost";
    }
    return scheme + "127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& HttpFixture::unix_socket() const {
    return impl_->options.unix_socket;
}

void HttpFixture::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpFixture::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> HttpFixture::wait_for_requests(std::size_t count,
                                                            std::chrono::milliseconds within) const {
    std::unique_lock lock(impl_->mutex);
    // Waits until at least count requests have been recorded in all, counting those from before
    // the call. On timeout it throws with how many arrived, e.g. "fixture: 1 of 2 requests arrived
    // within 500 ms".
    if (!impl_->arrived.wait_for(lock, within, [&] { return impl_->recorded.size() >= count; })) {
        throw std::runtime_error("fixture: " + std::to_string(impl_->recorded.size()) + " of " +
                                 std::to_string(count) + " requests arrived within " +
                                 std::to_string(within.count()) + " ms");
    }
    return impl_->recorded;
}

}  // namespace vok::test
