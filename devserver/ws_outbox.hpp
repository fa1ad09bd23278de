// What a session has to send on its WebSocket: frames written one at a time in their order, then, when
// asked, the closing handshake. The control channel and both relay peers use it.
//
// Thread contract: like every session, used only on the server's io_context thread.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "common.hpp"
#include "stream.hpp"

namespace vok::devserver {

// `Session` (a std::enable_shared_from_this) derives from WsOutbox<Session> and gives it `ws_` and
// `end(beast::error_code)`, which a failed write calls; the session sets `ended_` there.
template <class Session>
class WsOutbox {
  protected:
    // Queues a frame; nothing once the session closes or has ended.
    void queue(Frame frame) {
        if (closing_ || ended_) {
            return;
        }
        queued_bytes_ += frame.data.size();
        outbox_.push_back(std::move(frame));
        if (!writing_) {
            write_next();
        }
    }

    // The closing handshake with `reason`, once everything queued is written.
    void close_after_queue(websocket::close_reason reason) {
        if (closing_ || ended_) {
            return;
        }
        closing_ = true;
        close_reason_ = std::move(reason);
        if (!writing_) {
            write_next();
        }
    }

    std::size_t queued_bytes() const { return queued_bytes_; }

    bool closing_ = false;
    bool ended_ = false;

  private:
    void write_next() {
        Session& self = static_cast<Session&>(*this);
        if (outbox_.empty()) {
            writing_ = false;
            if (closing_ && !ended_) {
                self.ws_.async_close(close_reason_, [keep = self.shared_from_this()](beast::error_code) {});
            }
            return;
        }
        writing_ = true;
        self.ws_.text(outbox_.front().text);
        self.ws_.async_write(asio::buffer(outbox_.front().data),
                             [keep = self.shared_from_this(), this](beast::error_code ec, std::size_t) {
                                 queued_bytes_ -= outbox_.front().data.size();
                                 outbox_.pop_front();
                                 if (ec) {
                                     writing_ = false;
                                     keep->end(ec);
                                     return;
                                 }
                                 write_next();
                             });
    }

    std::deque<Frame> outbox_;
    std::size_t queued_bytes_ = 0;
    websocket::close_reason close_reason_;
    bool writing_ = false;
};

}  // namespace vok::devserver
