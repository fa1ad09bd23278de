/*
 * Runs a loopback WebSocket server for tests. An acceptor thread takes TCP connections and gives
 * each one its own thread and io_context. There serve_over does the optional TLS handshake, reads
 * and records the upgrade request, then stalls, refuses or accepts it and hands a Connection to
 * the test's handler. State shared across threads sits in Shared behind one mutex, with a
 * condition variable that announces new requests and stop. Stop posts a socket close into each
 * connection's context and posts the acceptor's close to the acceptor thread, so each socket is
 * touched only by the thread running its context.
 */
#include "ws_fixture.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_certs.hpp"

namespace vok::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Scans every header in arrival order, so repeated headers keep their order; an absent header
// gives an empty vector.
std::vector<std::string> WsUpgradeRequest::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) {
            found.push_back(value);
        }
    }
    return found;
}

// State used by the constructor, destructor, acceptor thread and connection threads; the flags,
// counters and lists below are changed only under mutex.
struct WsFixture::Shared {
    Handler handler;
    std::optional<ssl::context> tls;

    // Run only by the acceptor thread; the destructor reaches the acceptor through a post to this
    // context rather than directly.
    asio::io_context accept_io;
    tcp::acceptor acceptor{accept_io};

    std::mutex mutex;
    std::condition_variable changed;
    // Set only by the destructor; the waits in run(), hold() and the stalls check it or wake on
    // changed.
    bool stopping = false;
    // Counts TCP connections handed to a thread, not successful upgrades.
    std::size_t connections = 0;
    // Read once per connection, after its upgrade request arrives, so a change affects only
    // requests read later.
    std::optional<unsigned> refuse_status;
    bool never_answer = false;
    bool never_answer_tls = false;
    std::vector<WsUpgradeRequest> requests;
    // How to wake each running connection: a post to its own context (the one door into it).
    std::vector<std::pair<const void*, std::function<void()>>> wakers;
    // One per accepted connection; only the acceptor thread appends here, which is why the
    // destructor joins these after that thread.
    std::vector<std::thread> threads;

    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Sleeps until stop or `deadline`.
    void wait_for_stop(Clock::time_point deadline) {
        // The predicate makes other notifications, such as a new request, go back to sleep; only
        // stopping or the deadline ends the wait.
        std::unique_lock lock(mutex);
        changed.wait_until(lock, deadline, [&] { return stopping; });
    }

    void accept_next();
    void serve(asio::io_context& io, tcp::socket socket);
};

namespace {

// One connection on its own thread and io_context. Every wait runs the context until the operation ends,
// its time is up or the fixture stops (which closes the socket through a post); the context is drained
// before a wait returns, so handlers may use the stack.
template <typename Layer>
class Connection final : public WsFixtureSession {
  public:
    using Stream = websocket::stream<Layer>;

    Connection(WsUpgradeRequest request, asio::io_context& io, Stream& ws, WsFixture::Shared& shared)
        : WsFixtureSession(std::move(request)), io_(io), ws_(ws), shared_(shared) {}

    // Starts an operation through `start(done)` and waits for it; false when it did not end in time.
    template <typename Start>
    static bool run(asio::io_context& io, Stream& ws, WsFixture::Shared& shared,
                    std::chrono::milliseconds within, Start start) {
        // Once stopping, no new operation starts, so every session call fails at once after the
        // fixture begins to stop.
        if (shared.is_stopping()) {
            return false;
        }
        const auto deadline = Clock::now() + within;
        bool finished = false;
        // A context whose run ended, out of work or at a deadline, stays stopped until restart, so
        // each wait restarts it first.
        io.restart();
        start([&finished] { finished = true; });
        // run_one_until returns 0 at the deadline or when no work is left; the loop also ends as
        // soon as done() sets finished.
        while (!finished && io.run_one_until(deadline) != 0) {
        }
        // Closing the socket aborts the pending operation, and running the context to empty lets
        // its handler run while the captured stack variables still exist; callers therefore also
        // treat a set error code as failure.
        if (!finished) {
            beast::get_lowest_layer(ws).close();
            io.restart();
            io.run();
        }
        return finished;
    }

    template <typename Start>
    bool run(std::chrono::milliseconds within, Start start) {
        return run(io_, ws_, shared_, within, start);
    }

