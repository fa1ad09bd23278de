// Blocking WebSocket client connection (RFC 6455) over TCP or TLS, used by the control channel.
//
// Thread contract: open, recv, send_text, set_timeout and close are called by the owning thread only.
// shutdown() may be called from any thread at any moment: it wakes a recv blocked on the owning thread at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_headers.hpp"

namespace vok::platform {

// A failure of a WebSocket operation. A handshake that the server answers with an HTTP status other than
// 101 carries that status.
class WsError : public std::runtime_error {
  public:
    explicit WsError(const std::string& what, std::optional<unsigned> status_code = std::nullopt)
        : std::runtime_error(what), status_code_(status_code) {}
    std::optional<unsigned> status_code() const { return status_code_; }

  private:
    std::optional<unsigned> status_code_;
};

class WsConnection {
  public:
    // The largest message recv() accepts. Requests carry bodies for local services (tens of MiB are
    // plausible), so Beast's default of 16 MiB is too tight; a larger one fails the connection with close
    // code 1009 and a WsError that names the limit, never an unbounded allocation.
    static constexpr std::size_t kMessageLimit = std::size_t{64} << 20;

    enum Opcode : int { kText = 1, kBinary = 2, kClose = 8 };
    struct Message {
        int opcode;           // kText, kBinary or kClose
        std::string payload;  // data, or the close reason
    };

    virtual ~WsConnection() = default;

    // Opens a connection to a ws:// or wss:// URL: resolve, TCP, TLS (SNI and host check when `verify`) and
    // the upgrade, all within `timeout`. `headers` are added to the upgrade request in their order.
    static std::unique_ptr<WsConnection> open(const std::string& url, const HttpHeaders& headers,
                                              std::chrono::milliseconds timeout, bool verify);

    // The limit for each later wait for a frame (control frames included).
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;

    // The next data message, or kClose once the peer's Close frame has arrived (the reply is sent inside).
    // Ping and pong are handled inside. Throws WsError on time-out, a broken or shut-down connection, a
    // message above kMessageLimit, and anything RFC 6455 forbids (a reserved opcode, a text message that is
    // not UTF-8), which Beast answers with the matching close code.
    virtual Message recv() = 0;

    // Sends one text message. Serialised by a mutex. Throws WsError.
    virtual void send_text(std::string_view text) = 0;

    // Closes the socket at once, without the closing handshake. Any thread; never throws.
    virtual void shutdown() noexcept = 0;

    // The closing handshake, bounded to about 2 s, then the socket is closed. Reports nothing; after a
    // shutdown it does nothing more.
    virtual void close() noexcept = 0;
};

}  // namespace vok::platform
