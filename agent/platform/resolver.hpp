// Name resolution that a deadline can really end.
//
// Asio's resolver runs a blocking getaddrinfo on a private thread that cancel() cannot stop: a caller that
// gives up and then drains its io_context still waits for the resolver's own limits (resolv.conf's timeout
// times attempts, 40 s and more against a DNS server that never answers). Here each resolution of a name
// runs on a detached thread of its own. cancel() completes the handler at once with operation_aborted; the
// thread, when getaddrinfo finally returns, drops its result without touching the caller, its executor or
// any lock of the caller, and ends on its own. Address literals are answered without a thread.
//
// Thread contract: async_resolve, cancel and the destructor run on the thread that runs the executor's
// context; the handler runs there too, exactly once per async_resolve.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vok::platform {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

class Resolver {
  public:
    using Handler = std::function<void(const boost::system::error_code& ec, Endpoints endpoints)>;

    explicit Resolver(boost::asio::any_io_executor executor);
    // Gives up a resolution in flight; its handler is dropped unrun if it was not posted yet.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Resolves `host` (a name or an address literal) and `port` for a TCP connection. One at a time.
    void async_resolve(const std::string& host, const std::string& port, Handler handler);

    // Gives up the resolution in flight: its handler is posted with operation_aborted now.
    void cancel();

    struct Flight;  // what the caller and the resolving thread share; defined in the source

  private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<Flight> flight_;
};

}  // namespace vok::platform
