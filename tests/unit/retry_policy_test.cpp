// The main loop's retry policy on a clock that only counts and a random source that reports what it is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "retry_policy.hpp"

namespace vok {
namespace {

// Counts the seconds slept instead of sleeping; can clear the loop flag after a given number of seconds.
class CountingClock final : public LoopClock {
  public:
    // Holds a reference to the loop flag rather than a copy, so clearing it here is seen by the
    // policy under test; the flag must outlive the clock.
    explicit CountingClock(std::atomic<bool>& active) : active_(active) {}
    // Records each requested duration and adds it to the running total. Once stop_after is
    // non-negative and the total reaches it, the flag is cleared: a stop_after of 0 clears it on
    // the first sleep, and -1 never clears it.
    void sleep(std::chrono::seconds duration) override {
        sleeps.push_back(static_cast<int>(duration.count()));
        elapsed += static_cast<int>(duration.count());
        if (stop_after >= 0 && elapsed >= stop_after) {
            active_ = false;
        }
    }
    // Every requested duration in order, so a test can tell a wait of one-second steps (13 entries
    // of 1) from one long sleep ({27}).
    std::vector<int> sleeps;
    int elapsed = 0;
    int stop_after = -1;

  private:
    std::atomic<bool>& active_;
};

// Gives the lowest or the highest value of each range it is asked for, and remembers the ranges.
class RangeRandom final : public RandomSource {
  public:
    // Records the range before answering, so a test checks both which range the policy asked for
    // and that the drawn value comes back unchanged.
    int uniform(int min, int max) override {
        ranges.emplace_back(min, max);
        return highest ? max : min;
    }
    bool highest = false;
    std::vector<std::pair<int, int>> ranges;
};

// Members are built in declaration order: the flag first, then the clock and the policy that keep
// references to it. Reordering them would hand out a reference to an atomic not yet constructed.
struct PolicyFixture {
    std::atomic<bool> active{true};
    CountingClock clock{active};
    RangeRandom random;
    RetryPolicy policy{clock, random, active};
};

using Next = RetryPolicy::Next;

TEST(RetryPolicy, RegistrationFailuresInARow) {
    struct Case {
        const char* name;
        std::vector<std::string> errors;
        std::vector<Next> expected;
    };
    // A failure stops only when it equals the failure just before it. Empty failures never count
    // as equal. Token failures give WaitForToken and leave the remembered failure as it was, so A,
    // token, A still stops.
    const Case cases[] = {
        {"the same failure twice stops",
         {"'device_token'", "'device_token'"},
         {Next::RetryAfterDelay, Next::Stop}},
        {"A, B, A never stops",
         {"A", "B", "A"},
         {Next::RetryAfterDelay, Next::RetryAfterDelay, Next::RetryAfterDelay}},
        {"an empty failure never stops",
         {"", "", ""},
         {Next::RetryAfterDelay, Next::RetryAfterDelay, Next::RetryAfterDelay}},
        {"token problems wait",
         {"token not found", "token not found", "invalid token"},
         {Next::WaitForToken, Next::WaitForToken, Next::WaitForToken}},
        {"a token problem between equal failures still stops",
         {"A", "invalid token", "A"},
         {Next::RetryAfterDelay, Next::WaitForToken, Next::Stop}},
    };
    // A fresh fixture per case, so no remembered failure carries over between cases.
    for (const Case& c : cases) {
        PolicyFixture f;
        f.policy.start_registration();
        std::vector<Next> got;
        for (const auto& error : c.errors) {
            got.push_back(f.policy.after_registration_failure(error));
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }

    // A new registration phase (after the pause) forgets the previous failure.
    PolicyFixture f;
    // start_registration clears the remembered failure, so the third "A" below retries instead of
    // stopping.
    f.policy.start_registration();
    EXPECT_EQ(f.policy.after_registration_failure("A"), Next::RetryAfterDelay);
    EXPECT_EQ(f.policy.after_registration_failure("A"), Next::Stop);
    f.policy.start_registration();
    EXPECT_EQ(f.policy.after_registration_failure("A"), Next::RetryAfterDelay);
}

// Each draw must ask the random source once, with exactly the listed range, and return its answer
// as is. Running with both the lowest and the highest answer pins both bounds. A 401 and an
// unknown code share 50 to 70.
TEST(RetryPolicy, DelaysComeFromTheirRanges) {
    struct Case {
        const char* name;
        int (*draw)(RetryPolicy&);
        std::pair<int, int> range;
    };
    const Case cases[] = {
        {"registration", [](RetryPolicy& p) { return p.registration_delay(); }, {3, 30}},
        {"refused with 403", [](RetryPolicy& p) { return p.connection_delay(403); }, {5, 15}},
        {"refused with 401", [](RetryPolicy& p) { return p.connection_delay(401); }, {50, 70}},
        {"other failure", [](RetryPolicy& p) { return p.connection_delay(9999); }, {50, 70}},
        {"resume after a stop", [](RetryPolicy& p) { return p.resume_delay(); }, {600, 1200}},
    };
    for (const Case& c : cases) {
        for (const bool highest : {false, true}) {
            PolicyFixture f;
            f.random.highest = highest;
            EXPECT_EQ(c.draw(f.policy), highest ? c.range.second : c.range.first) << c.name;
            // Exactly one recorded range: the policy draws no second time.
            EXPECT_EQ(f.random.ranges, (std::vector<std::pair<int, int>>{c.range})) << c.name;
        }
    }
}

// stop_after 0 clears the flag on the first sleep, yet the whole 27 seconds is still a single
// sleep.
TEST(RetryPolicy, RegistrationDelayIsOneSleepThatAStopDoesNotShorten) {
    PolicyFixture f;
    f.clock.stop_after = 0;  // the flag is cleared at once
    f.policy.sleep_whole(27);
    EXPECT_EQ(f.clock.sleeps, std::vector<int>{27});
}

// The wait sleeps in one-second steps and reads the token every 10 seconds, calling the second
// callback once per read. It ends when a read differs from last_tried, with absent and present
// counting as different, or when the flag is cleared. For "old", "new", the reads come at 10 s
// ("old") and 20 s ("new"): 20 sleeps and two tries.
TEST(RetryPolicy, TokenWaitReadsEveryTenSecondsUntilTheTokenChanges) {
    struct Case {
        const char* name;
        std::optional<std::string> last_tried;
        std::vector<std::optional<std::string>> reads;  // what the file gives at each read
        int stop_after;                                 // seconds until the loop is stopped, -1 never
        int expected_seconds;
        std::optional<std::string> expected_token;
    };
    const Case cases[] = {
        {"a new token at the second read", "old", {"old", "new"}, -1, 20, "new"},
        {"a token file that appears", std::nullopt, {std::nullopt, std::nullopt, "tok"}, -1, 30, "tok"},
        {"a token file that goes away", "old", {std::nullopt}, -1, 10, std::nullopt},
        {"a stop ends the wait within a second", "old", {"old", "old", "old"}, 13, 13, "old"},
    };
    for (const Case& c : cases) {
        PolicyFixture f;
        f.clock.stop_after = c.stop_after;
        size_t read = 0;
        int tries = 0;
        // Once the listed reads run out, the reader returns last_tried, so extra reads never end
        // the wait by themselves.
        const auto token = f.policy.wait_for_new_token(
            c.last_tried, [&] { return read < c.reads.size() ? c.reads[read++] : c.last_tried; },
            [&] { ++tries; });
        EXPECT_EQ(f.clock.elapsed, c.expected_seconds) << c.name;
        EXPECT_EQ(f.clock.sleeps, std::vector<int>(static_cast<size_t>(c.expected_seconds), 1)) << c.name;
        EXPECT_EQ(token, c.expected_token) << c.name;
        // In the stop case the flag is cleared after 13 s, which leaves time for one read (13 / 10
        // = 1).
        EXPECT_EQ(tries, c.expected_seconds / 10) << c.name << ": one \"Try token?\" per read";
    }
}

// The countdown sleeps one second per step and, after each step, ends on a cleared flag or when
// the callback says yes. With interrupt_at 42 the callback first says yes once 42 seconds have
// been slept, giving 42 sleeps and Interrupted. Zero seconds sleeps nothing and ends as Elapsed.
TEST(RetryPolicy, CountdownsRunInOneSecondSteps) {
    struct Case {
        const char* name;
        int seconds;
        int stop_after;    // -1: never
        int interrupt_at;  // the step after which `interrupted` says yes; -1: never
        int expected_seconds;
        RetryPolicy::PauseEnd expected_end;
    };
    using End = RetryPolicy::PauseEnd;
    const Case cases[] = {
        {"runs out", 65, -1, -1, 65, End::Elapsed},
        {"a stop ends it within a second", 1200, 7, -1, 7, End::Stopped},
        {"a changed token file ends it at once", 1200, -1, 42, 42, End::Interrupted},
        {"nothing to wait", 0, -1, -1, 0, End::Elapsed},
    };
    for (const Case& c : cases) {
        PolicyFixture f;
        f.clock.stop_after = c.stop_after;
        // The callback compares the clock's running total, so it sees the time after the step just
        // slept. The default of -1 never matches.
        const End end = f.policy.count_down(c.seconds, [&] { return f.clock.elapsed == c.interrupt_at; });
        EXPECT_EQ(end, c.expected_end) << c.name;
        EXPECT_EQ(f.clock.sleeps, std::vector<int>(static_cast<size_t>(c.expected_seconds), 1)) << c.name;
    }
}

}  // namespace
}  // namespace vok
