// A loopback WebSocket server whose newest connection carries out the test's steps, one at a time: the server
// end of the agent's control channel, or a terminal relay, driven from the test body. While a connection
// waits for the next step it pings its peer every few seconds, as servers do to keep an idle channel within
// the peer's receive limit. A connection ends once a newer one has arrived, so a step never goes to a
// connection the peer has given up.
//
// Thread contract: every method may be called from any thread; a step runs on its connection's thread and
// must bound its own waits (every WsFixtureSession call does). An exception that leaves a step fails the
// test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ws_fixture.hpp"

namespace vok::test {

class ScriptedServer {
  public:
    using Step = std::function<void(WsFixtureSession&)>;

    explicit ScriptedServer(std::chrono::milliseconds ping_every = std::chrono::seconds(5));
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Runs `step` on the newest connection and returns once it has ended; false when no connection took it
    // up within `within`.
    bool run(Step step, std::chrono::milliseconds within);

    // Whether `n` connections have been upgraded, within `within`.
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds within);

    std::uint16_t port() const { return fixture_.port(); }

    struct Task;  // a step handed to a connection; defined in the source

  private:
    void serve(WsFixtureSession& session);

    const std::chrono::milliseconds ping_every_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t newest_ = 0;
    std::shared_ptr<Task> pending_;
    WsFixture fixture_;  // last: its connection threads use everything above
};

}  // namespace vok::test
