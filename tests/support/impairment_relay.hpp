// A TCP relay (on 127.0.0.1 unless told otherwise) that sits between a client under test and a loopback
// server and impairs the link the way real networks do: a rate limit per direction, a one-way delay, a link
// that goes dark (bytes are held, nothing is lost or closed) and a cut of every connection. Settings apply at
// once, also to connections already open.
//
// The relay's own sockets have small kernel buffers, so a throttled direction pushes back on the sender
// soon instead of after megabytes.
//
// Thread contract: every method may be called from any thread. One thread per connection; the destructor
// ends them all within a short bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace vok::test {

class ImpairmentRelay {
  public:
    // Listens on `listen_address` (an IPv4 address of this network namespace) and relays to 127.0.0.1.
    explicit ImpairmentRelay(std::uint16_t upstream_port, const std::string& listen_address = "127.0.0.1");
    ~ImpairmentRelay();
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    std::uint16_t port() const { return port_; }

    // Bytes per second from the client to the server (`to_server`) or back; 0 = no limit.
    void throttle(bool to_server, std::size_t bytes_per_second);
    // Every byte waits this long in the relay, in both directions.
    void delay(std::chrono::milliseconds one_way);
    // While dark nothing moves in either direction and no connection is closed: a black hole.
    void go_dark(bool dark);
    // Ends every open connection with a reset, on both sides.
    void cut();

    std::size_t connection_count() const;

    struct Shared;  // defined in the source

  private:
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

}  // namespace vok::test
