// The terminal relay: rooms of two WebSocket peers, the agent's terminal session and the console, whose
// frames are passed on verbatim both ways.
//
// Thread contract: everything here runs on the server's one io_context thread; nothing takes a lock.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common.hpp"
#include "stream.hpp"
#include "ws_outbox.hpp"

namespace vok::devserver {

class Relay;

enum class Side { kAgent = 0, kBrowser = 1 };

class RelayPeer : public std::enable_shared_from_this<RelayPeer>, WsOutbox<RelayPeer> {
  public:
    // Frames are terminal output or keystrokes; anything bigger is not a peer we want.
    static constexpr std::size_t kMaxFrame = 4u << 20;
    // A peer that does not read what is sent to it is closed rather than buffered without end.
    static constexpr std::size_t kMaxOutbox = 16u << 20;

    RelayPeer(Stream stream, Relay& relay, std::string room_id, Side side);

    // Completes the upgrade and joins the room.
    void start(http::request<http::string_body> upgrade);
    void send(Frame frame);
    // The closing handshake after what is queued, with `reason` in the Close frame when there is one.
    void close(websocket::close_reason reason = websocket::close_code::normal);

  private:
    friend class WsOutbox<RelayPeer>;

    void read();
    void end(beast::error_code ec);

    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_{kMaxFrame};
    Relay& relay_;
    std::string room_id_;
    Side side_;
};

class Relay {
  public:
    // Frames sent before the other peer joined wait for it, up to this many bytes per room and direction.
    static constexpr std::size_t kMaxQueued = 1u << 20;
    // A room that nobody joined within this time is forgotten.
    static constexpr std::chrono::seconds kUnjoinedLifetime{120};
    // The console's side of a room whose terminal was handed to it must join within this time.
    static constexpr std::chrono::seconds kConsoleJoinTimeout{30};
    // The Close frame a console's side gets when another console takes the device's terminal.
    static constexpr std::uint16_t kTakenOverCode = 4000;
    static constexpr const char* kTakenOverReason = "taken over by another console";

    explicit Relay(asio::io_context& io) : io_(io) {}

    // Called with a room's id when its console's side has gone (closed, or never came within
    // kConsoleJoinTimeout of expect_console), though the room was not taken over.
    std::function<void(const std::string& room_id)> on_console_gone;

    // Makes a fresh room that peers may join, and returns its id.
    std::string open_room();
    // From now on the console's side of `room_id` has kConsoleJoinTimeout to join.
    void expect_console(const std::string& room_id);
    // Another console took the terminal: the room's console side is closed with kTakenOverReason, its
    // session side normally, and the room is gone.
    void take_over(const std::string& room_id);
    void close_room(const std::string& room_id);

    enum class Join { kOk, kUnknownRoom, kSideTaken };
    // Whether a peer could join `room_id` on `side` now; checked before the upgrade is accepted.
    Join can_join(const std::string& room_id, Side side);

    // Called by the peers.
    void join(const std::string& room_id, Side side, const std::shared_ptr<RelayPeer>& peer);
    void forward(const std::string& room_id, Side from, Frame frame);
    void leave(const std::string& room_id, Side side, const RelayPeer* peer);

    void close_all();

  private:
    struct Room {
        std::array<std::shared_ptr<RelayPeer>, 2> peers;
        std::array<std::deque<Frame>, 2> waiting;  // frames for the side that has not joined yet
        std::array<std::size_t, 2> waiting_bytes{};
        std::chrono::steady_clock::time_point opened;
        bool joined = false;
        std::unique_ptr<asio::steady_timer> console_deadline;
    };
    void close_room(const std::string& room_id, const websocket::close_reason& console_reason);

    asio::io_context& io_;
    std::map<std::string, Room> rooms_;
};

}  // namespace vok::devserver