    std::optional<std::string> recv(std::chrono::milliseconds within) override {
        beast::flat_buffer buffer;
        error_code ec;
        const bool ended = run(within, [&](auto done) {
            ws_.async_read(buffer, [&, done](const error_code& e, std::size_t) {
                ec = e;
                done();
            });
        });
        if (!ended || ec) {
            // Only a Close frame from the peer gives error::closed; its code is kept for
            // peer_close_code(), while a time-out or a broken link leaves it unset.
            if (ec == websocket::error::closed) {
                peer_close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
            }
            return std::nullopt;
        }
        // Refreshed after each message; got_text_ starts true, so before any message got_text()
        // reports text.
        got_text_ = ws_.got_text();
        return beast::buffers_to_string(buffer.data());
    }

    bool got_text() const override { return got_text_; }
    std::optional<std::uint16_t> peer_close_code() const override { return peer_close_code_; }

    bool send_text(std::string_view text) override { return write(true, text); }
    bool send_binary(std::string_view data) override { return write(false, data); }

    bool send_ping(std::string_view payload) override {
        error_code ec;
        const websocket::ping_data data(payload.begin(), payload.end());
        return run(kFixtureWait,
                   [&](auto done) {
                       ws_.async_ping(data, [&, done](const error_code& e) {
                           ec = e;
                           done();
                       });
                   }) &&
               !ec;
    }

    bool close(std::uint16_t code, std::string_view reason) override {
        error_code ec;
        const websocket::close_reason why(static_cast<websocket::close_code>(code),
                                          beast::string_view(reason.data(), reason.size()));
        // async_close sends the Close and then reads until the peer's Close arrives, so a silent
        // peer makes this fail after kFixtureWait.
        return run(kFixtureWait,
                   [&](auto done) {
                       ws_.async_close(why, [&, done](const error_code& e) {
                           ec = e;
                           done();
                       });
                   }) &&
               !ec;
    }

    // Closes the socket outside run(), so nothing is waited for; later calls fail on the closed
    // socket.
    void drop() override { beast::get_lowest_layer(ws_).close(); }

    bool send_raw(std::string_view bytes) override {
        error_code ec;
        return run(kFixtureWait,
                   [&](auto done) {
                       // Writes below the WebSocket framing, to the TCP or TLS stream, so with TLS
                       // the bytes are still encrypted.
                       asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                                         [&, done](const error_code& e, std::size_t) {
                                             ec = e;
                                             done();
                                         });
                   }) &&
               !ec;
    }

    std::optional<std::string> read_raw(std::chrono::milliseconds within) override {
        // A single read_some of at most 4096 bytes: the result is whatever arrived first, which
        // may be part of a frame or several frames.
        std::string bytes(4096, '\0');
        error_code ec;
        std::size_t got = 0;
        const bool ended = run(within, [&](auto done) {
            ws_.next_layer().async_read_some(asio::buffer(bytes),
                                             [&, done](const error_code& e, std::size_t n) {
                                                 ec = e;
                                                 got = n;
                                                 done();
                                             });
        });
        if (!ended || ec) {
            return std::nullopt;
        }
        bytes.resize(got);
        return bytes;
    }

    // Runs no I/O at all, so nothing on the socket is read or answered; it only sleeps on the
    // condition variable.
    void hold(std::chrono::milliseconds within) override { shared_.wait_for_stop(Clock::now() + within); }

  private:
    bool write(bool text, std::string_view data) {
        error_code ec;
        // text() sets the opcode of the next write, so the type is chosen per message.
        ws_.text(text);
        return run(kFixtureWait,
                   [&](auto done) {
                       ws_.async_write(asio::buffer(data.data(), data.size()),
                                       [&, done](const error_code& e, std::size_t) {
                                           ec = e;
                                           done();
                                       });
                   }) &&
               !ec;
    }

    asio::io_context& io_;
    Stream& ws_;
    WsFixture::Shared& shared_;
    bool got_text_ = true;
    std::optional<std::uint16_t> peer_close_code_;
};

