// Memory and start-up of the real agent binary, run as a child process in a private mount namespace
// (root) with a device token in place:
// - start-up to connected: from the fork that execs the agent to the loopback server (plain WebSocket)
//   entering the upgraded connection; median of several starts;
// - idle over TLS: VmRSS and RssAnon from /proc/<pid>/status, Pss and private pages from smaps_rollup, once
//   the agent sits connected; then its wake-ups (context switches of all its threads) and CPU ticks over
//   VOK_BENCH_IDLE_SECONDS (60 by default, 0 leaves it out) while the server pings it every 10 s;
// - peaks: /proc/<pid>/status sampled every millisecond (and VmHWM read afterwards) while the agent makes a
//   device report (its public-IP lookup refused on loopback), forwards requests to a loopback service, and
//   runs a terminal session (whose forked session process is sampled too).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "http_fixture.hpp"
#include "platform/json.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"
#include "token_maker.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vok;
using bench::Clock;

constexpr int kStarts = 11;

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

void figure(const char* name, double value) {
    std::printf("FIGURE %s %.3f\n", name, value);
}

// Requests from the main thread, sent by the server's session thread (the session belongs to it).
class ControlServer {
  public:
    explicit ControlServer(test::WsTransport transport)
        : fixture_([this](test::WsFixtureSession& s) { serve(s); }, transport) {}
    ~ControlServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    std::string url() const { return fixture_.url("/"); }
    bool wait_connected(std::chrono::milliseconds within) {
        return fixture_.wait_for_request(1, within).has_value();
    }

    // The agent's answer, or nullopt when none came within `within`.
    std::optional<std::string> ask(const std::string& request, std::chrono::milliseconds within = 40s) {
        Job job{request, {}};
        auto answer = job.answer.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_all();
        if (answer.wait_for(within + 5s) != std::future_status::ready) {
            return std::nullopt;
        }
        return answer.get();
    }

  private:
    struct Job {
        std::string request;
        std::promise<std::optional<std::string>> answer;
    };

