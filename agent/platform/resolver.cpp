#include "platform/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace vok::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct Resolver::Flight {
    std::mutex mutex;
    bool over = false;  // the handler was posted, or the caller gave up: nobody may post any more
    asio::any_io_executor executor;
    // Keeps the caller's context running while the name is resolved. Released on the caller's thread only:
    // by the posted handler, or by cancel() or the destructor. Were the resolving thread to drop it, the
    // count of outstanding work could reach zero between the caller's restart() and its next operation,
    // and the context would stop under that operation.
    asio::any_io_executor work;
    Handler handler;

    // Either side; the first one wins.
    void finish(const error_code& ec, Endpoints endpoints, bool post_handler) {
        std::lock_guard lock(mutex);
        if (std::exchange(over, true)) {
            return;
        }
        Handler h = std::move(handler);
        if (post_handler) {
            asio::post(executor, [h = std::move(h), work = std::move(work), ec,
                                  endpoints = std::move(endpoints)]() mutable {
                h(ec, std::move(endpoints));
                work = {};
            });
        }
        work = {};
    }
};

namespace {

// The same codes Asio's own resolver gives, so failure texts stay as they were.
error_code translate(int gai_error, int saved_errno) {
    switch (gai_error) {
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return asio::error::invalid_argument;
        case EAI_FAMILY:
            return asio::error::address_family_not_supported;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SOCKTYPE:
            return asio::error::socket_type_not_supported;
        case EAI_SYSTEM:
            return error_code(saved_errno, boost::system::system_category());
        default:
            return asio::error::no_recovery;
    }
}

// Runs on the detached thread: may block for as long as the system's resolver likes.
void resolve_blocking(const std::shared_ptr<Resolver::Flight>& flight, const std::string& host,
                      const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;  // as Asio's resolver asks by default
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    const int saved_errno = errno;
    Endpoints endpoints;
    error_code ec;
    if (rc != 0) {
        ec = translate(rc, saved_errno);
    } else {
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
                tcp::endpoint endpoint;
                endpoint.resize(ai->ai_addrlen);
                std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
                endpoints.push_back(endpoint);
            }
        }
        ::freeaddrinfo(list);
        if (endpoints.empty()) {
            ec = asio::error::host_not_found;
        }
    }
    flight->finish(ec, std::move(endpoints), true);
}

}  // namespace

Resolver::Resolver(asio::any_io_executor executor) : executor_(std::move(executor)) {}

Resolver::~Resolver() {
    if (flight_) {
        flight_->finish(asio::error::operation_aborted, {}, false);
    }
}

void Resolver::async_resolve(const std::string& host, const std::string& port, Handler handler) {
    auto flight = std::make_shared<Flight>();
    flight->executor = executor_;
    flight->work = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
    flight->handler = std::move(handler);
    flight_ = flight;

    error_code not_literal;
    const auto address = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        unsigned long number = 0;
        try {
            number = std::stoul(port);
        } catch (const std::exception&) {
            number = 0;
        }
        if (number == 0 || number > 65535) {
            flight->finish(asio::error::service_not_found, {}, true);
        } else {
            flight->finish({}, {tcp::endpoint(address, static_cast<unsigned short>(number))}, true);
        }
        return;
    }
    try {
        std::thread(resolve_blocking, flight, host, port).detach();
    } catch (const std::system_error& e) {
        flight->finish(error_code(e.code().value(), boost::system::system_category()), {}, true);
    }
}

void Resolver::cancel() {
    if (flight_) {
        flight_->finish(asio::error::operation_aborted, {}, true);
    }
}

}  // namespace vok::platform
