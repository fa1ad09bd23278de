/*
 * Passes frames between the two WebSocket peers of a relay room. A RelayPeer completes its
 * upgrade, checks the room again and joins it, then reads messages and hands each one to
 * Relay::forward. Forward sends it to the other side's peer, or queues it until that side joins,
 * and join flushes that queue in order. When either peer ends, leave closes the whole room. Rooms
 * nobody joined are pruned when a new one opens; a console side given a deadline by expect_console
 * has the room closed if it misses it.
 */
#include "relay.hpp"

#include "state.hpp"

namespace vok::devserver {
namespace {

// Side's values 0 and 1 are the indices into a room's per-side arrays.
int slot(Side side) {
    return static_cast<int>(side);
}
Side other(Side side) {
    return side == Side::kAgent ? Side::kBrowser : Side::kAgent;
}
const char* name(Side side) {
    return side == Side::kAgent ? "agent" : "browser";
}

}  // namespace

// ---- RelayPeer ----

RelayPeer::RelayPeer(Stream stream, Relay& relay, std::string room_id, Side side)
    : ws_(std::move(stream)), relay_(relay), room_id_(std::move(room_id)), side_(side) {}

void RelayPeer::start(http::request<http::string_body> upgrade) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = std::chrono::seconds(60);
    timeout.keep_alive_pings = true;
    // Clears any deadline left on the underlying stream, so only the WebSocket timeouts set here
    // govern the connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(timeout);
    // The bound is the buffer's: a longer message fails the read at once and the socket is closed. Beast's
    // own limit would start a closing handshake and then wait for a peer that may never stop sending.
    ws_.read_message_max(0);
    // The already-read upgrade request is handed over, so the accept answers it without reading
    // from the socket again.
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            logger().warning(std::string("relay ") + name(self->side_) +
                             " peer failed in the upgrade: " + ec.message());
            return;
        }
        // Checked again because join uses rooms_.at, which throws for a room erased while the
        // handshake ran.
        if (self->relay_.can_join(self->room_id_, self->side_) != Relay::Join::kOk) {
            // The room went away (or the side was taken) while the upgrade ran.
            self->close();
            return;
        }
        // The room now holds a shared_ptr to the peer, which keeps it alive along with its pending
        // read.
        self->relay_.join(self->room_id_, self->side_, self);
        self->read();
    });
}

void RelayPeer::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->end(ec);
            return;
        }
        // got_text keeps the text/binary kind of the message; the buffer is then emptied so the
        // next message starts fresh.
        Frame frame{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
        self->buffer_.consume(self->buffer_.size());
        self->relay_.forward(self->room_id_, self->side_, std::move(frame));
        // Only one read is pending at a time; the next starts after this frame has been forwarded.
        self->read();
    });
}

void RelayPeer::send(Frame frame) {
    queue(std::move(frame));
    // The check comes after queuing; ended_ keeps a peer that has already ended from logging the
    // warning again.
    if (queued_bytes() > kMaxOutbox && !ended_) {
        logger().warning(std::string("relay ") + name(side_) + " peer does not keep up; closing it");
        end(beast::error_code(asio::error::no_buffer_space));
    }
}

void RelayPeer::close(websocket::close_reason reason) {
    close_after_queue(std::move(reason));
}

void RelayPeer::end(beast::error_code ec) {
    // end may be reached from a failed read and from send's outbox check; only the first call
    // leaves the room.
    if (ended_) {
        return;
    }
    ended_ = true;
    // A normal Close from the peer is not logged; any other cause is.
    if (ec != websocket::error::closed) {
        logger().info(std::string("relay ") + name(side_) + " peer of room " + room_id_ +
                      " ended: " + ec.message());
    }
    // Passing this lets leave act only while this peer still holds its slot.
    relay_.leave(room_id_, side_, this);
    beast::error_code ignored;
    // Closing the socket makes any pending read or write on it complete with an error.
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

// ---- Relay ----

std::string Relay::open_room() {
    // Forget rooms that were opened but never joined (the agent failed to connect and nobody came).
    const auto now = std::chrono::steady_clock::now();
    // Pruning on each open keeps the map bounded without a timer; e.g. a room opened 121 s ago and
    // never joined is erased here.
    std::erase_if(rooms_, [&](const auto& entry) {
        return !entry.second.joined && now - entry.second.opened > kUnjoinedLifetime;
    });
    std::string id = random_hex(16);
    rooms_[id].opened = now;
    return id;
}

Relay::Join Relay::can_join(const std::string& room_id, Side side) {
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) {
        return Join::kUnknownRoom;
    }
    // A room holds at most one peer per side; a second agent or console is refused with
    // kSideTaken.
    return it->second.peers[slot(side)] ? Join::kSideTaken : Join::kOk;
}

