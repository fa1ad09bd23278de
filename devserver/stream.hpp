// One accepted connection's transport, plain TCP or TLS over TCP, together with its place in the server's
// connection count. HTTP, the control channel and the relay all run over it, so each is written once for
// both kinds.
//
// Thread contract: like every session, used only on the server's io_context thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <array>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "common.hpp"

namespace vok::devserver {

// Counts open connections in total and per client address, against the bounds the server was given.
class ConnectionCounts {
  public:
    ConnectionCounts(std::size_t max_total, std::size_t max_per_address)
        : max_total_(max_total), max_per_address_(max_per_address) {}

    // Counts one connection from `address` for as long as the ticket lives; none when a bound is reached.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : counts_(std::move(other.counts_)), address_(std::move(other.address_)) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                counts_ = std::move(other.counts_);
                address_ = std::move(other.address_);
            }
            return *this;
        }
        ~Ticket() { release(); }

      private:
        friend class ConnectionCounts;
        Ticket(std::shared_ptr<ConnectionCounts> counts, asio::ip::address address)
            : counts_(std::move(counts)), address_(std::move(address)) {}
        void release();

        std::shared_ptr<ConnectionCounts> counts_;
        asio::ip::address address_;
    };

    static std::optional<Ticket> admit(const std::shared_ptr<ConnectionCounts>& counts,
                                       const asio::ip::address& address);

    std::size_t total() const { return total_; }

  private:
    std::size_t max_total_;
    std::size_t max_per_address_;
    std::size_t total_ = 0;
    std::map<asio::ip::address, std::size_t> per_address_;
};

class Stream {
  public:
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    using executor_type = beast::tcp_stream::executor_type;

    // `tls`: the server's context when the connection speaks TLS; it must outlive the stream.
    Stream(tcp::socket socket, asio::ssl::context* tls, ConnectionCounts::Ticket ticket);
    Stream(Stream&&) = default;
    Stream& operator=(Stream&&) = delete;

    bool is_tls() const { return tls_ != nullptr; }
    Tls& tls() { return *tls_; }
    beast::tcp_stream& tcp_layer() { return tls_ ? tls_->next_layer() : *plain_; }
    tcp::socket& socket() { return tcp_layer().socket(); }
    executor_type get_executor() { return tcp_layer().get_executor(); }
    template <class Duration>
    void expires_after(Duration d) {
        tcp_layer().expires_after(d);
    }
    void expires_never() { tcp_layer().expires_never(); }

    // Beast's operations call these with handlers of their own; the handlers are type-erased here, so the
    // TLS and the plain path are compiled once (in stream.cpp) instead of inside every operation that uses
    // the stream in every file. A read fills the first non-empty buffer; a write takes up to kWriteParts
    // buffers at once: both may do less than asked, as read_some and write_some may.
    using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    using TeardownHandler = asio::any_completion_handler<void(beast::error_code)>;
    static constexpr std::size_t kWriteParts = 16;
    using WriteParts = std::array<asio::const_buffer, kWriteParts>;

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() != 0) {
                break;
            }
        }
        start_read_some(first, IoHandler(std::forward<Handler>(handler)));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        WriteParts parts{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < kWriteParts; ++it) {
            const asio::const_buffer part = *it;
            if (part.size() != 0) {
                parts[count++] = part;
            }
        }
        start_write_some(parts, IoHandler(std::forward<Handler>(handler)));
    }

    // The WebSocket's end of the connection: TLS's closing alert first where there is TLS.
    template <class Handler>
    friend void async_teardown(beast::role_type role, Stream& stream, Handler&& handler) {
        stream.start_teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }
    // How Beast drops a connection at once (a time-out, a failed closing handshake).
    friend void beast_close_socket(Stream& stream) { beast::close_socket(stream.tcp_layer()); }
    friend void teardown(beast::role_type role, Stream& stream, beast::error_code& ec);

  private:
    void start_read_some(asio::mutable_buffer buffer, IoHandler handler);
    void start_write_some(const WriteParts& parts, IoHandler handler);
    void start_teardown(beast::role_type role, TeardownHandler handler);

    std::optional<beast::tcp_stream> plain_;
    std::unique_ptr<Tls> tls_;
    ConnectionCounts::Ticket ticket_;
};

}  // namespace vok::devserver
