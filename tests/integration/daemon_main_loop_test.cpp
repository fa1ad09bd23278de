// The daemon's real main loop against loopback registration and control servers, on a clock that runs fast:
// the registration that stops on the same failure twice starts again by itself, and what the service
// manager hears meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent_env.hpp"
#include "e2e_agent.hpp"
#include "http_fixture.hpp"
#include "notify_socket.hpp"
#include "platform/url.hpp"
#include "token_maker.hpp"
#include "vokagent.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::FixtureResponse;
using test::RecordedRequest;

// Each second of the main loop lasts `step` here.
class FastClock final : public LoopClock {
  public:
    // Each call to sleep takes one step of real time, however many seconds it asks for. The
    // asked-for seconds are still added to the counter.
    explicit FastClock(std::chrono::milliseconds step) : step_(step) {}
    // The counter adds up the simulated seconds from every sleep call. At 50 ms a step, a
    // 1200-second pause taken one second per call would outlast the 30 s waits below, so those
    // cases rely on the pause ending early.
    void sleep(std::chrono::seconds duration) override {
        seconds += static_cast<int>(duration.count());
        std::this_thread::sleep_for(step_);
    }
    // Atomic because the loop thread adds to it while the test thread reads it after the join.
    std::atomic<int> seconds{0};

  private:
    std::chrono::milliseconds step_;
};

// Always returns one end of the requested range, so each delay the daemon draws is known in
// advance.
class EdgeRandom final : public RandomSource {
  public:
    explicit EdgeRandom(bool highest) : highest_(highest) {}
    int uniform(int min, int max) override { return highest_ ? max : min; }

  private:
    bool highest_;
};

TEST(DaemonMainLoop, StoppedRegistrationStartsAgainAfterThePauseOrWhenTheTokenFileChanges) {
    enum class During { Nothing, TouchToken, Stop };
    struct Case {
        const char* name;
        bool highest;  // the delays drawn: lowest (3 s, 600 s) or highest (30 s, 1200 s)
        std::chrono::milliseconds step;
        During during_pause;
    };
    // The first case runs at 1 ms a step, so the whole lowest pause of 600 seconds finishes
    // quickly in real time.
    const Case cases[] = {
        {"the pause runs out", false, 1ms, During::Nothing},
        {"the token file is installed again", true, 50ms, During::TouchToken},
        {"a stop during the pause", true, 50ms, During::Stop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentEnv env;
        // Each control session is held open for 60 s, so the agent stays connected until stop
        // disconnects it.
        test::WsFixture control([](test::WsFixtureSession& s) { s.hold(60s); });
        const std::string issued = test::device_token_for(control.url("/ws"));
        // Two equal failures, then (after the pause) a device token.
        test::HttpFixture registration([&](const RecordedRequest&) { return FixtureResponse{.body = "{}"}; });
        // The organisation token carries the registration server under "sub" and "server", which
        // sends the daemon to this fixture.
        const std::string org =
            test::make_token(platform::Json{{"sub", {{"server", registration.base_url()}}}});
        const std::string token_file = env.write("org_token", org);
        test::TempDir manager_dir;
        test::NotifySocket manager(manager_dir.path() + "/notify");
        FastClock clock(c.step);
        EdgeRandom random(c.highest);

        VokAgentDaemon daemon(nullptr, platform::SdNotifier(manager.path(), std::nullopt), &clock, &random);
        VokAgentDaemon::Scope scope(daemon);
        // The flag is set before the thread starts so the loop does not return at once.
        daemon.active_main_loop = true;
        std::thread loop([&] { daemon.main_loop(); });
        // The flag is cleared before disconnecting so the loop does not reconnect. The join keeps
        // the loop thread from outliving the objects it uses.
        const auto stop = [&] {
            daemon.active_main_loop = false;
            daemon.agent->disconnect();
            loop.join();
        };

        const std::string pause = std::string("Registration starts again in ") +
                                  (c.highest ? "1200" : "600") + " seconds, or at once when " + token_file +
                                  " changes";
        if (!env.log.wait_for(pause, 30s)) {
            stop();
            FAIL() << "no pause";
        }
        // Exactly two attempts must have reached the server before the pause begins.
        EXPECT_EQ(registration.requests().size(), 2u);
        // The handler is swapped during the pause, so the next attempt gets a device token and the
        // agent connects to the control fixture.
        registration.set_handler([&](const RecordedRequest&) {
            return FixtureResponse{.body = platform::to_json_text(platform::Json{{"device_token", issued}})};
        });
        if (c.during_pause == During::TouchToken) {
            // Writing the same bytes again still counts as a change and is expected to end the
            // pause. The log must then report the change.
            env.write("org_token", org);  // the same token, written again
        }
        if (c.during_pause == During::Stop) {
            const auto start = std::chrono::steady_clock::now();
            stop();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a stop ends the pause within a step";
            EXPECT_EQ(registration.requests().size(), 2u);
            // After a stop no attempt follows, so the count stays at two and the next case begins.
            continue;
        }
        const std::string connected =
            "STATUS=connected to " +
            platform::parse_url(control.url("/ws"), platform::UrlKind::kWebSocket).host_port;
        const bool ok = manager.wait_for(connected, 30s);
        stop();
        // The assertion comes after stop so the loop thread is joined even when the status never
        // arrived.
        ASSERT_TRUE(ok) << testing::PrintToString(manager.texts());
        EXPECT_EQ(registration.requests().size(), 3u);
        EXPECT_EQ(env.log.contains("The organisation token file changed"),
                  c.during_pause == During::TouchToken);
        // With the lowest draw, the clock counts 3 s of retry delay plus 600 s of pause, which is
        // 603; taking away 3 leaves 600. A token change or a stop must cut the 1200-second pause
        // short.
        const int paused = clock.seconds - (c.highest ? 30 : 3);  // the registration retry delay before
        if (c.during_pause == During::Nothing) {
            EXPECT_EQ(paused, 600);
        } else {
            EXPECT_LT(paused, 1200);
        }

        const std::string delay = c.highest ? "30" : "3";
        const std::vector<std::string> expected = {"READY=1",
                                                   "STATUS=enrolling",
                                                   "STATUS=retrying in " + delay + " s",
                                                   "STATUS=enrolling",
                                                   "STATUS=registration stopped: 'device_token'",
                                                   "STATUS=enrolling",
                                                   connected};
        auto texts = manager.texts();
        // Anything sent after the connected status is ignored. A shorter list still fails the
        // comparison.
        texts.resize(std::min(texts.size(), expected.size()));
        EXPECT_EQ(texts, expected);
    }
}

}  // namespace
}  // namespace vok
