// Forwarding overhead: a small GET through the agent's control channel to a loopback service, against the
// same GET made directly with the bare HTTP client, in the same run. Prints medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "agent_env.hpp"
#include "http_fixture.hpp"
#include "platform/http_client.hpp"
#include "token_maker.hpp"
#include "vokagent.hpp"
#include "ws_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;

double median_us(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // For an even count this takes the upper middle: 2000 samples give index 1000.
    return samples[samples.size() / 2];
}

double percentile_us(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    // Unlike bench::percentile, this truncates instead of rounding: 0.99*1999 = 1979.01 gives
    // index 1979.
    return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main() {
    using namespace vok;
    test::HttpFixture service([](const test::RecordedRequest&) {
        return test::FixtureResponse{.body = R"({"status": "up", "n": 1})"};
    });
    const std::string base = service.base_url();

    std::vector<double> direct;
    // All direct requests finish before the agent starts, so the two series run one after the
    // other, not interleaved.
    for (int i = 0; i < kRounds; ++i) {
        platform::HttpRequest request;
        request.url = base + "/health";
        const auto start = Clock::now();
        platform::http_request(request);
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    // Built once and sent unchanged each round; the agent forwards it to the fixture's /health.
    const std::string proxy = platform::to_json_text(platform::Json{
        {"type", "proxy"}, {"target", "port"}, {"base_url", base}, {"url", "/health"}, {"method", "GET"}});
    std::promise<std::vector<double>> through_agent;
    // Runs when the agent connects. A failed recv ends the loop early, so `forwarded` may hold
    // fewer than kRounds samples.
    test::WsFixture control([&](test::WsFixtureSession& s) {
        std::vector<double> samples;
        for (int i = 0; i < kRounds; ++i) {
            const auto start = Clock::now();
            s.send_text(proxy);
            if (!s.recv())
                break;
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        s.close();
        through_agent.set_value(samples);
    });
    test::AgentEnv env;
    // The agent writes its DEBUG lines as in production (run with 2>/dev/null or 2>file).
    env.daemon_logger.remove_handler(&env.log);
    // Declared before `agent`, so it is destroyed after the agent that logs through it.
    platform::StderrLogHandler stderr_handler;
    env.daemon_logger.add_handler(&stderr_handler);
    env.write("device_token",
              test::make_token(platform::Json{{"sub", {{"websocket_server", control.url("/")}}}}));
    VokAgent agent(&env.daemon_logger);
    agent.connect();
    // Blocks until the handler has finished its rounds and set its samples.
    const std::vector<double> forwarded = through_agent.get_future().get();

    const double d = median_us(direct);
    const double f = median_us(forwarded);
    std::printf("%-34s %10s %10s\n", "small GET to a loopback service", "median us", "p99 us");
    std::printf("%-34s %10.1f %10.1f\n", "bare HTTP client", d, percentile_us(direct, 0.99));
    std::printf("%-34s %10.1f %10.1f\n", "through the agent's control channel", f,
                percentile_us(forwarded, 0.99));
    // Above 1 means the agent adds time: 150 us through the agent against 50 us direct prints
    // 3.00.
    std::printf("ratio agent/bare (median): %.2f\n", f / d);
    std::printf("FIGURE forward_direct_median_us %.1f\n", d);
    std::printf("FIGURE forward_agent_median_us %.1f\n", f);
    std::printf("FIGURE forward_ratio %.3f\n", f / d);
    return 0;
}
