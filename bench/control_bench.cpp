// Control round trip: a cheap request that the dispatcher answers without system work, sent by a loopback
// server to the real agent binary (plain WebSocket), against a bare Beast WebSocket client on the same
// server that answers each message with a text of the same size as the agent's answer. The two sides take
// turns in blocks, so a busy machine weighs on both alike. Prints medians, p99 and their ratio.
//
// Runs the agent as a child process in a private mount namespace (root), with its log in a file (as under
// a service manager, every DEBUG line is one write(2)).
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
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

enum Side { kAgent = 0, kEcho = 1 };

struct Samples {
    std::vector<double> us;
    std::vector<double> block_medians;
    double busy_seconds = 0;
};

// Hands the server's attention to one side at a time: agent block, echo block, agent block...
class Turns {
  public:
    void wait(Side side) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == side || abandoned_; });
    }
    // A side that failed lets the other finish alone.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }
    void pass(Side to) {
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

// One block of request and answer; the answer's size goes to `answer_size`. False when the peer failed.
bool run_block(test::WsFixtureSession& s, int rounds, Samples* into, std::size_t& answer_size) {
    std::vector<double> block;
    const auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!s.send_text(kRequest)) {
            return false;
        }
        const auto answer = s.recv();
        if (!answer) {
            return false;
        }
        block.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        answer_size = answer->size();
    }
    if (into) {
        into->busy_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        into->us.insert(into->us.end(), block.begin(), block.end());
        into->block_medians.push_back(bench::median(block));
    }
    return true;
}

// The baseline peer: Beast's synchronous WebSocket client, answering every message with `answer`.
void echo_client(std::uint16_t port, std::string answer) {
    namespace beast = boost::beast;
    namespace asio = boost::asio;
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", "/echo");
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
        ws.read(buffer, ec);
        if (ec) {
            break;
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
    std::printf("%-28s %10.1f %10.1f %10.0f   blocks:", name, bench::median(s.us),
                bench::percentile(s.us, 0.99), static_cast<double>(s.us.size()) / s.busy_seconds);
    for (double m : s.block_medians) {
        std::printf(" %.1f", m);
    }
    std::printf("\n");
}

}  // namespace

int main() {
    if (!bench::PrivateAgentDir::can_run()) {
        std::puts("needs root and /usr/local/etc");
        return 77;
    }
    bench::PrivateAgentDir agent_dir;  // before any thread starts

    Turns turns;
    Samples sides[2];
    std::promise<std::size_t> agent_answer_size;
    std::promise<void> done[2];
    std::atomic<bool> connected[2] = {false, false};
    test::WsFixture server([&](test::WsFixtureSession& s) {
        const Side side = s.request().target == "/echo" ? kEcho : kAgent;
        if (connected[side].exchange(true)) {
            return;  // the agent comes back at once after a graceful end; once is enough
        }
        const Side other = side == kAgent ? kEcho : kAgent;
        std::size_t answer_size = 0;
        bool ok = run_block(s, kWarmupRounds, nullptr, answer_size);
        if (side == kAgent) {
            agent_answer_size.set_value(answer_size);
        }
        for (int b = 0; ok && b < kBlocks; ++b) {
            turns.wait(side);
            ok = run_block(s, kRoundsPerBlock, &sides[side], answer_size);
            turns.pass(other);
        }
        if (!ok) {
            turns.abandon();
            std::printf("the %s side failed\n", side == kAgent ? "agent" : "echo");
        }
        s.close();
        done[side].set_value();
    });

    test::TempDir logs;
    agent_dir.write("device_token", test::make_token(Json{{"sub", {{"websocket_server", server.url("/")}}}}));
    // VOK_BENCH_AGENT_LOG=/dev/null shows how much of the round trip the agent's DEBUG lines cost.
    const char* log = std::getenv("VOK_BENCH_AGENT_LOG");
    bench::AgentChild agent(log != nullptr ? log : logs.path() + "/agent.log");
    auto size_future = agent_answer_size.get_future();
    if (size_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::puts("the agent did not connect");
        return 1;
    }
    const std::size_t answer_size = size_future.get();
    std::thread echo(echo_client, server.port(), std::string(answer_size, 'x'));
    done[kAgent].get_future().wait();
    done[kEcho].get_future().wait();
    echo.join();

    std::printf("request %s, answer %zu bytes, %d blocks of %d rounds each side\n", kRequest, answer_size,
                kBlocks, kRoundsPerBlock);
    std::printf("%-28s %10s %10s %10s\n", "control round trip", "median us", "p99 us", "req/s");
    print_side("bare Beast echo client", sides[kEcho]);
    print_side("agent (real process)", sides[kAgent]);
    const double ratio = bench::median(sides[kAgent].us) / bench::median(sides[kEcho].us);
    std::printf("ratio agent/echo (median): %.2f\n", ratio);
    std::printf("FIGURE control_agent_median_us %.1f\n", bench::median(sides[kAgent].us));
    std::printf("FIGURE control_echo_median_us %.1f\n", bench::median(sides[kEcho].us));
    std::printf("FIGURE control_agent_p99_us %.1f\n", bench::percentile(sides[kAgent].us, 0.99));
    std::printf("FIGURE control_echo_p99_us %.1f\n", bench::percentile(sides[kEcho].us, 0.99));
    std::printf("FIGURE control_agent_rps %.0f\n",
                static_cast<double>(sides[kAgent].us.size()) / sides[kAgent].busy_seconds);
    std::printf("FIGURE control_echo_rps %.0f\n",
                static_cast<double>(sides[kEcho].us.size()) / sides[kEcho].busy_seconds);
    std::printf("FIGURE control_ratio %.3f\n", ratio);
    return 0;
}
