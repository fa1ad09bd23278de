// Control round trip: a cheap request that the dispatcher answers without system work, sent by a loopback
// server to the real agent binary (plain WebSocket), against two baselines on the same server, both Beast's
// synchronous WebSocket client answering each message with the agent's own answer:
// - the equal-work client, which per message also formats and writes the eight log lines the agent writes
//   for such a request (the same bytes, one write(2) each, to the same file), the work the agent must do;
// - the bare echo client, which does nothing else.
// The sides take turns in blocks, so a busy machine weighs on all alike. Prints medians, p99 and ratios.
//
// Runs the agent as a child process in a private mount namespace (root), with its log in a file (as under
// a service manager, every DEBUG line is one write(2)); VOK_BENCH_AGENT_LOG names another sink (/dev/null).
#include <fcntl.h>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/logging.hpp"
#include "temp_dir.hpp"
#include "token_maker.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace vok;
using bench::Clock;

constexpr int kWarmupRounds = 500;
constexpr int kBlocks = 7;
constexpr int kRoundsPerBlock = 2000;
const char* const kRequest = R"({"type": "agent", "service": "status"})";

enum Side { kAgent = 0, kEcho = 1, kLoggingEcho = 2, kSides = 3 };
const char* const kSideNames[kSides] = {"agent", "echo", "logging echo"};
const char* const kSideTargets[kSides] = {"/", "/echo", "/logging-echo"};

struct Samples {
    std::vector<double> us;
    std::vector<double> block_medians;
    double busy_seconds = 0;
};

// Hands the server's attention to one side at a time: agent, echo, logging echo, agent...
class Turns {
  public:
    void wait(Side side) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == side || abandoned_; });
    }
    // A side that failed lets the others finish alone.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }
    // Gives the server to the next side in the round agent, echo, logging echo.
    void pass(Side from) {
        const Side to = static_cast<Side>((from + 1) % kSides);
        {
            std::lock_guard lock(mutex_);
            turn_ = to;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Side turn_ = kAgent;
    bool abandoned_ = false;
};

// One block of request and answer; the last answer goes to `answer`. False when the peer failed.
bool run_block(test::WsFixtureSession& s, int rounds, Samples* into, std::string& answer) {
    std::vector<double> block;
    const auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!s.send_text(kRequest)) {
            return false;
        }
        auto reply = s.recv();
        if (!reply) {
            return false;
        }
        block.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        answer = std::move(*reply);
    }
    if (into) {
        into->busy_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        into->us.insert(into->us.end(), block.begin(), block.end());
        into->block_medians.push_back(bench::median(block));
    }
    return true;
}

// The lines the agent logs for one request that names no route, in its order: each formatted with the
// time of its writing and written with one write(2) to `sink`.
class RequestLog {
  public:
    RequestLog(int sink, std::string answer) : sink_(sink), answer_(std::move(answer)) {}

    void before_read() const { line(kClient, platform::LogLevel::DEBUG, "recv"); }
    void after_read(std::string_view payload) const {
        line(kClient, platform::LogLevel::DEBUG, "opcode 0x1/0x2");
        line(kClient, platform::LogLevel::DEBUG, "something received " + std::string(payload));
        line(kAgent, platform::LogLevel::DEBUG, "on_message");
        line(kAgent, platform::LogLevel::DEBUG, "request_handler : " + std::string(payload));
        line(kAgent, platform::LogLevel::WARNING, "Exception during handling request : <class 'KeyError'>");
        line(kAgent, platform::LogLevel::DEBUG, "RETURNING " + answer_);
        line(kClient, platform::LogLevel::DEBUG, "send");
    }

  private:
    static constexpr std::string_view kAgent = "VokAgentDaemon.VokAgent";
    static constexpr std::string_view kClient = "VokAgentDaemon.VokAgent.VokWebsocket";

    void line(std::string_view logger, platform::LogLevel level, std::string_view message) const {
        const std::string text =
            platform::format_log_line(platform::LogRecord{std::time(nullptr), logger, level, message});
        if (::write(sink_, text.data(), text.size()) < 0) {
            std::perror("write");
        }
    }

    int sink_;
    std::string answer_;
};

