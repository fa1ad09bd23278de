#include "platform/ws_event_client.hpp"

#include <deque>
#include <future>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net_text.hpp"
#include "platform/ws_connection.hpp"
#include "platform/ws_open.hpp"

namespace vok::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// A frame is written in pieces of this size, each with the whole stall limit.
constexpr std::size_t kSendPiece = 64 * 1024;

// Bound to a session: what the sending thread hands over and waits on.
struct SendOp {
    std::string text;
    std::promise<error_code> done;
};

}  // namespace

// One connection. Everything but post_send and post_close runs on the loop thread; those two only post.
class WsEventClient::Session {
  public:
    Session(const Callbacks& callbacks, const Limits& limits)
        : callbacks_(callbacks), limits_(limits), deadline_(io_), send_deadline_(io_) {}
    virtual ~Session() = default;

    // Loop thread: the whole connection, then every handler that was posted meanwhile.
    void run() {
        start();
        for (;;) {
            try {
                io_.run();
                break;
            } catch (const std::exception& e) {
                report_error(e.what());
                finish();
            }
        }
    }

    // Loop thread, after run() and after the client stopped handing out this session: handlers posted
    // at the last moment run now and find the connection over, so no sender waits for ever.
    void drain() {
        io_.restart();
        io_.poll();
    }

    // Any thread.
    std::future<error_code> post_send(std::string text) {
        auto op = std::make_shared<SendOp>();
        op->text = std::move(text);
        auto done = op->done.get_future();
        asio::post(io_, [this, op] { queue_send(op); });
        return done;
    }

    void post_close() {
        asio::post(io_, [this] { begin_close(); });
    }

  protected:
    enum class State { kOpening, kOpen, kOver };

    virtual void start() = 0;
    virtual void write_front() = 0;
    virtual void begin_closing_handshake() = 0;
    // Gives up an open where it stands and closes the socket: every pending operation ends with an error.
    virtual void tear_down() = 0;

    // The deadline of the open, or of a closing handshake; when it passes the socket goes, and every
    // pending operation ends with an error.
    void arm(std::chrono::steady_clock::duration limit, std::string description) {
        deadline_reason_ = std::move(description);
        deadline_.expires_after(limit);
        deadline_.async_wait([this](const error_code& ec) {
            if (ec == asio::error::operation_aborted || state_ == State::kOver) {
                return;
            }
            timed_out_ = true;
            tear_down();
        });
    }

    // A failed step: reported unless we are closing on purpose, and the connection is over. When the
    // deadline ended the step, the deadline is what is reported.
    void fail(const std::string& description) { fail_with(timed_out_ ? deadline_reason_ : description); }

    void fail_with(const std::string& description) {
        if (!closing_) {
            report_error(description);
        }
        finish();
    }

    void opened() {
        state_ = State::kOpen;
        deadline_.cancel();
        guarded([&] { callbacks_.on_open(); });
    }

    void received(std::string message) {
        guarded([&] { callbacks_.on_message(message); });
    }

    void finish(int close_status_code = 0, const std::string& close_msg = {}) {
        if (state_ == State::kOver) {
            return;
        }
        state_ = State::kOver;
        deadline_.cancel();
        send_deadline_.cancel();
        tear_down();
        // Queued sends that never reached the socket; the one in flight ends with the socket's error.
        while (queue_.size() > (writing_ ? 1U : 0U)) {
            queue_.back()->done.set_value(asio::error::not_connected);
            queue_.pop_back();
        }
        guarded([&] { callbacks_.on_close(close_status_code, close_msg); });
    }

    // Each piece of a write may take at most the stall limit; a peer that accepts nothing for that long
    // loses the connection.
    void arm_send_stall() {
        send_deadline_.expires_after(limits_.send_stall);
        send_deadline_.async_wait([this](const error_code& ec) {
            if (ec == asio::error::operation_aborted || state_ == State::kOver) {
                return;
            }
            send_stalled_ = true;
            tear_down();
        });
    }

    // The peer's Close has arrived: the rest of the closing handshake is bounded, and its end is graceful
    // however it goes.
    void close_received() {
        if (!close_received_ && !closing_) {
            arm(limits_.close, "closing handshake timed out");
        }
        close_received_ = true;
    }
    bool was_close_received() const { return close_received_; }

    void written(const error_code& ec) {
        writing_ = false;
        send_deadline_.cancel();
        if (ec && send_stalled_) {
            auto op = queue_.front();
            queue_.pop_front();
            op->done.set_value(ec);
            fail_with("send made no progress for " + describe_limit(limits_.send_stall));
            return;
        }
        auto op = queue_.front();
        queue_.pop_front();
        op->done.set_value(ec);
        if (ec) {
            fail("send failed: " + describe_error(ec));
            return;
        }
        if (!queue_.empty()) {
            writing_ = true;
            write_front();
        }
    }

    bool over() const { return state_ == State::kOver; }
    bool closing() const { return closing_; }

    asio::io_context io_;
    const Callbacks& callbacks_;
    const Limits& limits_;
    std::deque<std::shared_ptr<SendOp>> queue_;

  private:
    void queue_send(const std::shared_ptr<SendOp>& op) {
        if (state_ != State::kOpen || closing_) {
            op->done.set_value(asio::error::not_connected);
            return;
        }
        queue_.push_back(op);
        if (!writing_) {
            writing_ = true;
            write_front();
        }
    }

    void begin_close() {
        if (state_ == State::kOver || closing_) {
            return;
        }
        closing_ = true;
        if (state_ == State::kOpen) {
            arm(limits_.close, "closing handshake timed out");
            begin_closing_handshake();
        } else {
            // Nothing to say goodbye to yet: tear the opening down where it stands.
            tear_down();
        }
    }

