#include "platform/ws_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net_text.hpp"
#include "platform/ws_open.hpp"

namespace vok::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The control channel asks for "no limit" as 2^32-1 seconds; a deadline that far out would overflow the
// clock's nanoseconds, and ten years is no limit in practice.
constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24 * 365 * 10);
constexpr auto kCloseLimit = std::chrono::seconds(2);
// A big message is written in pieces of this size, each with the whole send limit: the limit measures a
// peer that stops reading, not a slow link.
constexpr std::size_t kSendPiece = 64 * 1024;
// Each read of a message takes what has arrived, up to this much, and starts the frame limit afresh.
constexpr std::size_t kReadPiece = 64 * 1024;

Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    return Clock::now() + std::min<std::chrono::milliseconds>(limit, kLongestWait);
}

// One connection over either transport; `Layer` is beast::tcp_stream or ssl_stream<beast::tcp_stream>.
//
// Every blocking call starts one asynchronous operation and runs the private io_context until it completes
// or its deadline passes. Only the owning thread runs the context, so the completion handlers may use the
// caller's stack. The one door for other threads is shutdown(), which touches nothing but the native socket
// under `handle_mutex_`.
template <typename Layer>
class BasicWsConnection final : public WsConnection {
  public:
    BasicWsConnection(UrlEndpoint endpoint, bool verify, const HttpHeaders& headers)
        : opener_(io_, std::move(endpoint), verify, headers), ws_(opener_.stream()) {}

    ~BasicWsConnection() override { close_socket(); }

