// The client end of the control channel: one WebSocket connection to the management server at a time, read
// one message at a time and answered message by message.
//
// Thread contract: the thread that runs the connection calls connect, run_loop_send_recv, recv, send and
// close. disconnect may come from any other thread at any moment; it wakes a waiting recv at once.
// connect, disconnect and close serialise on `lock`; recv, send and the loop take no lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/ws_connection.hpp"
#include "vokobject.hpp"

namespace vok {

enum class VokWebsocketState : int {
    IDLE = 1,
    CONNECTING = 2,
    CONNECTED = 3,
    DISCONNECTING = 4,
    DISCONNECTED = 5,
    CLOSING = 6,
};

// "VokWebsocketState.CONNECTED"
std::string to_string(VokWebsocketState state);

class VokWebsocket : public VokObject {
  public:
    // Gets one payload; gives the reply text, or empty text or nothing for no reply.
    using MessageCallback = std::function<std::optional<std::string>(const std::string& payload)>;
    using Callback = std::function<void()>;
    using State = VokWebsocketState;

    explicit VokWebsocket(std::string name = "VokWebsocket",
                          const platform::Logger* upstream_logger = nullptr, MessageCallback on_message = {},
                          Callback on_open = {}, Callback on_close = {});

    // Opens the connection within `timeout` seconds; passes any failure on (a refused upgrade as a WsError
    // carrying the HTTP status).
    void connect(const std::string& url, const std::optional<platform::HttpHeaders>& headers = std::nullopt,
                 double timeout = 10);
    void disconnect();
    void close();
    void send(const std::string& data);
    // The payload of the next data message, or nothing after a Close. 0 or none waits 4294967295 s.
    std::optional<std::string> recv(std::optional<double> timeout);
    void run_loop_send_recv(std::optional<double> timeout);

    // The message that on_message is handling, parsed by the loop for its own log line: its JSON value and
    // that value as the log writes it (log_json). Given only for the very payload passed to on_message and
    // only while it runs, so that the handler needs neither a second parse nor a second masked write; null
    // for a payload that is not JSON.
    struct ParsedPayload {
        platform::Json value;
        std::string log_text;
    };
    const ParsedPayload* parsed_payload(const std::string& payload) const {
        return &payload == handled_payload_ && handled_parsed_ ? &*handled_parsed_ : nullptr;
    }

    std::unique_ptr<platform::WsConnection> ws;
    MessageCallback on_message;
    Callback on_open;
    Callback on_close;
    std::atomic<State> state{State::IDLE};
    std::recursive_mutex lock;

  private:
    const std::string* handled_payload_ = nullptr;
    std::optional<ParsedPayload> handled_parsed_;
};

}  // namespace vok
