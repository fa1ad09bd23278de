#include "main_loop_watch.hpp"

#include <algorithm>

namespace vok {

WatchdogFeeder::Clock::duration WatchdogFeeder::until_next_feed(Clock::time_point now) const {
    const auto interval = notifier_.watchdog_interval();
    if (!interval) {
        return Clock::duration::max();
    }
    const Clock::duration half = *interval / 2;
    if (!watch_.healthy(now)) {
        return std::min<Clock::duration>(half, std::chrono::seconds(1));
    }
    if (!last_fed_) {
        return Clock::duration::zero();
    }
    return std::max<Clock::duration>(*last_fed_ + half - now, Clock::duration::zero());
}

bool WatchdogFeeder::feed(Clock::time_point now) {
    const auto interval = notifier_.watchdog_interval();
    if (!interval || !watch_.healthy(now) || (last_fed_ && now - *last_fed_ < *interval / 2)) {
        return false;
    }
    // A ping that could not be sent is tried again half an interval later, not at once over and over.
    last_fed_ = now;
    return notifier_.watchdog();
}

}  // namespace vok