// Takes one connection from TCP to a running handler; any failure or time-out along the way just
// returns, and the caller's stream then ends the connection.
template <typename Layer>
void serve_over(WsFixture::Shared& shared, asio::io_context& io, websocket::stream<Layer>& ws) {
    using Link = Connection<Layer>;
    error_code ec;
    // Only the TLS stream type has a handshake step; the plain tcp_stream goes straight to reading
    // the upgrade.
    if constexpr (!std::is_same_v<Layer, beast::tcp_stream>) {
        bool stall = false;
        {
            std::lock_guard lock(shared.mutex);
            stall = shared.never_answer_tls;
        }
        if (stall) {
            // Stalls without running the context, so the client's handshake stays unanswered until
            // the destructor sets stopping.
            shared.wait_for_stop(Clock::now() + std::chrono::hours(1));
            return;
        }
        if (!Link::run(io, ws, shared, kFixtureWait,
                       [&](auto done) {
                           ws.next_layer().async_handshake(ssl::stream_base::server,
                                                           [&, done](const error_code& e) {
                                                               ec = e;
                                                               done();
                                                           });
                       }) ||
            ec) {
            return;  // e.g. the client rejected our certificate
        }
    }

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read by hand rather than by accept, so it can be recorded and possibly
    // refused before any 101 is sent.
    if (!Link::run(io, ws, shared, kFixtureWait,
                   [&](auto done) {
                       http::async_read(ws.next_layer(), buffer, request,
                                        [&, done](const error_code& e, std::size_t) {
                                            ec = e;
                                            done();
                                        });
                   }) ||
        ec) {
        return;
    }
    // Copies the target and every field in order, duplicates included, since the parsed request
    // dies with this frame.
    WsUpgradeRequest record{std::string(request.target()), {}};
    for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::optional<unsigned> refuse_status;
    bool never_answer = false;
    {
        std::lock_guard lock(shared.mutex);
        shared.requests.push_back(record);
        refuse_status = shared.refuse_status;
        never_answer = shared.never_answer;
    }
    // Notifying after the lock is released wakes wait_for_request callers.
    shared.changed.notify_all();

    if (never_answer) {
        shared.wait_for_stop(Clock::now() + std::chrono::hours(1));
        return;
    }
    if (refuse_status) {
        // Version 11 means HTTP/1.1; Connection: close and the Content-Length from prepare_payload
        // let the client read the whole refusal before the socket closes on return.
        http::response<http::string_body> refusal{static_cast<http::status>(*refuse_status), 11};
        refusal.set(http::field::connection, "close");
        refusal.body() = "refused by the test fixture";
        refusal.prepare_payload();
        // Any write error is ignored: the connection ends either way.
        Link::run(io, ws, shared, kFixtureWait, [&](auto done) {
            http::async_write(ws.next_layer(), refusal, [done](const error_code&, std::size_t) { done(); });
        });
        return;
    }
    if (!Link::run(io, ws, shared, kFixtureWait,
                   [&](auto done) {
                       // Given the already-read request, async_accept answers it with 101 instead
                       // of reading another.
                       ws.async_accept(request, [&, done](const error_code& e) {
                           ec = e;
                           done();
                       });
                   }) ||
        ec) {
        return;
    }
    ws.read_message_max(0);  // no limit: a test sees whatever the client sends
    // Lives on this stack and is outlived by ws; once the handler returns, serve's stream is
    // destroyed, which drops the connection.
    Link session(std::move(record), io, ws, shared);
    shared.handler(session);
}

}  // namespace

// Builds the stream for the fixture's transport on this stack; the stream and its socket are
// destroyed when serve returns.
void WsFixture::Shared::serve(asio::io_context& io, tcp::socket socket) {
    auto run_with = [&](auto& ws) {
        {
            std::lock_guard lock(mutex);
            // Checking stopping under the lock the destructor holds while it calls wakers means a
            // connection is either woken on stop or never starts.
            if (stopping) {
                return;
            }
            // The waker only posts; the close itself runs on this connection's thread inside
            // run(), so two threads never use the socket at once.
            wakers.emplace_back(
                &ws, [&io, &ws] { asio::post(io, [&ws] { beast::get_lowest_layer(ws).close(); }); });
        }
        try {
            serve_over(*this, io, ws);
        } catch (...) {
            // A handler that throws ends its connection; the test sees the failure on the client side.
        }
        // After this no waker can post, so the queued ones die with the context, unrun.
        std::lock_guard lock(mutex);
        // Removing the entry under the lock before ws is destroyed keeps the destructor from
        // calling a waker whose stream is gone.
        std::erase_if(wakers, [&](const auto& entry) { return entry.first == &ws; });
    };
    if (tls) {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
        run_with(ws);
    } else {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        run_with(ws);
    }
}