    void serve(test::WsFixtureSession& s) {
        if (served_.exchange(true)) {
            return;  // one connection serves the whole run
        }
        while (true) {
            std::unique_lock lock(mutex_);
            // Like a real server, a ping every 10 s keeps an idle channel open (the agent gives up on one
            // silent for 30 s).
            if (!changed_.wait_for(lock, 10s, [&] { return !jobs_.empty() || stopping_; })) {
                lock.unlock();
                if (!s.send_ping()) {
                    return;
                }
                continue;
            }
            if (stopping_) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            std::optional<std::string> answer;
            if (s.send_text(job.request)) {
                answer = s.recv(40s);
            }
            job.answer.set_value(std::move(answer));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::atomic<bool> served_{false};
    bool stopping_ = false;
    test::WsFixture fixture_;  // last: its threads stop before the members they use go
};

long value(const std::map<std::string, long>& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Pages no other process maps: what the agent costs the machine beyond the shared libraries' page cache.
long private_kib(const std::map<std::string, long>& rollup) {
    return value(rollup, "Private_Clean") + value(rollup, "Private_Dirty");
}

// Wake-ups and CPU time of the connected agent left alone for `seconds`, while the server pings it.
void measure_idle_wakeups(pid_t pid) {
    const char* wanted = std::getenv("VOK_BENCH_IDLE_SECONDS");
    const int seconds = wanted != nullptr ? std::atoi(wanted) : 60;
    if (seconds <= 0) {
        return;
    }
    const long switches = bench::context_switches(pid);
    const long ticks = bench::cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long woken = bench::context_switches(pid) - switches;
    const long used = bench::cpu_ticks(pid) - ticks;
    std::printf(
        "idle over TLS for %d s (a server ping every 10 s): %ld context switches (%.3f/s), %ld CPU ticks\n",
        seconds, woken, static_cast<double>(woken) / seconds, used);
    figure("idle_wakeups_per_s", static_cast<double>(woken) / seconds);
    figure("idle_cpu_ticks", static_cast<double>(used));
}

// The largest VmRSS and RssAnon of a process (and of its children) while it is sampled.
class PeakSampler {
  public:
    explicit PeakSampler(pid_t pid) : pid_(pid) {
        sample();  // an operation may be over before the thread's first sample
        thread_ = std::thread([this] { run(); });
    }
    ~PeakSampler() { finish(); }

    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
            sample();
        }
    }

    long rss = 0, anon = 0, pss = 0, priv = 0, child_rss = 0, child_anon = 0;

  private:
    void run() {
        while (!stop_) {
            sample();
            std::this_thread::sleep_for(1ms);
        }
    }

    void sample() {
        const auto own = bench::proc_status_kib(pid_);
        rss = std::max(rss, value(own, "VmRSS"));
        anon = std::max(anon, value(own, "RssAnon"));
        const auto rollup = bench::smaps_rollup_kib(pid_);
        pss = std::max(pss, value(rollup, "Pss"));
        priv = std::max(priv, private_kib(rollup));
        for (pid_t child : bench::child_pids(pid_)) {
            const auto status = bench::proc_status_kib(child);
            child_rss = std::max(child_rss, value(status, "VmRSS"));
            child_anon = std::max(child_anon, value(status, "RssAnon"));
        }
    }

    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void measure_startup(const bench::PrivateAgentDir& dir, const std::string& log) {
    std::vector<double> ms;
    for (int i = 0; i < kStarts; ++i) {
        std::promise<Clock::time_point> upgraded;
        std::atomic<bool> first{true};
        test::WsFixture server([&](test::WsFixtureSession& s) {
            if (first.exchange(false)) {
                upgraded.set_value(Clock::now());
            }
            while (s.recv(60s)) {
            }
        });
        dir.write("device_token",
                  test::make_token(platform::Json{{"sub", {{"websocket_server", server.url("/")}}}}));
        auto when = upgraded.get_future();
        bench::AgentChild agent(log);
        if (when.wait_for(30s) != std::future_status::ready) {
            std::puts("start-up: the agent did not connect");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(when.get() - agent.started()).count());
        if (i == kStarts - 1) {
            std::this_thread::sleep_for(2s);  // settled, as for the figures over TLS below
            const auto idle = bench::proc_status_kib(agent.pid());
            std::printf("idle, connected without TLS: VmRSS %.2f MiB, RssAnon %.2f MiB, RssFile %.2f MiB\n",
                        mib(idle.at("VmRSS")), mib(idle.at("RssAnon")), mib(idle.at("RssFile")));
            figure("plain_idle_vmrss_mib", mib(idle.at("VmRSS")));
        }
    }
    std::printf("start-up to connected (plain, loopback), %d starts: median %.2f ms, min %.2f, max %.2f\n",
                kStarts, bench::median(ms), bench::percentile(ms, 0), bench::percentile(ms, 1));
    figure("startup_ms", bench::median(ms));
}

// The relay side of one terminal session: a prompt, 4 MB of output, and the session's end.
void relay_session(test::WsFixtureSession& s, std::promise<bool>& done) {
    const auto send_keys = [&](const std::string& keys) {
        s.send_text(platform::to_json_text(platform::Json{{"type", "pty"}, {"output", keys}}));
    };
    const auto wait_output = [&](const std::string& needle) {
        std::string seen;
        while (seen.find(needle) == std::string::npos) {
            const auto frame = s.recv(20s);
            if (!frame) {
                return false;
            }
            seen += platform::parse_json(*frame)["output"].get<std::string>();
            if (seen.size() > 65536) {
                seen.erase(0, seen.size() - needle.size());
            }
        }
        return true;
    };
    send_keys("PS1=; echo READY$((1+1))\r");
    bool ok = wait_output("READY2");
    if (ok) {
        send_keys("yes \"$(printf '%0200d' 0)\" | head -c 4000000; echo FLOOD$((1+1))\r");
        ok = wait_output("FLOOD2");
    }
    done.set_value(ok);
    while (s.recv(30s)) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::PrivateAgentDir::can_run()) {
        std::puts("needs root, unshare and /usr/local/etc");
        return 77;
    }
    // The device report's public-IP lookup stays on this machine (and fails there at once).
    const auto agent_dir = bench::PrivateAgentDir::enter(argc, argv, {"api.ipify.org"});
    test::TempDir logs;
    const std::string log = logs.path() + "/agent.log";

    measure_startup(agent_dir, log);

    // The agent trusts the fixture's throw-away CA through OpenSSL's own variable.
    setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
    ControlServer control(test::WsTransport::kTls);
    agent_dir.write("device_token",
                    test::make_token(platform::Json{{"sub", {{"websocket_server", control.url()}}}}));
    bench::AgentChild agent(log);
    if (!control.wait_connected(30s)) {
        std::puts("the agent did not connect over TLS");
        return 1;
    }
    std::this_thread::sleep_for(2s);  // settled: nothing left from the start
    const auto idle = bench::proc_status_kib(agent.pid());
    std::printf(
        "idle, connected over TLS: VmRSS %.2f MiB, RssAnon %.2f MiB, RssFile %.2f MiB, VmHWM %.2f MiB\n",
        mib(idle.at("VmRSS")), mib(idle.at("RssAnon")), mib(idle.at("RssFile")), mib(idle.at("VmHWM")));
    for (const auto& [mapping, kib] : bench::resident_by_mapping(agent.pid())) {
        if (kib >= 100) {
            std::printf("  %6ld KiB  %s\n", kib, mapping.c_str());
        }
    }
    const auto idle_rollup = bench::smaps_rollup_kib(agent.pid());
    std::printf("  Pss %.2f MiB, private %.2f MiB\n", mib(value(idle_rollup, "Pss")),
                mib(private_kib(idle_rollup)));
    figure("idle_vmrss_mib", mib(idle.at("VmRSS")));
    figure("idle_rssanon_mib", mib(idle.at("RssAnon")));
    figure("idle_rssfile_mib", mib(idle.at("RssFile")));
    figure("idle_pss_mib", mib(value(idle_rollup, "Pss")));
    figure("idle_private_mib", mib(private_kib(idle_rollup)));
    measure_idle_wakeups(agent.pid());

    const auto report_peak = [&](const char* what, const char* key, PeakSampler& sampler) {
        sampler.finish();
        const auto after = bench::proc_status_kib(agent.pid());
        std::printf(
            "%-34s peak VmRSS %.2f MiB, peak RssAnon %.2f MiB, VmHWM so far %.2f MiB, peak Pss %.2f MiB, "
            "peak private %.2f MiB\n",
            what, mib(sampler.rss), mib(sampler.anon), mib(after.at("VmHWM")), mib(sampler.pss),
            mib(sampler.priv));
        figure((std::string(key) + "_peak_vmrss_mib").c_str(), mib(sampler.rss));
        figure((std::string(key) + "_peak_rssanon_mib").c_str(), mib(sampler.anon));
        figure((std::string(key) + "_peak_pss_mib").c_str(), mib(sampler.pss));
        figure((std::string(key) + "_peak_private_mib").c_str(), mib(sampler.priv));
    };

    {
        PeakSampler sampler(agent.pid());
        const auto answer = control.ask(R"({"type": "agent", "service": "devinfo"})");
        if (!answer || answer->find(R"("ok": true)") == std::string::npos) {
            std::printf("device report failed: %s\n", answer ? answer->c_str() : "no answer");
        }
        report_peak("device report (IP lookup refused)", "devinfo", sampler);
    }

    {
        test::HttpFixture service([](const test::RecordedRequest&) {
            return test::FixtureResponse{.body = R"({"status": "up", "n": 1})"};
        });
        const std::string proxy = platform::to_json_text(platform::Json{{"type", "proxy"},
                                                                        {"target", "port"},
                                                                        {"base_url", service.base_url()},
                                                                        {"url", "/health"},
                                                                        {"method", "GET"}});
        PeakSampler sampler(agent.pid());
        for (int i = 0; i < 100; ++i) {
            if (!control.ask(proxy)) {
                std::puts("forward failed");
                break;
            }
        }
        report_peak("100 forwards (small GET)", "forward", sampler);
    }

    {
        std::promise<bool> session_done;
        test::WsFixture relay([&](test::WsFixtureSession& s) { relay_session(s, session_done); });
        const std::string connect = platform::to_json_text(platform::Json{{"type", "agent"},
                                                                          {"service", "terminal"},
                                                                          {"action", "connect"},
                                                                          {"websocket_ip", relay.url("")},
                                                                          {"room_id", "bench"}});
        PeakSampler sampler(agent.pid());
        control.ask(connect);
        auto done = session_done.get_future();
        if (done.wait_for(60s) != std::future_status::ready || !done.get()) {
            std::puts("terminal session failed");
        }
        control.ask(R"({"type": "agent", "service": "terminal", "action": "disconnect"})");
        report_peak("terminal session (4 MB of output)", "terminal", sampler);
        std::printf("%-34s peak VmRSS %.2f MiB, peak RssAnon %.2f MiB\n", "  its session process",
                    mib(sampler.child_rss), mib(sampler.child_anon));
        figure("terminal_child_peak_vmrss_mib", mib(sampler.child_rss));
        figure("terminal_child_peak_rssanon_mib", mib(sampler.child_anon));
    }
    return 0;
}
