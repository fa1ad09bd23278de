// The device report's public-IP lookup against a loopback HTTPS service, and the "devinfo" route on the
// control channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "agent_env.hpp"
#include "fd_capture.hpp"
#include "http_fixture.hpp"
#include "test_certs.hpp"
#include "token_maker.hpp"
#include "vokagent.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::FixtureResponse;
using test::HttpFixture;
using test::RecordedRequest;

// Points TLS verification at the test CA so the loopback HTTPS certificate is accepted. TearDown
// clears the variable so later tests verify normally.
class PublicIpTest : public testing::Test {
  protected:
    void SetUp() override { setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1); }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
};

TEST_F(PublicIpTest, AnswersAndFailures) {
    struct Case {
        const char* what;
        FixtureResponse response;
        platform::Json ip;
        const char* printed;  // the failure line's start, or "" for none
    };
    // A non-2xx status still yields the ip, and a non-string ip is returned as it is. A missing
    // key, a body that is not JSON, or an array gives null and one printed line.
    const Case cases[] = {
        {"normal", {.body = R"({"ip": "203.0.113.7"})"}, "203.0.113.7", ""},
        {"error status with ip",
         {.status = 503, .body = R"({"ip": "198.51.100.1", "x": 1})"},
         "198.51.100.1",
         ""},
        {"ip of another type", {.body = R"({"ip": 42})"}, 42, ""},
        {"missing ip",
         {.body = R"({"address": "203.0.113.7"})"},
         nullptr,
         "Error getting public IP address: 'ip'\n"},
        {"not JSON", {.body = "203.0.113.7"}, nullptr, "Error getting public IP address: "},
        {"not an object", {.body = R"(["203.0.113.7"])"}, nullptr, "Error getting public IP address: "},
    };
    for (const auto& c : cases) {
        HttpFixture service([&](const RecordedRequest&) { return c.response; }, {.tls = true});
        test::AgentEnv env({.ip_service_url = service.base_url() + "/ip"});
        // The lookup prints its failures to standard output, so that stream is captured for each
        // case.
        test::FdCapture out(STDOUT_FILENO);
        EXPECT_EQ(g->get_global_ip(), c.ip) << c.what;
        const std::string printed = out.text();
        if (*c.printed == '\0') {
            EXPECT_EQ(printed, "") << c.what;
        } else {
            // rfind from position 0 tests for a prefix only. The newline count shows that exactly
            // one line was printed.
            EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << c.what << ": " << printed;
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.what;
        }
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].method, "GET");
        // The query string is added to the configured URL, and no credentials go to the service.
        EXPECT_EQ(requests[0].target, "/ip?format=json");
        EXPECT_FALSE(requests[0].header("Authorization"));
    }
}

TEST_F(PublicIpTest, UnreachableOrUntrustedServiceGivesNull) {
    std::string gone_url;
    {
        // The fixture closes when this block ends, so nothing serves its address when the lookup
        // runs.
        HttpFixture gone([](const RecordedRequest&) { return FixtureResponse{}; }, {.tls = true});
        gone_url = gone.base_url();
    }
    HttpFixture untrusted([](const RecordedRequest&) { return FixtureResponse{.body = R"({"ip": "x"})"}; },
                          {.tls = true});
    for (const std::string& url : {gone_url, untrusted.base_url()}) {
        // Without the test CA the fixture's certificate cannot be verified, so the second URL
        // fails at TLS.
        if (url == untrusted.base_url())
            unsetenv("SSL_CERT_FILE");  // verification stays on
        test::AgentEnv env({.ip_service_url = url});
        test::FdCapture out(STDOUT_FILENO);
        EXPECT_EQ(g->get_global_ip(), nullptr) << url;
        EXPECT_THAT(out.text(), testing::StartsWith("Error getting public IP address: ")) << url;
    }
}

