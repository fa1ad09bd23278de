/*
 * Implements the connection bookkeeping and the type-erased I/O of Stream. admit counts a
 * connection under both bounds and hands out a Ticket, whose release undoes the count. The Stream
 * keeps the ticket for its own lifetime, so destroying the stream frees its place.
 */
#include "stream.hpp"

namespace vok::devserver {

void ConnectionCounts::Ticket::release() {
    // Default-made, moved-from and already released tickets hold no counts and release nothing.
    if (!counts_) {
        return;
    }
    --counts_->total_;
    const auto it = counts_->per_address_.find(address_);
    // An address's entry is erased when its count reaches zero, so the map holds only addresses
    // that have open connections.
    if (it != counts_->per_address_.end() && --it->second == 0) {
        counts_->per_address_.erase(it);
    }
    counts_.reset();
}

std::optional<ConnectionCounts::Ticket> ConnectionCounts::admit(
    const std::shared_ptr<ConnectionCounts>& counts, const asio::ip::address& address) {
    // operator[] inserts a zero count for a new address, and a refusal erases that entry again, so
    // refused addresses do not grow the map. With a bound of 64, the 64th connection from one
    // address is admitted and the 65th refused.
    std::size_t& mine = counts->per_address_[address];
    if (counts->total_ >= counts->max_total_ || mine >= counts->max_per_address_) {
        if (mine == 0) {
            counts->per_address_.erase(address);
        }
        return std::nullopt;
    }
    ++mine;
    ++counts->total_;
    return Ticket(counts, address);
}

Stream::Stream(tcp::socket socket, asio::ssl::context* tls, ConnectionCounts::Ticket ticket)
    : ticket_(std::move(ticket)) {
    if (tls != nullptr) {
        tls_ = std::make_unique<Tls>(beast::tcp_stream(std::move(socket)), *tls);
    } else {
        plain_.emplace(std::move(socket));
    }
}

// Asio 1.26 cannot post through the executor a type-erased handler names (any_completion_executor), which
// TLS's operations do; every handler of a connection runs on the server's one thread, so the stream's own
// executor serves as theirs.
void Stream::start_read_some(asio::mutable_buffer buffer, IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        tls_->async_read_some(buffer, std::move(bound));
    } else {
        plain_->async_read_some(buffer, std::move(bound));
    }
}

void Stream::start_write_some(const WriteParts& parts, IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        tls_->async_write_some(parts, std::move(bound));
    } else {
        plain_->async_write_some(parts, std::move(bound));
    }
}

void Stream::start_teardown(beast::role_type role, TeardownHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        beast::async_teardown(role, *tls_, std::move(bound));
    } else {
        beast::async_teardown(role, *plain_, std::move(bound));
    }
}

void teardown(beast::role_type role, Stream& stream, beast::error_code& ec) {
    if (stream.tls_) {
        beast::teardown(role, *stream.tls_, ec);
    } else {
        beast::teardown(role, *stream.plain_, ec);
    }
}

}  // namespace vok::devserver
