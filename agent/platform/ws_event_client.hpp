// Event-driven WebSocket client (RFC 6455) over TCP or TLS, used by the terminal session for its relay.
//
// Thread contract: run_forever runs the event loop on the calling thread (the client thread), and every
// callback is called there. From other threads there are two doors: send, which hands the write to the loop
// and waits for it, and close, which hands a close to the loop and returns at once. The client presents no
// headers of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vok::platform {

struct WsEventLimits {
    // How long the open (resolve, TCP, TLS, upgrade) may take.
    std::chrono::milliseconds open = std::chrono::seconds(30);
    // How long a close waits for the peer's closing handshake before the socket is torn down; also the bound
    // on the rest of the handshake once the peer's Close has arrived.
    std::chrono::milliseconds close = std::chrono::seconds(2);
    // A send fails when the peer accepts no byte of it for this long.
    std::chrono::milliseconds send_stall = std::chrono::seconds(30);
};

class WsEventClient {
  public:
    struct Callbacks {
        std::function<void()> on_open;
        std::function<void(const std::string& message)> on_message;  // each text or binary payload
        std::function<void(const std::string& error)> on_error;      // each failure met
        std::function<void(int close_status_code, const std::string& close_msg)> on_close;  // at the end
    };

    using Limits = WsEventLimits;

    // Nothing is opened or allocated for the network here: the client may be made in one process and run
    // in a fork of it.
    WsEventClient(std::string url, Callbacks callbacks, Limits limits = {});
    ~WsEventClient();
    WsEventClient(const WsEventClient&) = delete;
    WsEventClient& operator=(const WsEventClient&) = delete;

    // Connects, runs the connection and returns when it is over: after a refused or failed open, the peer's
    // close, a broken connection or close(). on_open follows a successful open; on_error reports every
    // failure (an exception leaving a callback included: the connection stays open); on_close comes once,
    // last, in every case. With `verify` the server certificate is checked against the system's roots
    // and the URL's host. One call per client.
    void run_forever(bool verify);

    // Sends one text message; returns once it is written. Throws WsError when the connection is not open
    // or the write fails. Any thread; one sender at a time.
    void send(std::string_view text);

    // Ends the connection: the closing handshake when it is open (at most the close limit), at once in any
    // other state; run_forever then returns. Before run_forever it keeps the client from connecting at all.
    // Any thread; never blocks.
    void close();

    class Session;  // one connection over one transport; defined in the source

  private:
    const std::string url_;
    const Callbacks callbacks_;
    const Limits limits_;
    std::mutex mutex_;  // guards session_ and close_requested_
    Session* session_ = nullptr;
    bool close_requested_ = false;
};

}  // namespace vok::platform
