/*
 * Checks the blocking WebSocket connection against loopback WsFixture servers: the upgrade request
 * it sends, text, binary and control frames, the close handshake, and how each failure reads.
 * Failures are caught as WsError by error_of so tests can check the text and status_code, which
 * carries the HTTP status for refused upgrades and is empty for URL and connect failures. time_of
 * measures how long an open, recv or close took against its limit; open takes its limit directly,
 * while set_timeout sets the one recv uses. One test also runs the event-driven client on the same
 * failing URLs and requires the same error text. TLS cases choose through SSL_CERT_FILE whether
 * the test CA is trusted.
 */
#include "platform/ws_connection.hpp"
#include "platform/ws_event_client.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "scoped_env.hpp"
#include "test_certs.hpp"
#include "wait_until.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using vok::platform::HttpHeaders;
using vok::platform::WsConnection;
using vok::platform::WsError;
using vok::platform::WsEventClient;
using vok::test::WsFixture;
using vok::test::WsFixtureSession;

// Open limit for tests that are not about timing: ample for a loopback open, yet a stuck one fails
// the test instead of hanging it.
constexpr auto kOpenLimit = 10s;
// "Wait as long as it takes" in the control channel's terms: 2^32-1 seconds.
constexpr std::chrono::seconds kNoLimit{4294967295};

// Tests open through here unless they need their own limit; verification defaults to off, so only
// callers passing true check the server's certificate.
std::unique_ptr<WsConnection> open_ws(const std::string& url, const HttpHeaders& headers = {},
                                      bool verify = false) {
    return WsConnection::open(url, headers, kOpenLimit, verify);
}

// The WsError that `call` throws (the test fails if it throws nothing or something else).
template <typename Call>
WsError error_of(Call call) {
    try {
        call();
    } catch (const WsError& e) {
        return e;
    }
    // A placeholder error keeps the caller running; its text then fails whatever the caller
    // expects of it.
    ADD_FAILURE() << "no WsError";
    return WsError("none");
}

using vok::test::time_of;

// The target with its query goes out unchanged, Host is the loopback address with the fixture's
// port, the caller's User-Agent is the only one sent, and the caller's headers keep their order.
TEST(WsConnection, UpgradeCarriesTargetAndCallerHeadersInOrder) {
    WsFixture server;
    const HttpHeaders headers = {
        {"Authorization", "Bearer abc"}, {"User-Agent", "vokagent/1.0"}, {"X-Extra", "2"}};
    auto ws = open_ws(server.url("/ws/control?device=d1&v=2"), headers);

    auto request = server.wait_for_request(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, "/ws/control?device=d1&v=2");
    EXPECT_THAT(request->values("User-Agent"), ElementsAre("vokagent/1.0"));
    EXPECT_THAT(request->values("Host"), ElementsAre("127.0.0.1:" + std::to_string(server.port())));
    // Only the caller's header names are collected, in wire order, so headers the client adds
    // itself between them do not affect the order check.
    std::vector<std::string> caller_headers_seen;
    for (const auto& [name, value] : request->headers) {
        if (name == "Authorization" || name == "User-Agent" || name == "X-Extra") {
            caller_headers_seen.push_back(name + ": " + value);
        }
    }
    EXPECT_THAT(caller_headers_seen,
                ElementsAre("Authorization: Bearer abc", "User-Agent: vokagent/1.0", "X-Extra: 2"));
}

TEST(WsConnection, TextAndBinaryRoundTripWithPingInBetween) {
    // The explicit length keeps the embedded zero byte, where the char pointer constructor would
    // stop.
    const std::string binary("\x00\x01\xfe\xff binary", 12);
    WsFixture server([&](WsFixtureSession& session) {
        if (auto text = session.recv()) {
            session.send_text("echo: " + *text);
            session.send_ping("are you there");
            session.send_binary(binary);
        }
        // Keeps the session open until the client leaves.
        session.recv();  // until the client goes
    });
    auto ws = open_ws(server.url());
    // The largest limit the control channel uses must not overflow into a deadline in the past.
    ws->set_timeout(kNoLimit);
    ws->send_text("hello");

    auto text = ws->recv();
    EXPECT_EQ(text.opcode, WsConnection::kText);
    EXPECT_EQ(text.payload, "echo: hello");
    auto data = ws->recv();  // the ping is answered inside, never returned
    EXPECT_EQ(data.opcode, WsConnection::kBinary);
    EXPECT_EQ(data.payload, binary);
}