// The connection's io_context is made before the accept and the socket is accepted onto it, so
// socket and context move together to the new thread.
void WsFixture::Shared::accept_next() {
    auto io = std::make_unique<asio::io_context>();
    auto& io_ref = *io;
    acceptor.async_accept(
        io_ref, [this, io = std::move(io)](const error_code& ec, tcp::socket socket) mutable {
            if (ec) {
                return;  // the acceptor was closed on stop
            }
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                // Counting and starting the thread under the lock lets the destructor's join loop
                // see every thread once the acceptor thread has ended.
                ++connections;
                threads.emplace_back([this, io = std::move(io), socket = std::move(socket)]() mutable {
                    serve(*io, std::move(socket));
                });
            }
            changed.notify_all();
            // Re-arms only after a success; an error ends the chain, leaving accept_io without
            // work so its run() returns.
            accept_next();
        });
}

// Repeats each message with the type recv reported; a nullopt from recv or a failed send ends the
// loop.
void WsFixture::echo(WsFixtureSession& session) {
    while (auto message = session.recv()) {
        const bool sent = session.got_text() ? session.send_text(*message) : session.send_binary(*message);
        if (!sent) {
            return;
        }
    }
}

WsFixture::WsFixture(Handler handler, WsTransport transport)
    : tls_(transport == WsTransport::kTls), shared_(std::make_unique<Shared>()) {
    shared_->handler = std::move(handler);
    if (tls_) {
        const auto& cert = test_certificate();
        auto& ctx = shared_->tls.emplace(ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
        ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    auto& acceptor = shared_->acceptor;
    // Port 0 lets the system pick a free port, which local_endpoint() then reports.
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.bind(loopback);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    // The first accept is queued before the acceptor thread starts, so a client can connect as
    // soon as port() is known.
    shared_->accept_next();
    acceptor_thread_ = std::thread([shared = shared_.get()] { shared->accept_io.run(); });
}

// Stops connections first through their wakers, wakes sleepers through changed, then closes the
// acceptor on its own thread via post; once that thread is joined no thread is added, so the join
// loop sees them all.
WsFixture::~WsFixture() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        for (const auto& [id, wake] : shared_->wakers) {
            wake();
        }
    }
    shared_->changed.notify_all();
    asio::post(shared_->accept_io, [shared = shared_.get()] { shared->acceptor.close(); });
    acceptor_thread_.join();
    // The acceptor thread is gone, so nobody adds threads any more.
    for (auto& thread : shared_->threads) {
        thread.join();
    }
}

std::string WsFixture::url(std::string_view path) const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::optional<WsUpgradeRequest> WsFixture::wait_for_request(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(shared_->mutex);
    // n is 1-based; an n of 0 passes the wait at once and at() then throws std::out_of_range.
    if (!shared_->changed.wait_for(lock, within, [&] { return shared_->requests.size() >= n; })) {
        return std::nullopt;
    }
    return shared_->requests.at(n - 1);
}

void WsFixture::refuse_upgrade(unsigned status) {
    std::lock_guard lock(shared_->mutex);
    // Applies to connections whose upgrade request is read after this call, and stays set for the
    // fixture's life.
    shared_->refuse_status = status;
}

void WsFixture::never_answer_upgrade() {
    std::lock_guard lock(shared_->mutex);
    shared_->never_answer = true;
}

void WsFixture::never_answer_tls_handshake() {
    std::lock_guard lock(shared_->mutex);
    // Read only on the TLS path of serve_over; a plain fixture never looks at it.
    shared_->never_answer_tls = true;
}

std::size_t WsFixture::connection_count() const {
    std::lock_guard lock(shared_->mutex);
    // Includes connections later refused, stalled or failed in the handshake.
    return shared_->connections;
}

}  // namespace vok::test
