// The terminal bridge end to end: bash on a pty, a session, and a loopback relay in one process.
//
// Sustained output: `yes` with long lines floods the terminal; the bytes that reach the relay per second,
// as a fraction of the polling ceiling (20480 bytes per 10 ms tick = 2,048,000 B/s).
// Keystroke to echo: one character typed at the bash prompt through the relay, until the frame that
// echoes it comes back.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "vokglobals.hpp"
#include "vokshell.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCeiling = 20480.0 / 0.010;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string output_of(const std::string& frame) {
    return vok::platform::parse_json(frame)["output"].get<std::string>();
}

void send_keys(vok::test::WsFixtureSession& s, const std::string& keys) {
    s.send_text(vok::platform::to_json_text(vok::platform::Json{{"type", "pty"}, {"output", keys}}));
}

// Reads frames until their output holds `needle`.
bool wait_output(vok::test::WsFixtureSession& s, const std::string& needle) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
        const auto frame = s.recv(20s);
        if (!frame) {
            return false;
        }
        seen += output_of(*frame);
        if (seen.size() > 4 * needle.size() + 65536) {
            seen.erase(0, seen.size() - needle.size());
        }
    }
    return true;
}

void bench(vok::test::WsFixtureSession& s) {
    send_keys(s, "PS1=; echo READY$((1+1))\r");
    if (!wait_output(s, "READY2")) {
        std::puts("no shell");
        return;
    }

    // Keystroke to echo at the prompt, all on one line (a relay-side wait that times out ends the fixture's
    // connection, so nothing here waits for silence).
    std::vector<double> latencies_ms;
    for (int i = 0; i < 300; ++i) {
        const std::string key(1, static_cast<char>('a' + i % 26));
        const auto begin = Clock::now();
        send_keys(s, key);
        if (!wait_output(s, key)) {
            std::printf("no echo of %s at %d\n", key.c_str(), i);
            return;
        }
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));  // not in step with the ticks
    }

    // Sustained output: three windows of 3 s each after 1 s of warm-up.
    // 24 MB: more than the windows take at the ceiling, and it ends by itself.
    send_keys(s, "\x15");  // clears the typed line
    send_keys(s, "yes \"$(printf '%0200d' 0)\" | head -c 24000000; echo FLOOD$((1+1))\r");
    const auto warm = Clock::now() + 1s;
    while (Clock::now() < warm) {
        s.recv(1s);
    }
    std::vector<double> fractions;
    for (int w = 0; w < 3; ++w) {
        std::size_t bytes = 0;
        const auto begin = Clock::now();
        const auto end = begin + 3s;
        while (Clock::now() < end) {
            if (const auto frame = s.recv(1s)) {
                bytes += output_of(*frame).size();
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        fractions.push_back(static_cast<double>(bytes) / seconds / kCeiling);
        std::printf("output window %d: %.0f B/s = %.1f%% of %.0f B/s\n", w + 1,
                    static_cast<double>(bytes) / seconds, 100 * fractions.back(), kCeiling);
    }
    wait_output(s, "FLOOD2");
    std::printf("sustained output: median %.1f%% of the ceiling\n", 100 * median(fractions));
    std::printf("keystroke to echo: median %.2f ms, p90 %.2f ms, over %zu keystrokes\n", median(latencies_ms),
                percentile(latencies_ms, 0.9), latencies_ms.size());
    std::printf("FIGURE terminal_output_fraction %.3f\nFIGURE terminal_output_bps %.0f\n", median(fractions),
                median(fractions) * kCeiling);
    std::printf("FIGURE terminal_echo_median_ms %.3f\n", median(latencies_ms));
}

}  // namespace

int main() {
    vok::initialize();
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    vok::test::WsFixture relay([&](vok::test::WsFixtureSession& s) {
        bench(s);
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        done_cv.notify_all();
        s.close();
    });
    vok::VokShellDaemon session(relay.url(""), "bench");
    std::thread runner([&] { session.run(); });
    {
        std::unique_lock lock(mutex);
        done_cv.wait_for(lock, 120s, [&] { return done; });
    }
    session.stop.set();
    runner.join();
    return done ? 0 : 1;
}