// A baseline peer: Beast's synchronous WebSocket client, answering every message with `answer`; with `log`,
// it writes the agent's lines as well.
void echo_client(std::uint16_t port, const char* target, std::string answer, const RequestLog* log) {
    namespace beast = boost::beast;
    namespace asio = boost::asio;
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", target);
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
        if (log != nullptr) {
            log->before_read();
        }
        ws.read(buffer, ec);
        if (ec) {
            break;
        }
        if (log != nullptr) {
            const auto data = buffer.cdata();
            log->after_read(std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer.consume(buffer.size());
        ws.text(true);
        ws.write(asio::buffer(answer), ec);
        if (ec) {
            break;
        }
    }
}

void print_side(const char* name, const Samples& s) {
    std::printf("%-36s %10.1f %10.1f %10.0f   blocks:", name, bench::median(s.us),
                bench::percentile(s.us, 0.99), static_cast<double>(s.us.size()) / s.busy_seconds);
    for (double m : s.block_medians) {
        std::printf(" %.1f", m);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::PrivateAgentDir::can_run()) {
        std::puts("needs root, unshare and /usr/local/etc");
        return 77;
    }
    const auto agent_dir = bench::PrivateAgentDir::enter(argc, argv);

    Turns turns;
    Samples sides[kSides];
    std::promise<std::string> agent_answer;
    std::promise<void> done[kSides];
    std::atomic<bool> connected[kSides] = {false, false, false};
    test::WsFixture server([&](test::WsFixtureSession& s) {
        Side side = kAgent;
        for (int i = 1; i < kSides; ++i) {
            if (s.request().target == kSideTargets[i]) {
                side = static_cast<Side>(i);
            }
        }
        if (connected[side].exchange(true)) {
            return;  // the agent comes back at once after a graceful end; once is enough
        }
        std::string answer;
        bool ok = run_block(s, kWarmupRounds, nullptr, answer);
        if (side == kAgent) {
            agent_answer.set_value(answer);
        }
        for (int b = 0; ok && b < kBlocks; ++b) {
            turns.wait(side);
            ok = run_block(s, kRoundsPerBlock, &sides[side], answer);
            turns.pass(side);
        }
        if (!ok) {
            turns.abandon();
            std::printf("the %s side failed\n", kSideNames[side]);
        }
        s.close();
        done[side].set_value();
    });

    test::TempDir logs;
    agent_dir.write("device_token",
                    test::make_token(platform::Json{{"sub", {{"websocket_server", server.url("/")}}}}));
    // VOK_BENCH_AGENT_LOG=/dev/null shows how much of the round trip the agent's DEBUG lines cost.
    const char* log_env = std::getenv("VOK_BENCH_AGENT_LOG");
    const std::string log_path = log_env != nullptr ? log_env : logs.path() + "/agent.log";
    bench::AgentChild agent(log_path);
    auto answer_future = agent_answer.get_future();
    if (answer_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::puts("the agent did not connect");
        return 1;
    }
    const std::string answer = answer_future.get();
    // The equal-work client writes to the agent's own sink, appending as the agent's standard error does.
    const int sink = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (sink < 0) {
        std::perror(log_path.c_str());
        return 1;
    }
    const RequestLog request_log(sink, answer);
    std::thread echo(echo_client, server.port(), kSideTargets[kEcho], answer, nullptr);
    std::thread logging_echo(echo_client, server.port(), kSideTargets[kLoggingEcho], answer, &request_log);
    for (auto& d : done) {
        d.get_future().wait();
    }
    echo.join();
    logging_echo.join();
    ::close(sink);

    std::printf("request %s, answer %zu bytes, %d blocks of %d rounds each side, log to %s\n", kRequest,
                answer.size(), kBlocks, kRoundsPerBlock, log_env != nullptr ? log_env : "a file");
    std::printf("%-36s %10s %10s %10s\n", "control round trip", "median us", "p99 us", "req/s");
    print_side("bare Beast echo client", sides[kEcho]);
    print_side("Beast client writing the agent's log", sides[kLoggingEcho]);
    print_side("agent (real process)", sides[kAgent]);
    const auto median_us = [&](Side side) { return bench::median(sides[side].us); };
    const double ratio = median_us(kAgent) / median_us(kLoggingEcho);
    std::printf("ratio agent / equal-work client (median): %.2f; agent / bare echo: %.2f\n", ratio,
                median_us(kAgent) / median_us(kEcho));
    const char* const keys[kSides] = {"agent", "echo", "logging_echo"};
    for (int i = 0; i < kSides; ++i) {
        const Samples& side = sides[i];
        std::printf("FIGURE control_%s_median_us %.1f\n", keys[i], bench::median(side.us));
        std::printf("FIGURE control_%s_p99_us %.1f\n", keys[i], bench::percentile(side.us, 0.99));
        std::printf("FIGURE control_%s_rps %.0f\n", keys[i],
                    static_cast<double>(side.us.size()) / side.busy_seconds);
    }
    std::printf("FIGURE control_ratio %.3f\n", ratio);
    std::printf("FIGURE control_echo_ratio %.3f\n", median_us(kAgent) / median_us(kEcho));
    return 0;
}
