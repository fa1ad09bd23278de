// Both WebSocket clients against peers that behave like the ones in the field: servers and load balancers
// that end the closing handshake their own way, messages that arrive slowly, peers that read slowly.
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "impairment_relay.hpp"
#include "platform/ws_connection.hpp"
#include "platform/ws_event_client.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using vok::platform::WsConnection;
using vok::platform::WsError;
using vok::platform::WsEventClient;
using vok::test::ImpairmentRelay;
using vok::test::WsFixture;
using vok::test::WsFixtureSession;
using vok::test::WsTransport;
using Clock = std::chrono::steady_clock;

// A server's Close frame with code 1000, written below the WebSocket layer so that the server can then
// misbehave in the closing handshake as it likes.
const std::string kServerClose("\x88\x02\x03\xe8", 4);

std::string frame(unsigned char first_byte, const std::string& payload) {
    std::string bytes(1, static_cast<char>(first_byte));
    bytes += static_cast<char>(payload.size());  // short payloads only
    return bytes + payload;
}

std::unique_ptr<WsConnection> open_ws(const std::string& url) {
    return WsConnection::open(url, {}, 10s, false);
}

std::string ws_url(std::uint16_t port) {
    return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

// What a server does after its Close frame and the client's answer.
enum class AfterClose { kDropWithoutCloseNotify, kLinger };

struct CloseCase {
    const char* name;
    WsTransport transport;
    AfterClose after;
};

const CloseCase kCloseCases[] = {
    {"TlsDropWithoutCloseNotify", WsTransport::kTls, AfterClose::kDropWithoutCloseNotify},
    {"TlsLinger", WsTransport::kTls, AfterClose::kLinger},
    {"PlainDrop", WsTransport::kPlain, AfterClose::kDropWithoutCloseNotify},
    {"PlainLinger", WsTransport::kPlain, AfterClose::kLinger},
};

WsFixture::Handler close_then(AfterClose after) {
    return [after](WsFixtureSession& session) {
        session.send_raw(kServerClose);
        session.read_raw();  // the client's Close
        if (after == AfterClose::kLinger) {
            session.hold(vok::test::kFixtureWait);
        }
        // Returning drops TCP; over TLS without close_notify.
    };
}

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerClose : public testing::TestWithParam<CloseCase> {};

// A Close from the server is a graceful end however the server finishes the handshake, and the rest of it
// takes at most about two seconds.
TEST_P(ServerClose, ControlConnectionEndsGracefullyAndSoon) {
    WsFixture server(close_then(GetParam().after), GetParam().transport);
    auto ws = open_ws(server.url());
    ws->set_timeout(30s);
    const auto start = Clock::now();
    std::optional<WsConnection::Message> message;
    std::string failure;
    try {
        message = ws->recv();
    } catch (const WsError& e) {
        failure = e.what();
    }
    const auto took = Clock::now() - start;
    ASSERT_TRUE(message) << failure;
    EXPECT_EQ(message->opcode, WsConnection::kClose);
    EXPECT_LT(took, 5s);
    ws->close();  // nothing left to do, and no failure
}

TEST_P(ServerClose, RelayConnectionEndsGracefullyAndSoon) {
    WsFixture server(close_then(GetParam().after), GetParam().transport);
    std::vector<std::string> errors;
    std::promise<int> closed;
    WsEventClient client(server.url(),
                         {.on_open = [] {},
                          .on_message = [](const std::string&) {},
                          .on_error = [&](const std::string& e) { errors.push_back(e); },
                          .on_close = [&](int code, const std::string&) { closed.set_value(code); }});
    const auto start = Clock::now();
    std::thread loop([&] { client.run_forever(false); });
    auto code = closed.get_future();
    const bool ended = code.wait_for(10s) == std::future_status::ready;
    const auto took = Clock::now() - start;
    if (!ended) {
        client.close();  // a broken client must not hang the test
    }
    loop.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(code.get(), 1000);
    EXPECT_THAT(errors, testing::IsEmpty());
    EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(RealNetwork, ServerClose, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The receive limit is for each wait for a frame: a message whose fragments come slowly, and a big one over a
// slow link, both take longer in all than the limit and must arrive whole.
TEST(ReceiveLimit, AppliesToEachFrameNotToTheWholeMessage) {
    WsFixture fragments([](WsFixtureSession& session) {
        session.send_raw(frame(0x01, "slow "));
        std::this_thread::sleep_for(1200ms);
        session.send_raw(frame(0x00, "but "));
        std::this_thread::sleep_for(1200ms);
        session.send_raw(frame(0x80, "whole"));
        session.recv();  // until the client goes
    });
    auto ws = open_ws(fragments.url());
    ws->set_timeout(2s);
    const auto message = ws->recv();
    EXPECT_EQ(message.opcode, WsConnection::kText);
    EXPECT_EQ(message.payload, "slow but whole");

    const std::string big(8 << 20, 'b');
    WsFixture sender([&](WsFixtureSession& session) {
        session.send_binary(big);
        session.recv(30s);
    });
    ImpairmentRelay link(sender.port());
    link.throttle(false, 2 << 20);  // about 4 s for the message
    auto slow = open_ws(ws_url(link.port()));
    slow->set_timeout(2s);
    const auto start = Clock::now();
    const auto received = slow->recv();
    EXPECT_GT(Clock::now() - start, 2s) << "the link was not slow enough to show anything";
    EXPECT_EQ(received.opcode, WsConnection::kBinary);
    EXPECT_EQ(received.payload.size(), big.size());
}

// Sending is bounded by lack of progress, not by total time: a big answer to a slowly reading server
// arrives, and a server that stops reading fails the send soon after the buffers are full.
TEST(SendLimit, MeasuresProgressNotTotalTime) {
    const std::string answer(12 << 20, 'a');
    std::promise<std::size_t> got;
    WsFixture reader([&](WsFixtureSession& session) {
        const auto message = session.recv(60s);
        got.set_value(message ? message->size() : 0);
    });
    ImpairmentRelay link(reader.port());
    link.throttle(true, 2 << 20);  // several seconds for the answer
    auto ws = open_ws(ws_url(link.port()));
    ws->set_timeout(2s);
    const auto start = Clock::now();
    ws->send_text(answer);
    EXPECT_GT(Clock::now() - start, 2s) << "the link was not slow enough to show anything";
    auto size = got.get_future();
    ASSERT_EQ(size.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(size.get(), answer.size());

    WsFixture deaf([](WsFixtureSession& session) { session.hold(60s); });
    auto stuck = open_ws(deaf.url());
    stuck->set_timeout(1s);
    const auto stuck_start = Clock::now();
    try {
        stuck->send_text(std::string(32 << 20, 'd'));  // more than the socket buffers hold
        ADD_FAILURE() << "a send to a server that never reads succeeded";
    } catch (const WsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("no progress"));
    }
    EXPECT_LT(Clock::now() - stuck_start, 15s);
}

// Names still resolve: the resolver that can be given up must also wait for an answer that comes.
TEST(Resolution, NamesAreResolved) {
    WsFixture server;
    auto ws = WsConnection::open("ws://localhost:" + std::to_string(server.port()) + "/", {}, 10s, false);
    ws->send_text("hello");
    EXPECT_EQ(ws->recv().payload, "hello");
}

}  // namespace