void Relay::join(const std::string& room_id, Side side, const std::shared_ptr<RelayPeer>& peer) {
    // at throws for an unknown room, which is why start calls can_join first.
    Room& room = rooms_.at(room_id);
    room.joined = true;
    room.peers[slot(side)] = peer;
    if (side == Side::kBrowser) {
        // Destroying the timer cancels its wait, so its handler gets an error and does nothing.
        room.console_deadline.reset();
    }
    logger().info(std::string("relay room ") + room_id + ": " + name(side) + " joined");
    // The queue is taken out before sending because a send that overflows the peer's outbox ends
    // it, closes the room and erases `room`.
    auto waiting = std::move(room.waiting[slot(side)]);
    room.waiting[slot(side)].clear();
    room.waiting_bytes[slot(side)] = 0;
    for (auto& frame : waiting) {
        peer->send(std::move(frame));
    }
}

void Relay::forward(const std::string& room_id, Side from, Frame frame) {
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) {
        return;
    }
    Room& room = it->second;
    const int to = slot(other(from));
    if (room.peers[to]) {
        room.peers[to]->send(std::move(frame));
        return;
    }
    // Bytes are counted before the push, so the frame that crosses kMaxQueued closes the room
    // instead of being kept; e.g. 1 MiB waiting plus one more byte ends it.
    room.waiting_bytes[to] += frame.data.size();
    if (room.waiting_bytes[to] > kMaxQueued) {
        logger().warning("relay room " + room_id + ": too much waiting for the " + name(other(from)) +
                         "; closing the room");
        close_room(room_id);
        return;
    }
    if (room.waiting[to].empty()) {
        logger().info("relay room " + room_id + ": frames wait for the " + name(other(from)));
    }
    room.waiting[to].push_back(std::move(frame));
}

void Relay::leave(const std::string& room_id, Side side, const RelayPeer* peer) {
    const auto it = rooms_.find(room_id);
    // A peer whose room is gone or whose slot now holds another peer has no effect, so peers
    // closed by close_room do not close it again.
    if (it == rooms_.end() || it->second.peers[slot(side)].get() != peer) {
        return;
    }
    logger().info(std::string("relay room ") + room_id + ": " + name(side) + " left; closing the room");
    close_room(room_id);
    // Only the console's side reports itself gone; a take_over closes through close_room and so
    // does not call this.
    if (side == Side::kBrowser && on_console_gone) {
        on_console_gone(room_id);
    }
}

void Relay::expect_console(const std::string& room_id) {
    const auto it = rooms_.find(room_id);
    // No deadline is set once the console has joined.
    if (it == rooms_.end() || it->second.peers[slot(Side::kBrowser)]) {
        return;
    }
    auto& timer = it->second.console_deadline;
    // Assigning a new timer destroys any earlier one and so cancels its wait.
    timer = std::make_unique<asio::steady_timer>(io_, kConsoleJoinTimeout);
    // The room id is captured by value because the room may be erased before the timer fires.
    timer->async_wait([this, room_id](beast::error_code ec) {
        if (ec) {
            return;  // joined, or the room is gone
        }
        logger().info("relay room " + room_id + ": the console did not join; closing the room");
        close_room(room_id);
        if (on_console_gone) {
            on_console_gone(room_id);
        }
    });
}

void Relay::take_over(const std::string& room_id) {
    logger().info("relay room " + room_id + ": taken over by another console");
    // 4000 lies in the WebSocket range of close codes left to applications (4000–4999).
    websocket::close_reason taken_over(kTakenOverCode);
    taken_over.reason = kTakenOverReason;
    close_room(room_id, taken_over);
}

void Relay::close_room(const std::string& room_id) {
    close_room(room_id, websocket::close_code::normal);
}

void Relay::close_room(const std::string& room_id, const websocket::close_reason& console_reason) {
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) {
        return;
    }
    // The peers are moved out and the room erased before they are closed, so any leave they
    // trigger finds no room and does nothing.
    auto peers = std::move(it->second.peers);
    rooms_.erase(it);  // cancels the console's deadline
    if (peers[slot(Side::kAgent)]) {
        peers[slot(Side::kAgent)]->close();
    }
    if (peers[slot(Side::kBrowser)]) {
        peers[slot(Side::kBrowser)]->close(console_reason);
    }
}

void Relay::close_all() {
    // The ids are copied first because close_room erases from rooms_, which would break a loop
    // over the map itself.
    std::vector<std::string> ids;
    for (const auto& [id, room] : rooms_) {
        ids.push_back(id);
    }
    for (const auto& id : ids) {
        close_room(id);
    }
}

}  // namespace vok::devserver
