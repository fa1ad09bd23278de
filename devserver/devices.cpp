#include "devices.hpp"

#include <algorithm>
#include <utility>

#include "state.hpp"

namespace vok::devserver {

std::string terminal_disconnect_request() {
    return platform::to_json_text(
        platform::Json{{"type", "agent"}, {"service", "terminal"}, {"action", "disconnect"}});
}

// ---- ControlSession ----

ControlSession::ControlSession(Stream stream, DeviceRegistry& registry, std::string device_id,
                               std::string host_name)
    : ws_(std::move(stream)),
      ping_timer_(ws_.get_executor()),
      registry_(registry),
      device_id_(std::move(device_id)),
      host_name_(std::move(host_name)) {}

void ControlSession::start(http::request<http::string_body> upgrade) {
    // No idle limit: the agent reads nothing while it works on a request, which may take minutes, so its
    // silence says nothing. A device that goes away closes its socket; on loopback that always shows.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(timeout);
    // The bound is the buffer's: a longer message fails the read at once and the socket is closed. Beast's
    // own limit would start a closing handshake and then wait for a peer that may never stop sending.
    ws_.read_message_max(0);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            logger().warning("control connection of device " + self->device_id_ +
                             " failed in the upgrade: " + ec.message());
            return;
        }
        self->registry_.attach(self);
        self->read();
        self->ping_later();
    });
}

void ControlSession::ping_later() {
    // The agent gives up on a connection that sends it nothing for 30 s; an idle channel gets a ping instead.
    ping_timer_.expires_after(kPingInterval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closing_ || self->ended_) {
            return;
        }
        if (!self->pinging_) {
            self->pinging_ = true;
            self->ws_.async_ping({}, [self](beast::error_code ping_ec) {
                self->pinging_ = false;
                // A close under way aborts the ping; the read loop sees the end of that.
                if (ping_ec && ping_ec != asio::error::operation_aborted) {
                    self->end(ping_ec);
                }
            });
        }
        self->ping_later();
    });
}

void ControlSession::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->end(ec);
            return;
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->registry_.on_message(self.get(), std::move(text));
        self->read();
    });
}

void ControlSession::send(std::string text) {
    queue(Frame{true, std::move(text)});
}

void ControlSession::close() {
    ping_timer_.cancel();
    close_after_queue(websocket::close_code::going_away);
}

