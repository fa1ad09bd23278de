// The service manager's notifications, received on a datagram socket the test owns, and the watchdog feeding
// that stops while the main loop is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "main_loop_watch.hpp"
#include "notify_socket.hpp"
#include "platform/sd_notify.hpp"
#include "temp_dir.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using platform::SdNotifier;

// Sets the three variables (nullptr: unset) for the test and unsets them afterwards.
struct ManagerEnvironment {
    ManagerEnvironment(const char* socket, const char* usec, const char* pid) {
        set("NOTIFY_SOCKET", socket);
        set("WATCHDOG_USEC", usec);
        set("WATCHDOG_PID", pid);
    }
    ~ManagerEnvironment() {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    static void set(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST(SdNotifier, ReadsTheEnvironmentAndTakesItAwayFromChildren) {
    const std::string own_pid = std::to_string(getpid());
    struct Case {
        const char* name;
        const char* socket;
        const char* usec;
        const char* pid;
        bool enabled;
        std::optional<std::chrono::microseconds> interval;
    };
    const Case cases[] = {
        {"no manager", nullptr, "2000000", nullptr, false, std::nullopt},
        {"notify only", "/run/x", nullptr, nullptr, true, std::nullopt},
        {"watchdog", "/run/x", "2000000", nullptr, true, 2s},
        {"watchdog for us", "/run/x", "2000000", own_pid.c_str(), true, 2s},
        {"watchdog for another process", "/run/x", "2000000", "1", true, std::nullopt},
        {"an interval that is no number", "/run/x", "soon", nullptr, true, std::nullopt},
        {"a zero interval", "/run/x", "0", nullptr, true, std::nullopt},
    };
    for (const Case& c : cases) {
        ManagerEnvironment env(c.socket, c.usec, c.pid);
        const SdNotifier notifier = SdNotifier::from_environment();
        EXPECT_EQ(notifier.enabled(), c.enabled) << c.name;
        EXPECT_EQ(notifier.watchdog_interval(), c.interval) << c.name;
        EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr) << c.name;
        EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr) << c.name;
        EXPECT_EQ(getenv("WATCHDOG_PID"), nullptr) << c.name;
    }
}

TEST(SdNotifier, SendsEachMessageAsOneDatagram) {
    test::TempDir dir;
    test::NotifySocket manager(dir.path() + "/notify");
    const SdNotifier notifier(manager.path(), std::nullopt);
    EXPECT_TRUE(notifier.ready());
    EXPECT_TRUE(notifier.status("registration stopped: first\nsecond"));
    EXPECT_TRUE(notifier.watchdog());
    EXPECT_TRUE(notifier.stopping());
    ASSERT_TRUE(manager.wait_for("STOPPING=1", 10s));
    EXPECT_EQ(manager.texts(),
              (std::vector<std::string>{"READY=1", "STATUS=registration stopped: first second", "WATCHDOG=1",
                                        "STOPPING=1"}));

    // Without a manager, or with a socket that is gone, nothing is sent and nothing fails loudly.
    EXPECT_FALSE(SdNotifier().ready());
    EXPECT_FALSE(SdNotifier(dir.path() + "/gone", std::nullopt).ready());
    EXPECT_FALSE(SdNotifier("relative/path", std::nullopt).ready());
}

TEST(WatchdogFeeder, FeedsEveryHalfIntervalOnlyWhileTheMainLoopIsHealthy) {
    test::TempDir dir;
    test::NotifySocket manager(dir.path() + "/notify");
    const SdNotifier notifier(manager.path(), 400ms);
    MainLoopWatch watch;
    WatchdogFeeder feeder(notifier, watch);
    // Time is given, not waited for: a feed attempt every 50 ms for 10 s. The main loop waits for frames of
    // the control channel, says at 2 s that its next step takes at most 1 s, then is held in it until 6 s,
    // when it begins a step of 1 s again.
    const auto start = MainLoopWatch::Clock::now();
    EXPECT_FALSE(feeder.feed(start)) << "no ping before the main loop has begun";
    watch.allow_channel_wait();
    std::vector<int> fed_at;  // milliseconds
    for (int ms = 0; ms <= 10000; ms += 50) {
        const auto now = start + std::chrono::milliseconds(ms);
        if (ms == 2000 || ms == 6000) {
            watch.allow(1s, now);
        }
        if (feeder.feed(now)) {
            fed_at.push_back(ms);
        }
    }
    ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 10s, fed_at.size()));
    for (size_t i = 1; i < fed_at.size(); ++i) {
        EXPECT_GE(fed_at[i] - fed_at[i - 1], 200) << "at " << fed_at[i];
    }
    // Fed from the start until the step's limit (3 s), not while held, and again once the loop moves on.
    EXPECT_EQ(fed_at.front(), 0);
    // The feeding thread sleeps until the next ping is due; while the loop is stuck it looks every 200 ms
    // (half the interval, below a second).
    const auto last = start + std::chrono::milliseconds(fed_at.back());
    watch.allow_channel_wait();
    EXPECT_EQ(feeder.until_next_feed(last + 50ms), 150ms);
    EXPECT_EQ(feeder.until_next_feed(last + 300ms), 0ms);
    watch.allow(1s, last);
    EXPECT_EQ(feeder.until_next_feed(last + 2s), 200ms);
    EXPECT_TRUE(std::none_of(fed_at.begin(), fed_at.end(), [](int ms) { return ms > 3000 && ms < 6000; }));
    EXPECT_TRUE(std::any_of(fed_at.begin(), fed_at.end(), [](int ms) { return ms >= 2800 && ms <= 3000; }));
    EXPECT_TRUE(std::any_of(fed_at.begin(), fed_at.end(), [](int ms) { return ms == 6000; }));
    EXPECT_EQ(manager.count("WATCHDOG=1"), fed_at.size());

    // A manager that watches nothing gets no pings.
    const SdNotifier unwatched(manager.path(), std::nullopt);
    WatchdogFeeder idle(unwatched, watch);
    EXPECT_FALSE(idle.feed());
    EXPECT_EQ(idle.until_next_feed(), MainLoopWatch::Clock::duration::max());
}

}  // namespace
}  // namespace vok
