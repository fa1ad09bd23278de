#include "main_loop_watch.hpp"

#include <algorithm>

namespace vok {

WatchdogFeeder::Clock::duration WatchdogFeeder::tick(Clock::duration longest) const {
    const auto interval = notifier_.watchdog_interval();
    if (!interval) {
        return longest;
    }
    return std::min<Clock::duration>(longest, *interval / 2);
}

void WatchdogFeeder::feed(Clock::time_point now) {
    const auto interval = notifier_.watchdog_interval();
    if (!interval || !watch_.healthy(now)) {
        return;
    }
    if (last_fed_ && now - *last_fed_ < *interval / 2) {
        return;
    }
    if (notifier_.watchdog()) {
        last_fed_ = now;
    }
}

}  // namespace vok
