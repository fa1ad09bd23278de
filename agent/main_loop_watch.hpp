// How the daemon tells a working main loop from a stuck one, and feeds the service manager's watchdog only
// while it works.
//
// Before each step the main-loop thread says how long the step may take: the step's own time limit plus a
// margin (a request to the registration server, a 1-second sleep, the handling of one control request). The
// loop is healthy until that deadline has passed. Waiting for the next frame of an open control channel has
// no deadline here: the channel's own per-frame limit ends that wait, and pings keep it going legitimately
// for as long as the server likes. A thread stuck past its step's limit stops the feeding, and the manager
// restarts the agent one watchdog interval later.
//
// Thread contract: the main-loop thread calls allow/allow_channel_wait; any thread calls healthy. The
// feeder is used by one thread (the daemon's main thread).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/sd_notify.hpp"

namespace vok {

class MainLoopWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // The step that begins now ends within `limit` (its own limit and a margin).
    void allow(Clock::duration limit, Clock::time_point now = Clock::now()) {
        deadline_.store((now + limit).time_since_epoch().count(), std::memory_order_release);
    }
    // The thread waits for the next frame of the control channel, which bounds the wait itself.
    void allow_channel_wait() { deadline_.store(Clock::duration::max().count(), std::memory_order_release); }
    bool healthy(Clock::time_point now = Clock::now()) const {
        return now.time_since_epoch().count() <= deadline_.load(std::memory_order_acquire);
    }

  private:
    // Not healthy before the main loop has begun: the manager hears of the agent's readiness first.
    std::atomic<Clock::rep> deadline_{Clock::duration::min().count()};
};

class WatchdogFeeder {
  public:
    using Clock = MainLoopWatch::Clock;

    WatchdogFeeder(const platform::SdNotifier& notifier, const MainLoopWatch& watch)
        : notifier_(notifier), watch_(watch) {}

    // How long the feeding thread may sleep before it calls feed() again: until half an interval has passed
    // since the last ping (as the manager asks); a second while the main loop is stuck, so a ping follows
    // soon once it moves on; Clock::duration::max() when the manager does not watch us, so the thread
    // sleeps until something else wakes it.
    Clock::duration until_next_feed(Clock::time_point now = Clock::now()) const;
    // Sends "WATCHDOG=1" when the manager watches us, the main loop is healthy and half an interval has
    // passed since the last attempt; true when it sent one.
    bool feed(Clock::time_point now = Clock::now());

  private:
    const platform::SdNotifier& notifier_;
    const MainLoopWatch& watch_;
    std::optional<Clock::time_point> last_fed_;
};

}  // namespace vok
