// When the main loop tries again: the registration retry delay, the connection retry delays, the stop after
// the same registration failure twice, the wait for a new organisation token, and the long pause after which
// a stopped registration starts again. The waits run on an injected clock and the delays come from an
// injected random source, so the whole policy can be checked without waiting; the daemon gives it the real
// ones.
//
// Thread contract: one thread (the daemon's main-loop thread) uses a policy; `active` may be cleared by any
// thread, and every wait made of 1-second steps ends within one step after it is.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace vok {

class LoopClock {
  public:
    virtual ~LoopClock() = default;
    virtual void sleep(std::chrono::seconds duration) = 0;
};

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    // A whole number drawn uniformly from min to max, both included.
    virtual int uniform(int min, int max) = 0;
};

class SystemClock final : public LoopClock {
  public:
    void sleep(std::chrono::seconds duration) override;
};

class SystemRandom final : public RandomSource {
  public:
    SystemRandom();
    int uniform(int min, int max) override;

  private:
    std::mt19937 engine_;
};

class RetryPolicy {
  public:
    // What follows a registration attempt that brought no device token.
    enum class Next {
        WaitForToken,     // the organisation token is missing or unreadable: wait until it changes
        RetryAfterDelay,  // sleep registration_delay(), then register again
        Stop,             // the same failure twice in a row: stop registering for now
    };
    // How a pause ended.
    enum class PauseEnd { Elapsed, Interrupted, Stopped };

    static constexpr int kRegistrationDelayMin = 3;
    static constexpr int kRegistrationDelayMax = 30;
    static constexpr int kRefusedDelayMin = 5;  // after the server refused the channel with 403
    static constexpr int kRefusedDelayMax = 15;
    static constexpr int kFailedDelayMin = 50;  // after any other failure of the channel
    static constexpr int kFailedDelayMax = 70;
    static constexpr int kResumeDelayMin = 10 * 60;  // after a stopped registration
    static constexpr int kResumeDelayMax = 20 * 60;
    static constexpr int kTokenReadEvery = 10;  // seconds between two reads of the token file in a token wait

    RetryPolicy(LoopClock& clock, RandomSource& random, const std::atomic<bool>& active)
        : clock_(clock), random_(random), active_(active) {}

    // A registration phase begins: no failure so far.
    void start_registration() { last_failure_.clear(); }
    // Decides by the attempt's register_error. Token problems neither stop registration nor count as the
    // previous failure, so a token problem between two equal failures still stops it.
    Next after_registration_failure(const std::string& register_error);

    int registration_delay() { return random_.uniform(kRegistrationDelayMin, kRegistrationDelayMax); }
    // The delay before the next connection attempt after a failed one, by its error code.
    int connection_delay(int connection_error_code);
    int resume_delay() { return random_.uniform(kResumeDelayMin, kResumeDelayMax); }

    // The registration retry delay: one single sleep, which a stop does not shorten.
    void sleep_whole(int seconds) { clock_.sleep(std::chrono::seconds(seconds)); }

    // Waits in 1-second steps until `read_token`, called every kTokenReadEvery seconds (after `on_read`),
    // gives something other than `last_tried`, or until the loop is stopped. Gives the token last read
    // (`last_tried` when none was read).
    std::optional<std::string> wait_for_new_token(
        std::optional<std::string> last_tried, const std::function<std::optional<std::string>()>& read_token,
        const std::function<void()>& on_read);

    // Waits `seconds` in 1-second steps; ends early when the loop is stopped, or when `interrupted` (asked
    // after each step) says so.
    PauseEnd count_down(int seconds, const std::function<bool()>& interrupted = {});

  private:
    LoopClock& clock_;
    RandomSource& random_;
    const std::atomic<bool>& active_;
    std::string last_failure_;
};

bool is_token_problem(const std::string& register_error);

}  // namespace vok
