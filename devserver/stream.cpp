#include "stream.hpp"

namespace vok::devserver {

void ConnectionCounts::Ticket::release() {
    if (!counts_) {
        return;
    }
    --counts_->total_;
    const auto it = counts_->per_address_.find(address_);
    if (it != counts_->per_address_.end() && --it->second == 0) {
        counts_->per_address_.erase(it);
    }
    counts_.reset();
}

std::optional<ConnectionCounts::Ticket> ConnectionCounts::admit(
    const std::shared_ptr<ConnectionCounts>& counts, const asio::ip::address& address) {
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

}  // namespace vok::devserver