void ControlSession::end(beast::error_code ec) {
    if (ended_) {
        return;
    }
    ended_ = true;
    ping_timer_.cancel();
    // The agent ends its channel by closing the socket when it stops; that is an end, not a failure.
    const bool clean = ec == websocket::error::closed || ec == asio::error::eof || closing_;
    logger().info("device " + device_id_ + " disconnected" + (clean ? "" : ": " + ec.message()));
    registry_.detach(this);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

// ---- DeviceRegistry ----

DeviceRegistry::Device* DeviceRegistry::find(const std::string& id) {
    const auto it =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    return it == devices_.end() ? nullptr : &*it;
}

void DeviceRegistry::attach(const std::shared_ptr<ControlSession>& session) {
    Device* device = find(session->device_id());
    if (device == nullptr) {
        devices_.push_back(Device{session->device_id(), session->host_name(), {}, nullptr, {}});
        device = &devices_.back();
    }
    if (device->session) {
        // A device that connects again has given up on its old connection; its answers come on the new one.
        logger().info("device " + device->id + " connected again; closing its previous connection");
        const auto old = std::move(device->session);
        fail_all(*device, "the device connected again before answering");
        old->close();
    }
    device->session = session;
    device->host_name = session->host_name();
    device->connected_since = iso_time(std::chrono::system_clock::now());
    logger().info("device " + device->id + " (" + device->host_name + ") connected");
}

void DeviceRegistry::detach(const ControlSession* session) {
    Device* device = find(session->device_id());
    if (device == nullptr || device->session.get() != session) {
        return;  // replaced already
    }
    device->session.reset();
    fail_all(*device, "the device disconnected before answering");
}

void DeviceRegistry::on_message(const ControlSession* session, std::string text) {
    Device* device = find(session->device_id());
    if (device == nullptr || device->session.get() != session) {
        return;
    }
    // Only answers are kept in the console's log: a device that sends what nobody asked for cannot fill it.
    if (device->queue.empty() || !device->queue.front()->sent) {
        logger().warning("device " + device->id + " sent a message nobody asked for (" +
                         std::to_string(text.size()) + " bytes); dropped");
        return;
    }
    const auto pending = device->queue.front();
    device->queue.pop_front();
    if (pending->finished) {
        logger().info("device " + device->id + " answered after its request timed out; answer dropped");
    }
    logger().info("device " + device->id + " answered (" + std::to_string(text.size()) + " bytes)");
    log_.add(device->id, "from-agent", text);
    finish(*pending, Outcome{Outcome::kAnswer, std::move(text)});
    pump(*device);
}

DeviceRegistry::Submit DeviceRegistry::submit(asio::io_context& io, const std::string& device_id,
                                              std::string request, std::chrono::milliseconds timeout,
                                              std::function<void(Outcome)> done) {
    Device* device = find(device_id);
    if (device == nullptr) {
        return Submit::kUnknown;
    }
    if (!device->session) {
        return Submit::kNotConnected;
    }
    auto pending =
        std::make_shared<Pending>(Pending{std::move(request), std::move(done), asio::steady_timer(io)});
    pending->timer.expires_after(timeout);
    pending->timer.async_wait(
        [this, device_id, weak = std::weak_ptr<Pending>(pending)](beast::error_code ec) {
            const auto p = weak.lock();
            if (ec || !p || p->finished) {
                return;
            }
            logger().warning("device " + device_id + " did not answer in time");
            finish(*p, Outcome{Outcome::kTimeout, "the device did not answer in time"});
            // A request that was sent keeps its place: the device's next message is still its answer, and
            // must not be taken for the answer to the request after it.
            if (!p->sent) {
                if (Device* d = find(device_id)) {
                    std::erase(d->queue, p);
                }
            }
        });
    if (!device->queue.empty()) {
        logger().info("request for device " + device_id + " waits behind " +
                      std::to_string(device->queue.size()));
    }
    device->queue.push_back(std::move(pending));
    pump(*device);
    return Submit::kQueued;
}

void DeviceRegistry::pump(Device& device) {
    if (device.queue.empty() || device.queue.front()->sent || !device.session) {
        return;
    }
    Pending& next = *device.queue.front();
    next.sent = true;
    logger().info("request to device " + device.id + " (" + std::to_string(next.text.size()) + " bytes)");
    log_.add(device.id, "to-agent", next.text);
    device.session->send(next.text);
}

void DeviceRegistry::fail_all(Device& device, const std::string& why) {
    auto queue = std::move(device.queue);
    device.queue.clear();
    for (const auto& pending : queue) {
        finish(*pending, Outcome{Outcome::kGone, why});
    }
}

void DeviceRegistry::finish(Pending& pending, Outcome outcome) {
    pending.timer.cancel();
    if (pending.finished) {
        return;
    }
    pending.finished = true;
    auto done = std::move(pending.done);
    done(std::move(outcome));
}

std::string DeviceRegistry::give_terminal(const std::string& device_id, const std::string& room_id) {
    Device* device = find(device_id);
    return device == nullptr ? std::string() : std::exchange(device->terminal_room, room_id);
}

bool DeviceRegistry::release_terminal(const std::string& device_id, const std::string& room_id) {
    Device* device = find(device_id);
    if (device == nullptr || room_id.empty() || device->terminal_room != room_id) {
        return false;
    }
    device->terminal_room.clear();
    return true;
}

void DeviceRegistry::end_terminal(asio::io_context& io, const std::string& room_id) {
    const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) {
        return !room_id.empty() && d.terminal_room == room_id;
    });
    if (it == devices_.end()) {
        return;  // closed by its console, or taken over
    }
    it->terminal_room.clear();
    const std::string id = it->id;
    logger().info("the console of device " + id + "'s terminal has gone; ending the session there");
    const auto queued =
        submit(io, id, terminal_disconnect_request(), std::chrono::seconds(60), [id](const Outcome& outcome) {
            if (outcome.kind != Outcome::kAnswer) {
                logger().warning("device " + id + " did not end its terminal session: " + outcome.text);
            }
        });
    if (queued != Submit::kQueued) {
        logger().info("device " + id + " is not connected; its terminal session was not ended");
    }
}

platform::Json DeviceRegistry::list() const {
    platform::Json devices = platform::Json::array();
    for (const auto& d : devices_) {
        devices.push_back(platform::Json{{"id", d.id},
                                         {"host_name", d.host_name},
                                         {"connected", d.session != nullptr},
                                         {"connected_since", d.connected_since}});
    }
    return platform::Json{{"devices", std::move(devices)}};
}

void DeviceRegistry::close_all() {
    for (auto& d : devices_) {
        if (d.session) {
            d.session->close();
        }
    }
}

}  // namespace vok::devserver