    template <typename F>
    void guarded(F f) {
        try {
            f();
        } catch (const std::exception& e) {
            report_error(e.what());
        } catch (...) {
            report_error("unknown failure in a callback");
        }
    }

    void report_error(const std::string& description) {
        try {
            callbacks_.on_error(description);
        } catch (...) {
            // on_error has nobody left to tell.
        }
    }

    asio::steady_timer deadline_;
    asio::steady_timer send_deadline_;
    bool send_stalled_ = false;
    bool close_received_ = false;
    std::string deadline_reason_;
    State state_ = State::kOpening;
    bool closing_ = false;
    bool timed_out_ = false;
    bool writing_ = false;
};

namespace {

// `Layer` is beast::tcp_stream or ssl_stream<beast::tcp_stream>.
template <typename Layer>
class BasicSession final : public WsEventClient::Session {
  public:
    BasicSession(UrlEndpoint endpoint, bool verify, const WsEventClient::Callbacks& callbacks,
                 const WsEventClient::Limits& limits)
        : Session(callbacks, limits), opener_(io_, std::move(endpoint), verify), ws_(opener_.stream()) {}

  private:
    void start() override {
        arm(limits_.open,
            "opening " + opener_.endpoint().host_port + " timed out after " + describe_limit(limits_.open));
        opener_.async_open([this](const error_code& ec) { on_open(ec); });
    }

    void on_open(const error_code& ec) {
        if (over()) {
            return;
        }
        if (ec || closing()) {
            // A close asked for meanwhile ends the open without a report.
            return fail(ec ? opener_.failure(ec).what() : std::string());
        }
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                close_received();
            }
        });
        opened();
        if (!over()) {
            read();
        }
    }

    void read() {
        ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) { on_read(ec); });
    }

    void on_read(const error_code& ec) {
        if (ec == websocket::error::closed || (ec && was_close_received())) {
            // The peer's Close; Beast has answered it and torn the connection down, or the peer ended the
            // handshake its own way (a TCP drop without TLS close_notify, or not at all before our bound).
            const auto& reason = ws_.reason();
            return finish(reason.code, std::string(reason.reason.data(), reason.reason.size()));
        }
        if (ec) {
            return fail("receive failed: " + describe_error(ec));
        }
        std::string message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        received(std::move(message));
        if (!over()) {
            read();
        }
    }

    void write_front() override {
        ws_.text(true);
        sent_ = 0;
        write_piece();
    }

    void write_piece() {
        const std::string& text = queue_.front()->text;
        const std::size_t piece = std::min(kSendPiece, text.size() - sent_);
        const bool last = sent_ + piece == text.size();
        arm_send_stall();
        ws_.async_write_some(last, asio::buffer(text.data() + sent_, piece),
                             [this, piece, last](const error_code& ec, std::size_t) {
                                 sent_ += piece;
                                 if (ec || last) {
                                     return written(ec);
                                 }
                                 write_piece();
                             });
    }

    void begin_closing_handshake() override {
        ws_.async_close(websocket::close_code::normal, [this](const error_code&) {
            const auto& reason = ws_.reason();
            finish(reason.code, std::string(reason.reason.data(), reason.reason.size()));
        });
    }

    void tear_down() override {
        opener_.abort();
        opener_.close_socket();
    }

    WsOpener<Layer> opener_;
    typename WsOpener<Layer>::Stream& ws_;
    std::size_t sent_ = 0;  // of the message at the front of the queue
    beast::flat_buffer buffer_;
};

}  // namespace

WsEventClient::WsEventClient(std::string url, Callbacks callbacks, Limits limits)
    : url_(std::move(url)), callbacks_(std::move(callbacks)), limits_(limits) {}

WsEventClient::~WsEventClient() = default;

void WsEventClient::run_forever(bool verify) {
    std::unique_ptr<Session> session;
    try {
        UrlEndpoint endpoint = parse_ws_url(url_);
        if (endpoint.tls) {
            session = std::make_unique<BasicSession<beast::ssl_stream<beast::tcp_stream>>>(
                std::move(endpoint), verify, callbacks_, limits_);
        } else {
            session = std::make_unique<BasicSession<beast::tcp_stream>>(std::move(endpoint), verify,
                                                                        callbacks_, limits_);
        }
    } catch (const std::exception& e) {
        // An unusable URL, or a TLS context that cannot be set up.
        try {
            callbacks_.on_error(e.what());
            callbacks_.on_close(0, {});
        } catch (...) {
        }
        return;
    }
    bool go = false;
    {
        std::lock_guard lock(mutex_);
        go = !close_requested_;
        if (go) {
            session_ = session.get();
        }
    }
    if (!go) {
        try {
            callbacks_.on_close(0, {});
        } catch (...) {
        }
        return;
    }
    session->run();
    {
        std::lock_guard lock(mutex_);
        session_ = nullptr;
    }
    session->drain();
}

void WsEventClient::send(std::string_view text) {
    std::future<error_code> done;
    {
        std::lock_guard lock(mutex_);
        if (session_ == nullptr) {
            throw WsError("cannot send: the connection is not open");
        }
        done = session_->post_send(std::string(text));
    }
    const error_code ec = done.get();
    if (ec) {
        throw WsError("send failed: " + describe_error(ec));
    }
}

void WsEventClient::close() {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
    if (session_ != nullptr) {
        session_->post_close();
    }
}

}  // namespace vok::platform
