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

bool WatchdogFeeder::feed(Clock::time_point now) {
    const auto interval = notifier_.watchdog_interval();
    if (!interval || !watch_.healthy(now) || (last_fed_ && now - *last_fed_ < *interval / 2)) {
        return false;
    }
    if (!notifier_.watchdog()) {
        return false;
    }
    last_fed_ = now;
    return true;
}

}  // namespace vok