TEST_F(PublicIpTest, DevinfoRouteAnswersWithTheWholeReport) {
    HttpFixture service(
        [](const RecordedRequest&) { return FixtureResponse{.body = R"({"ip": "203.0.113.7"})"}; },
        {.tls = true});
    // The session handler runs on the fixture's thread. The promise hands the agent's reply back
    // to the test, and get() waits for it.
    std::promise<std::optional<std::string>> answer;
    test::WsFixture control([&](test::WsFixtureSession& s) {
        // The "extra" field is not echoed: the reply is expected to end with type and service
        // only.
        s.send_text(R"({"type": "agent", "service": "devinfo", "extra": 1})");
        answer.set_value(s.recv());
        s.close();
    });
    test::AgentEnv env({.ip_service_url = service.base_url()});
    env.write("device_token",
              test::make_token(platform::Json{{"sub", {{"websocket_server", control.url("/")}}}}));
    VokAgent agent(&env.daemon_logger);
    EXPECT_TRUE(agent.connect());
    // value_or turns a missing reply into an empty string, so the matchers fail instead of
    // throwing.
    const std::string text = answer.get_future().get().value_or("");
    EXPECT_THAT(text, testing::StartsWith(
                          R"({"ok": true, "message": "", "info": {"agent_version": "1.0.0", "arch": ")"));
    EXPECT_THAT(text, testing::EndsWith(R"(, "type": "agent", "service": "devinfo"})"));
    EXPECT_THAT(text, testing::HasSubstr(R"("ip_address": "203.0.113.7")"));
    EXPECT_THAT(
        text,
        testing::ContainsRegex(
            R"("update_time": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?[+-][0-9]{2}:[0-9]{2}")"));
    EXPECT_THAT(text, testing::ContainsRegex(R"("memory_total": [0-9]+\.[0-9]+)"));

    const platform::Json response = platform::parse_json(text);
    const platform::Json& info = response["info"];
    // The keys are gathered in iteration order, so the comparison also checks the order of the
    // report's fields.
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "arch", "cpu_name", "cpu_count", "os_name",
                                              "dynamic", "update_time", "ip_address"}));
    // The cpu and memory entries come first; any entries after them must be disk entries.
    ASSERT_GE(info["dynamic"].size(), 2u);
    EXPECT_EQ(platform::to_json_text(info["dynamic"][0])
                  .rfind(R"({"measurement": "cpu_data", "fields": {"cpu_used_percent": )", 0),
              0u);
    EXPECT_EQ(info["dynamic"][1]["measurement"], "mem_data");
    for (size_t i = 2; i < info["dynamic"].size(); ++i) {
        EXPECT_EQ(info["dynamic"][i]["measurement"], "disk_data");
    }
}

TEST_F(PublicIpTest, FailingQueryFailsTheWholeReport) {
    HttpFixture service([](const RecordedRequest&) { return FixtureResponse{.body = R"({"ip": "x"})"}; },
                        {.tls = true});
    std::promise<std::optional<std::string>> answer;
    test::WsFixture control([&](test::WsFixtureSession& s) {
        s.send_text(R"({"type": "agent", "service": "devinfo"})");
        answer.set_value(s.recv());
        s.close();
    });
    test::AgentEnv env({.ip_service_url = service.base_url()});
    // meminfo is pointed at a file that does not exist, so building the report fails even though
    // the IP lookup succeeds.
    g->meminfo = env.dir.path() + "/no-meminfo";
    env.write("device_token",
              test::make_token(platform::Json{{"sub", {{"websocket_server", control.url("/")}}}}));
    VokAgent agent(&env.daemon_logger);
    EXPECT_TRUE(agent.connect());
    // On failure the reply holds ok false, the error text and the echoed type and service, with no
    // "info" at all.
    EXPECT_THAT(
        answer.get_future().get().value_or(""),
        testing::MatchesRegex(
            R"(\{"ok": false, "message": "cannot open .*no-meminfo: No such file or directory", "type": "agent", "service": "devinfo"\})"));
    EXPECT_TRUE(env.log.contains("WARNING - Exception during handling request : cannot open"));
}

}  // namespace
}  // namespace vok
