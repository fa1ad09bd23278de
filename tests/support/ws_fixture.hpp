// A loopback WebSocket server for tests: plain or TLS (test_certificate()), one thread per connection, a
// per-test handler for each accepted connection, and a record of every upgrade request. Messages of any
// size are received (no read limit), so a test can see everything a client sends.
//
// Thread contract: the fixture's methods may be called from any thread. A WsFixtureSession belongs to the
// connection's thread and is used only inside the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vok::test {

// Long enough for a busy machine, short enough that a broken test ends.
inline constexpr std::chrono::milliseconds kFixtureWait = std::chrono::seconds(10);

struct WsUpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received

    // Every value of the header `name` (case-insensitive), in order.
    std::vector<std::string> values(std::string_view name) const;
};

// One accepted connection after a successful upgrade. Every call returns false (or nullopt) once the
// connection failed, was closed, or the fixture is stopping; none waits past the fixture's destruction.
class WsFixtureSession {
  public:
    virtual ~WsFixtureSession() = default;

    const WsUpgradeRequest& request() const { return request_; }

    // The next text or binary payload within `within`; nullopt on the peer's Close, a failure, the time-out
    // or stop. Ping and pong are answered inside.
    virtual std::optional<std::string> recv(std::chrono::milliseconds within = kFixtureWait) = 0;
    // Whether the last message recv() returned was text.
    virtual bool got_text() const = 0;
    // The code of the peer's Close, once recv() met it.
    virtual std::optional<std::uint16_t> peer_close_code() const = 0;

    virtual bool send_text(std::string_view text) = 0;
    virtual bool send_binary(std::string_view data) = 0;
    virtual bool send_ping(std::string_view payload = {}) = 0;
    // Sends Close with `code` and waits (within kFixtureWait) for the peer's answer.
    virtual bool close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
    // Ends the TCP connection without a Close frame.
    virtual void drop() = 0;
    // Writes `bytes` as they are, below the WebSocket layer: for frames no well-behaved server would send.
    virtual bool send_raw(std::string_view bytes) = 0;
    // Reads whatever bytes come next below the WebSocket layer (after TLS), within `within`.
    virtual std::optional<std::string> read_raw(std::chrono::milliseconds within = kFixtureWait) = 0;

    // Keeps the connection open without reading (so a Close from the peer stays unanswered) until the
    // fixture stops or `within` passes.
    virtual void hold(std::chrono::milliseconds within = kFixtureWait) = 0;

  protected:
    explicit WsFixtureSession(WsUpgradeRequest request) : request_(std::move(request)) {}

  private:
    WsUpgradeRequest request_;
};

enum class WsTransport { kPlain, kTls };

class WsFixture {
  public:
    // Runs on the connection's thread; when it returns the connection is dropped (call close() first for a
    // clean end).
    using Handler = std::function<void(WsFixtureSession&)>;

    // Echoes every data message with its type until the peer closes or stays silent for kFixtureWait.
    static void echo(WsFixtureSession& session);

    explicit WsFixture(Handler handler = echo, WsTransport transport = WsTransport::kPlain);
    ~WsFixture();
    WsFixture(const WsFixture&) = delete;
    WsFixture& operator=(const WsFixture&) = delete;

    // ws://127.0.0.1:<port><path> or wss://...
    std::string url(std::string_view path = "/") const;
    std::uint16_t port() const { return port_; }

    // The n-th upgrade request (1-based) once it has arrived, or nullopt after `within`.
    std::optional<WsUpgradeRequest> wait_for_request(std::size_t n,
                                                     std::chrono::milliseconds within = kFixtureWait);
    // Later upgrade requests are answered with this HTTP status instead of 101.
    void refuse_upgrade(unsigned status);
    // Later connections get TCP (and TLS) and their upgrade request is read, but never answered.
    void never_answer_upgrade();
    // TLS only: later connections are accepted over TCP and then left waiting in the TLS handshake.
    void never_answer_tls_handshake();

    // How many TCP connections were accepted so far.
    std::size_t connection_count() const;

    struct Shared;  // the state the acceptor and connection threads share; defined in the source

  private:
    bool tls_;
    std::unique_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::thread acceptor_thread_;
};

}  // namespace vok::test