    void open(std::chrono::milliseconds timeout) {
        error_code ec;
        if (!run_until(deadline_after(timeout), [&](auto done) {
                opener_.async_open([&ec, done](const error_code& e) {
                    ec = e;
                    done();
                });
            })) {
            throw WsError(opener_.step() + " timed out after " + describe_limit(timeout));
        }
        if (ec) {
            throw opener_.failure(ec);
        }
        ws_.read_message_max(kMessageLimit);
        // Control frames come inside reads only; recv() keeps the frame deadline they move.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                close_received_ = true;
                frame_deadline_ = std::min(frame_deadline_, Clock::now() + kCloseLimit);
            } else {
                frame_deadline_ = deadline_after(frame_limit_);
            }
        });
        publish_handle();
    }

    void set_timeout(std::chrono::milliseconds timeout) override {
        frame_limit_ = std::min<std::chrono::milliseconds>(timeout, kLongestWait);
    }

    Message recv() override {
        check_usable("receive");
        beast::flat_buffer buffer;
        error_code ec;
        // The limit is for each wait for a frame: every piece of a message that arrives, and every ping or
        // pong, starts the wait afresh (the control callback set at the open), so neither a message that
        // comes slowly nor a server that keeps an idle channel alive with pings is taken for a silent peer.
        // Once the peer's Close has arrived, the rest of the closing handshake (our answer, TLS shutdown)
        // gets kCloseLimit at most.
        close_received_ = false;
        frame_deadline_ = deadline_after(frame_limit_);
        do {
            const bool finished = run_until(frame_deadline_, [&](auto done) {
                ws_.async_read_some(buffer, kReadPiece, [&, done](const error_code& e, std::size_t) {
                    ec = e;
                    done();
                });
            });
            if (!finished) {
                if (close_received_) {
                    break;  // a peer that lingers after its Close: the end is still graceful
                }
                throw WsError("receive timed out after " + describe_limit(frame_limit_));
            }
            frame_deadline_ = deadline_after(frame_limit_);
        } while (!ec && !ws_.is_message_done());
        if (close_received_ || ec == websocket::error::closed) {
            // The peer said goodbye; how its side of the handshake ended (a TCP drop without TLS
            // close_notify, a peer that never closed) changes nothing about that.
            dead_ = true;
            close_socket();
            const auto& reason = ws_.reason().reason;
            return {kClose, std::string(reason.data(), reason.size())};
        }
        if (ec) {
            fail("receive", ec);
        }
        return {ws_.got_text() ? kText : kBinary, beast::buffers_to_string(buffer.data())};
    }

    void send_text(std::string_view text) override {
        std::lock_guard lock(send_mutex_);
        check_usable("send");
        error_code ec;
        ws_.text(true);
        // A peer that stops reading would hold a send for ever once the socket buffers are full. The frame
        // limit bounds each piece, so it measures lack of progress: a big answer to a slow reader goes
        // through, however long it takes in all.
        std::size_t sent = 0;
        do {
            const std::size_t piece = std::min(kSendPiece, text.size() - sent);
            const bool last = sent + piece == text.size();
            const bool finished = run_until(deadline_after(frame_limit_), [&](auto done) {
                ws_.async_write_some(last, asio::buffer(text.data() + sent, piece),
                                     [&, done](const error_code& e, std::size_t) {
                                         ec = e;
                                         done();
                                     });
            });
            if (!finished) {
                throw WsError("send made no progress for " + describe_limit(frame_limit_));
            }
            if (ec) {
                fail("send", ec);
            }
            sent += piece;
        } while (sent < text.size());
    }

    void shutdown() noexcept override {
        std::lock_guard lock(handle_mutex_);
        shut_down_ = true;
        if (handle_ >= 0) {
            // Only shutdown(2), never close(2): the owning thread may be inside a system call on this
            // descriptor, and a closed number could be reused under it.
            ::shutdown(handle_, SHUT_RDWR);
        }
    }

    void close() noexcept override {
        // A close that fails or runs out of time leaves nothing to report: the socket goes either way.
        if (!dead_ && !was_shut_down() && ws_.is_open()) {
            run_until(deadline_after(kCloseLimit), [&](auto done) {
                ws_.async_close(websocket::close_code::normal, [done](const error_code&) { done(); });
            });
        }
        dead_ = true;
        close_socket();
    }

  private:
    // Starts an operation through `start(done)` and runs the context until it calls done() or `deadline`
    // passes. On time-out the socket is closed and the context drained, so no handler outlives this call;
    // the connection is dead afterwards (false). `deadline` is read again after every handler, so a handler
    // may move it.
    //
    // The deadline is watched by one timer that is moved only when a deadline comes earlier than the time
    // it is set for. When it fires before the operation's deadline it is set again for that deadline. So a
    // busy channel, whose every read and write has a later deadline than the one before, costs no timer
    // system call per operation, and an idle one wakes once per limit at most (Asio's run_one_until would
    // wake every second).
    template <typename Start>
    bool run_until(const Clock::time_point& deadline, Start start) {
        bool finished = false;
        expired_ = false;
        if (io_.stopped()) {
            io_.restart();
        }
        operation_deadline_ = &deadline;
        start([&finished] { finished = true; });
        while (!finished && !expired_) {
            watch_deadline(deadline);
            if (io_.run_one() == 0) {
                break;  // out of work: cannot happen while the operation and the timer are pending
            }
        }
        operation_deadline_ = nullptr;
        if (finished) {
            return true;
        }
        stop_timer();
        opener_.abort();
        close_socket();
        io_.restart();
        io_.run();
        dead_ = true;
        return false;
    }

    // Makes sure the timer fires at `deadline` or before.
    void watch_deadline(Clock::time_point deadline) {
        if (timer_set_ && timer_at_ <= deadline) {
            return;
        }
        timer_set_ = true;
        timer_at_ = deadline;
        timer_.expires_at(deadline);  // a wait still pending ends as superseded
        timer_.async_wait([this, generation = ++timer_generation_](const error_code& ec) {
            if (generation != timer_generation_) {
                return;  // superseded by a later setting
            }
            timer_set_ = false;
            if (ec || operation_deadline_ == nullptr) {
                return;  // stopped; or between operations, and the next one sets it again
            }
            if (Clock::now() >= *operation_deadline_) {
                expired_ = true;
            }
            // Otherwise the loop of run_until sets it for the operation's deadline.
        });
    }

    void stop_timer() {
        ++timer_generation_;
        timer_set_ = false;
        timer_.cancel();
    }

    void check_usable(const char* what) {
        if (was_shut_down()) {
            throw WsError(std::string("cannot ") + what + ": the connection was shut down");
        }
        if (dead_) {
            throw WsError(std::string("cannot ") + what + ": the connection is closed");
        }
    }

    [[noreturn]] void fail(const char* what, const error_code& ec) {
        dead_ = true;
        if (was_shut_down()) {
            throw WsError(std::string(what) + " failed: the connection was shut down");
        }
        if (ec == websocket::error::message_too_big) {
            // Beast has already told the peer with close code 1009; the operator needs the limit.
            throw WsError(std::string(what) + " failed: a message larger than " +
                          std::to_string(kMessageLimit >> 20) + " MiB was refused (close code 1009)");
        }
        throw WsError(std::string(what) + " failed: " + describe_error(ec));
    }

    bool was_shut_down() {
        std::lock_guard lock(handle_mutex_);
        return shut_down_;
    }

    void publish_handle() {
        std::lock_guard lock(handle_mutex_);
        handle_ = beast::get_lowest_layer(ws_).socket().native_handle();
    }

    // Owning thread only. The handle is withdrawn under the lock first, so a concurrent shutdown() can
    // never reach a descriptor number that close(2) has released.
    void close_socket() noexcept {
        std::lock_guard lock(handle_mutex_);
        handle_ = -1;
        opener_.close_socket();
    }

    asio::io_context io_;
    WsOpener<Layer> opener_;
    typename WsOpener<Layer>::Stream& ws_;
    std::chrono::milliseconds frame_limit_ = kLongestWait;  // until set_timeout: the peer decides
    bool dead_ = false;

    // The deadline watch of run_until (owning thread only).
    asio::steady_timer timer_{io_};
    bool timer_set_ = false;
    Clock::time_point timer_at_;
    std::uint64_t timer_generation_ = 0;
    const Clock::time_point* operation_deadline_ = nullptr;  // while run_until runs
    bool expired_ = false;
    // The wait for the next frame in recv(), moved by the control frames that arrive meanwhile.
    Clock::time_point frame_deadline_;
    bool close_received_ = false;
    std::mutex send_mutex_;

    std::mutex handle_mutex_;
    int handle_ = -1;
    bool shut_down_ = false;
};

template <typename Layer>
std::unique_ptr<WsConnection> open_over(UrlEndpoint endpoint, const HttpHeaders& headers,
                                        std::chrono::milliseconds timeout, bool verify) {
    auto connection = std::make_unique<BasicWsConnection<Layer>>(std::move(endpoint), verify, headers);
    connection->open(timeout);
    return connection;
}

}  // namespace

std::unique_ptr<WsConnection> WsConnection::open(const std::string& url, const HttpHeaders& headers,
                                                 std::chrono::milliseconds timeout, bool verify) {
    UrlEndpoint endpoint = parse_ws_url(url);
    if (endpoint.tls) {
        return open_over<beast::ssl_stream<beast::tcp_stream>>(std::move(endpoint), headers, timeout, verify);
    }
    return open_over<beast::tcp_stream>(std::move(endpoint), headers, timeout, verify);
}

}  // namespace vok::platform