// The server closes with code 4001 and reason "bye"; recv hands this back as a kClose message
// whose payload is the reason, and the server's close must report true.
TEST(WsConnection, PeerCloseIsReturnedAndAnswered) {
    std::promise<bool> close_answered;
    WsFixture server(
        [&](WsFixtureSession& session) { close_answered.set_value(session.close(4001, "bye")); });
    auto ws = open_ws(server.url());

    auto message = ws->recv();
    EXPECT_EQ(message.opcode, WsConnection::kClose);
    EXPECT_EQ(message.payload, "bye");
    auto answered = close_answered.get_future();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answered.get());
    ws->close();  // already closed: must neither throw nor wait
}

// After the peer drops the socket, recv fails with WsError and so does a later send.
TEST(WsConnection, DroppedConnectionFailsRecv) {
    WsFixture server([](WsFixtureSession& session) { session.drop(); });
    auto ws = open_ws(server.url());
    EXPECT_THROW(ws->recv(), WsError);
    EXPECT_THROW(ws->send_text("late"), WsError);
}

class WsRefusedUpgrade : public testing::TestWithParam<unsigned> {};

// Each refused status comes back in status_code and in the text, e.g. 401 gives "Handshake status
// 401".
TEST_P(WsRefusedUpgrade, CarriesTheHttpStatus) {
    WsFixture server;
    server.refuse_upgrade(GetParam());
    auto error = error_of([&] { open_ws(server.url()); });
    EXPECT_EQ(error.status_code(), GetParam());
    EXPECT_THAT(error.what(), HasSubstr("Handshake status " + std::to_string(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Statuses, WsRefusedUpgrade, testing::Values(401u, 403u, 500u));

TEST(WsConnection, BadUrlsAndRefusedConnectFailClearly) {
    // A bound socket that does not listen: connecting to it is refused, and the port stays ours.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket closed_port(io);
    closed_port.open(boost::asio::ip::tcp::v4());
    closed_port.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    // Built from the bound port, this URL reaches an address where nothing listens.
    const auto refused_url = "ws://127.0.0.1:" + std::to_string(closed_port.local_endpoint().port()) + "/";

    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"localhost:8080/ws", "unsupported scheme \"localhost\" (ws or wss expected)"},
        {"http://127.0.0.1/ws", "unsupported scheme \"http\""},
        {"ws://exa mple/", "bad URL \"ws://exa mple/\""},
        {"ws:///path", "no host"},
        // A port outside 1-65535 never reaches the resolver, which would wrap it or ask for "service" 0.
        {"ws://127.0.0.1:0/", "bad port \"0\""},
        {"wss://127.0.0.1:65536/", "bad port \"65536\""},
        {"ws://127.0.0.1:80x/", "the path must begin with \"/\""},
        {refused_url, "connecting to 127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto error = error_of([&] { open_ws(c.url); });
        EXPECT_THAT(error.what(), HasSubstr(c.expected)) << c.url;
        // None of these failures got an HTTP response, so status_code stays empty.
        EXPECT_FALSE(error.status_code()) << c.url;
    }
}

// Both clients open through one path: a failed open reads the same in the control channel's error and in
// the relay client's on_error.
TEST(WsConnection, BothClientsDescribeAFailedOpenAlike) {
    // One case per stage at which an open can fail: TCP connect, upgrade, certificate check and
    // URL parsing.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket closed_port(io);
    closed_port.open(boost::asio::ip::tcp::v4());
    closed_port.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    WsFixture refusing;
    refusing.refuse_upgrade(403);
    WsFixture tls(WsFixture::echo, vok::test::WsTransport::kTls);  // its CA is not trusted here

    struct Case {
        std::string url;
        bool verify;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:" + std::to_string(closed_port.local_endpoint().port()) + "/", false,
         "connecting to"},
        {refusing.url(), false, "Handshake status 403"},
        {"wss://127.0.0.1:" + std::to_string(tls.port()) + "/", true,
         "unable to get local issuer certificate"},
        {"ws://127.0.0.1:99999/", false, "bad port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string control = error_of([&] { open_ws(c.url, {}, c.verify); }).what();
        EXPECT_THAT(control, HasSubstr(c.expected));
        std::vector<std::string> relay;
        // Only on_error records anything; the other callbacks do nothing.
        WsEventClient client(c.url, {.on_open = [] {},
                                     .on_message = [](const std::string&) {},
                                     .on_error = [&](const std::string& e) { relay.push_back(e); },
                                     .on_close = [](int, const std::string&) {}});
        // run_forever returns after the failed open, so the comparison below is reached.
        client.run_forever(c.verify);
        // Exactly one on_error call, carrying the same text as the control channel's WsError.
        EXPECT_THAT(relay, ElementsAre(control));
    }
}

// A 500 ms open limit must end a stuck TLS handshake and a stuck upgrade, the message naming the
// step, the address and the limit.
TEST(WsConnection, OpenTimeLimitCoversTlsAndUpgrade) {
    // A listener that never accepts: TCP completes in the backlog, the TLS handshake never does.
    boost::asio::io_context io;
    // The acceptor listens but never accepts; the kernel still completes TCP in the backlog, so
    // the wait falls on the TLS step.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    WsFixture mute_upgrade;
    mute_upgrade.never_answer_upgrade();

    const std::string silent_at = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    const std::string mute_at = "127.0.0.1:" + std::to_string(mute_upgrade.port());
    struct Case {
        std::string url;
        std::string expected;  // the step the limit ended
    };
    const std::vector<Case> cases = {
        {"wss://" + silent_at + "/", "TLS handshake with " + silent_at + " timed out after 500 ms"},
        {mute_upgrade.url(), "WebSocket upgrade at " + mute_at + " timed out after 500 ms"},
    };
    for (const auto& c : cases) {
        std::string what;
        const auto took =
            time_of([&] { what = error_of([&] { WsConnection::open(c.url, {}, 500ms, false); }).what(); });
        EXPECT_THAT(what, HasSubstr(c.expected)) << c.url;
        // Five seconds is far above 500 ms, so passing shows the open limit itself ended the wait.
        EXPECT_LT(took, 5s) << c.url;
    }
    EXPECT_TRUE(mute_upgrade.wait_for_request(1));  // the time-out was really spent on the upgrade
}

// After set_timeout(1s) a silent peer makes recv fail with "timed out after 1 s", taking between
// 0.9 and 5 s.
TEST(WsConnection, RecvTimeLimitEndsTheConnection) {
    WsFixture server([](WsFixtureSession& session) { session.hold(60s); });
    auto ws = open_ws(server.url());
    ws->set_timeout(1s);

    std::string what;
    const auto took = time_of([&] { what = error_of([&] { ws->recv(); }).what(); });
    EXPECT_THAT(what, HasSubstr("timed out after 1 s"));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_THROW(ws->recv(), WsError);  // the stream is dead after a time-out
}

TEST(WsConnection, PingsKeepTheWaitForAMessageAlive) {
    // Pings every 200 ms for 3 s, then the message: longer than the limit in all, never silent for it.
    WsFixture server([](WsFixtureSession& session) {
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(200ms);
            session.send_ping();
        }
        session.send_text("after the pings");
        session.recv();  // until the client goes
    });
    auto ws = open_ws(server.url());
    // The text arrives after about 3 s, past the 2 s limit, yet no gap between frames exceeds 200
    // ms: recv succeeds only if the limit counts silence rather than the whole wait.
    ws->set_timeout(2s);
    const auto message = ws->recv();
    EXPECT_EQ(message.payload, "after the pings");
}

TEST(WsConnection, ShutdownFromAnotherThreadWakesBlockedRecv) {
    std::promise<void> client_waiting;
    WsFixture server([&](WsFixtureSession& session) {
        // Set once the server has read the client's text, so the owner thread has reached or is
        // about to reach its recv.
        if (session.recv()) {
            client_waiting.set_value();
        }
        session.hold(20s);  // silent; also the fallback that ends the test if shutdown never wakes the client
    });
    auto ws = open_ws(server.url());
    // With no practical limit, only shutdown can end the owner's recv.
    ws->set_timeout(kNoLimit);

    std::promise<std::string> outcome;
    std::jthread owner([&] {
        ws->send_text("about to wait");
        try {
            ws->recv();
            outcome.set_value("recv returned");
        } catch (const WsError& e) {
            outcome.set_value(e.what());
        }
    });
    client_waiting.get_future().wait();
    auto result = outcome.get_future();
    // Times shutdown plus a bounded wait for the owner's result; under 5 s means shutdown woke the
    // blocked recv.
    const auto took = time_of([&] {
        ws->shutdown();
        result.wait_for(5s);
    });
    EXPECT_LT(took, 5s);
    owner.join();
    // The woken recv fails with a WsError whose text contains "shut down".
    EXPECT_THAT(result.get(), HasSubstr("shut down"));

    // Everything after a shutdown fails or does nothing, and nothing throws from close or shutdown.
    EXPECT_THROW(ws->recv(), WsError);
    EXPECT_THROW(ws->send_text("x"), WsError);
    ws->close();
    ws->shutdown();
}

// A local close must reach the server with status 1000; the server reads until recv returns
// nothing, then records the peer's close code.
TEST(WsConnection, CloseHandshakeReachesPeer) {
    std::promise<std::optional<std::uint16_t>> peer_saw;
    WsFixture server([&](WsFixtureSession& session) {
        while (session.recv()) {
        }
        peer_saw.set_value(session.peer_close_code());
    });
    auto ws = open_ws(server.url());
    ws->close();
    auto code = peer_saw.get_future();
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(code.get(), std::optional<std::uint16_t>(1000));
    EXPECT_THROW(ws->recv(), WsError);
}

// When the peer never answers the close, close waits about 2 s for the answer and returns, taking
// between 1.5 and 5 s.
TEST(WsConnection, CloseIsBoundedWhenPeerNeverAnswers) {
    WsFixture server([](WsFixtureSession& session) { session.hold(60s); });
    auto ws = open_ws(server.url());
    const auto took = time_of([&] { ws->close(); });
    EXPECT_GE(took, 1500ms);  // it did wait for the answer, about 2 s
    EXPECT_LT(took, 5s);
}

// One TLS scenario: its test name, the host put in the URL, whether the client verifies, and
// whether the test CA is trusted.
struct TlsCase {
    const char* name;
    const char* host;
    bool verify;
    bool trust_test_ca;
    const char* expected_error;  // nullptr: the connection works
};

// Prints only the case name in test output.
void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class WsTls : public testing::TestWithParam<TlsCase> {};

TEST_P(WsTls, VerifiesTheServerAgainstTheTrustStoreAndHost) {
    const auto& c = GetParam();
    // SSL_CERT_FILE names OpenSSL's default trust file; it points at the test CA only for cases
    // that trust it.
    vok::test::ScopedEnv cert_file("SSL_CERT_FILE",
                                   c.trust_test_ca ? vok::test::test_ca_file().c_str() : nullptr);
    WsFixture server(WsFixture::echo, vok::test::WsTransport::kTls);
    const std::string url = std::string("wss://") + c.host + ":" + std::to_string(server.port()) + "/tls";

    // Failure cases stop after checking the message; the others round-trip one text over the TLS
    // echo fixture.
    if (c.expected_error != nullptr) {
        auto error = error_of([&] { open_ws(url, {}, c.verify); });
        EXPECT_THAT(error.what(), HasSubstr(c.expected_error));
        return;
    }
    auto ws = open_ws(url, {}, c.verify);
    ws->send_text("over tls");
    auto reply = ws->recv();
    EXPECT_EQ(reply.opcode, WsConnection::kText);
    EXPECT_EQ(reply.payload, "over tls");
    ws->close();
}

// Covers an untrusted CA, a trusted CA reached by address and by name, a host the certificate does
// not carry, and no verification; the lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsTls,
    testing::Values(TlsCase{"UnknownCaIsRejected", "127.0.0.1", true, false,
                            "unable to get local issuer certificate"},
                    TlsCase{"TrustedCaByAddress", "127.0.0.1", true, true, nullptr},
                    TlsCase{"TrustedCaByName", "localhost", true, true, nullptr},
                    // "127.1" reaches 127.0.0.1 but is a name the certificate does not carry.
                    TlsCase{"HostMismatchIsRejected", "127.1", true, true, "hostname mismatch"},
                    TlsCase{"NoVerification", "127.0.0.1", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
