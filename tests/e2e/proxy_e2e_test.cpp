// The real agent behind a real HTTP proxy. The agent runs in a network namespace of its own (netns.hpp) whose
// only way out is the veth link to the server side; tinyproxy listens on the server side's end of that link,
// and the servers listen on the server side's loopback, which the agent can reach only through the proxy's
// CONNECT tunnels (127.0.0.1 and localhost in the agent's namespace are its own, where nothing listens).
// ProxyE2e/<Case> starts this program again in namespaces of its own with only ProxyE2eInside.<Case>, which
// skips anywhere else. The times each case took are printed as "measured:" lines.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent_process.hpp"
#include "dev_server.hpp"
#include "e2e_agent.hpp"
#include "http_fixture.hpp"
#include "netns.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"
#include "tinyproxy.hpp"
#include "token_maker.hpp"
#include "vokglobals.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using platform::WsConnection;
using test::AgentProcess;
using test::DevServer;
using test::NetworkBed;
using test::Tinyproxy;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

const char* const kCases[] = {"EveryOutsideConnectionGoesThroughTheProxy",
                              "RefusalsAreOneLineAndAnotherFailure", "NoProxyGoesDirect"};

class ProxyE2e : public testing::TestWithParam<const char*> {};

TEST_P(ProxyE2e, InNamespacesOfItsOwn) {
    if (const std::string why = test::namespace_case_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!Tinyproxy::available()) {
        GTEST_SKIP() << "needs tinyproxy (scripts/setup installs it)";
    }
    test::expect_passes_in_namespaces(std::string("ProxyE2eInside.") + GetParam(), 280s);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyE2e, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param); });

// The proxy's credentials in the agent's environment, as the proxy wants them on the wire, and what no log
// line may show.
constexpr const char* kUser = "agent";
constexpr const char* kPassword = "pr0xy-s3cret";

std::string basic_credentials() {
    const std::string plain = std::string(kUser) + ":" + kPassword;
    std::string out(4 * ((plain.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    return out;
}

// tinyproxy on the server side's end of the link, serving the device.
std::unique_ptr<Tinyproxy> proxy_on_link(const std::string& extra_config = {}) {
    return std::make_unique<Tinyproxy>(extra_config, NetworkBed::kServerAddress,
                                       std::string(NetworkBed::kServerAddress) + "/24");
}

// The six proxy variables of the agent: those given, the others empty (which counts as not set), whatever
// the test's own environment holds.
std::vector<std::string> proxy_env(std::vector<std::pair<std::string, std::string>> set) {
    std::vector<std::string> env;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
        std::string value;
        for (const auto& [n, v] : set) {
            if (n == name) {
                value = v;
            }
        }
        env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The log lines of `log` that hold `what`.
std::vector<std::string> lines_with(const std::string& log, const std::string& what) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

void report(const std::string& what, Clock::duration took) {
    std::cout << "measured: " << what << ": " << std::chrono::duration<double>(took).count() << " s"
              << std::endl;
}

platform::Json body_of(const platform::HttpResponse& res) {
    return platform::parse_json(res.body);
}

// Stops the agent as systemd would; it must end cleanly and soon.
void stop(AgentProcess& agent) {
    EXPECT_FALSE(agent.wait_exit(0ms)) << "the agent ended on its own";
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

using ProxyE2eInside = test::InsideNamespacesTest;

// The scripts put first on the agent's PATH: a sudo that runs its command, a dpkg that knows no package.
std::string fake_commands(const test::TempDir& bin) {
    for (const auto& [name, body] : {std::pair{"sudo", "exec \"$@\"\n"}, std::pair{"dpkg", "exit 1\n"}}) {
        ::chmod(bin.write(name, std::string("#!/bin/sh\n") + body).c_str(), 0755);
    }
    return "PATH=" + bin.path() + ":" + std::getenv("PATH");
}

// "CONNECT host:port" as the proxy logs a tunnel to the public-IP service.
std::string ip_service_connect() {
    const auto service = platform::parse_url(VokGlobals().ip_service_url, platform::UrlKind::kHttp);
    return "CONNECT " + service.host + ":" + service.port;
}

// Enrolment, the control channel, the public-IP lookup, the terminal relay and a package download all go
// through the proxy, which wants credentials; forwarding to a local service never does; the credentials reach
// no log line of the agent or of the server.
TEST_F(ProxyE2eInside, EveryOutsideConnectionGoesThroughTheProxy) {
    const auto begin = Clock::now();
    const auto proxy = proxy_on_link("BasicAuth " + std::string(kUser) + " " + kPassword + "\n");
    DevServer server({"--tls"});
    ASSERT_FALSE(server.key().empty());
    const std::string package = "a package's bytes";
    test::HttpFixture downloads(
        [&](const test::RecordedRequest&) { return test::FixtureResponse{.body = package}; },
        test::FixtureOptions{.tls = true, .unix_socket = {}});
    // A service on the server side's loopback: through the proxy it would answer, but forwarding goes to the
    // device's own loopback, where nothing listens.
    test::HttpFixture elsewhere(
        [](const test::RecordedRequest&) { return test::FixtureResponse{.body = "{}"}; });

    test::TempDir bin;
    test::TempDir agent_dir;
    ::chmod(agent_dir.write("update_service.sh", "#!/bin/sh\nexit 0\n").c_str(), 0755);
    agent_dir.write("org_token", test::read_file(server.state_file("org_token")));
    const std::string with_credentials = proxy->url(std::string(kUser) + ":" + kPassword + "@");
    auto env = proxy_env({{"https_proxy", with_credentials}, {"http_proxy", with_credentials}});
    env.push_back(fake_commands(bin));
    env.push_back("SSL_CERT_FILE=" + bin.write("trusted.pem", test::read_file(server.certificate()) +
                                                                  test::test_certificate().ca_pem));
    AgentProcess agent(agent_dir.path(), env, NetworkBed::in_device());

    // Registration and the control channel: a tunnel each.
    const std::string to_server = "CONNECT 127.0.0.1:" + server.port();
    const auto device_id = test::wait_for_connected_device(server);
    ASSERT_TRUE(device_id) << agent.stderr_text() << proxy->log();
    report("enrolled and connected through the proxy in", Clock::now() - begin);
    const size_t tunnels = occurrences(proxy->log(), to_server);
    EXPECT_GE(tunnels, 2u) << proxy->log();
    const std::string device = "/api/devices/" + *device_id;
    const auto ask = [&](const platform::Json& request) {
        return body_of(server.api("POST", device + "/request", platform::to_json_text(request)));
    };

    EXPECT_EQ(ask(platform::Json{{"type", "agent"}, {"service", "devinfo"}}).at("ok"), true);
    EXPECT_THAT(proxy->log(), HasSubstr(ip_service_connect()));

    // A forwarded request carrying a Proxy-Authorization of its own: not sent through the proxy, and its
    // value masked in the agent's log like the proxy's own credentials.
    const platform::Json forwarded =
        ask(platform::Json{{"type", "proxy"},
                           {"target", "port"},
                           {"base_url", elsewhere.base_url()},
                           {"url", "/not-local"},
                           {"method", "GET"},
                           {"headers", {{"Proxy-Authorization", "Basic " + basic_credentials()}}}});
    EXPECT_EQ(forwarded.at("ok"), false) << forwarded;
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_THAT(proxy->log(), Not(HasSubstr("/not-local")));

    // The terminal's relay.
    const auto opened = server.api("POST", device + "/terminal", "");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    auto console = test::join_as_console(server, body_of(opened));
    console->send_text(R"({"type": "pty", "output": "echo through-''proxy\r"})");
    std::string output;
    while (output.find("through-proxy") == std::string::npos) {
        const auto message = console->recv();
        ASSERT_EQ(message.opcode, WsConnection::kText) << output << agent.stderr_text();
        output += platform::parse_json(message.payload).at("output").get<std::string>();
    }
    EXPECT_EQ(ask(platform::parse_json(test::kTerminalDisconnect)).at("message"), "disconnected");
    console->close();
    EXPECT_GT(occurrences(proxy->log(), to_server), tunnels) << proxy->log();

    // A package downloaded over https.
    const std::string where = "localhost:" + std::to_string(downloads.port());
    EXPECT_EQ(ask(platform::Json{{"type", "agent"},
                                 {"service", "install"},
                                 {"name", "tool.deb"},
                                 {"version", "1"},
                                 {"software_type", "deb"},
                                 {"url", "https://" + where + "/tool.deb"}})
                  .at("message"),
              "Installing...");
    ASSERT_TRUE(agent.wait_for("Successfully installed /usr/local/etc/vok/vokagent/tool.deb", 60s))
        << agent.stderr_text();
    EXPECT_EQ(test::read_file(agent_dir.path() + "/tool.deb"), package);
    EXPECT_THAT(proxy->log(), HasSubstr("CONNECT " + where));

    stop(agent);
    EXPECT_EQ(server.stop(), 0);
    for (const std::string& log : {agent.stderr_text() + agent.stdout_text(),
                                   server.process().stderr_text() + server.process().stdout_text()}) {
        EXPECT_THAT(log, Not(HasSubstr(kPassword)));
        EXPECT_THAT(log, Not(HasSubstr(basic_credentials())));
    }
    report("the whole case took", Clock::now() - begin);
}

// What the proxy refuses, and a proxy that is not there: one clear line each, without the credentials, and
// for the retry policy another failure, whatever status the proxy answered with (403 from the proxy is not
// the server's refusal). Registration reports a refusal the same way.
TEST_F(ProxyE2eInside, RefusalsAreOneLineAndAnotherFailure) {
    const auto begin = Clock::now();
    const auto guarded = proxy_on_link("BasicAuth " + std::string(kUser) + " " + kPassword + "\n");
    const auto restricted = proxy_on_link("ConnectPort 443\n");
    const std::string down = std::string(NetworkBed::kServerAddress) + ":" +
                             std::to_string(test::free_port(NetworkBed::kServerAddress));
    // No server is needed: none of these gets past the proxy.
    const std::string server = "127.0.0.1:" + std::to_string(test::free_port());
    const auto refused = [&](const Tinyproxy& proxy) {
        return "proxy " + std::string(NetworkBed::kServerAddress) + ":" + std::to_string(proxy.port()) +
               " refused CONNECT to " + server + ": ";
    };
    const struct {
        const char* what;
        std::string proxy;
        bool enrolled;        // a device token (the control channel) or only the organisation token
        std::string failure;  // the start of the failure's description
        std::string detail;   // what it must also say
    } rows[] = {
        {"no credentials", guarded->url(), true, refused(*guarded) + "407", "(the proxy needs credentials)"},
        {"wrong credentials", guarded->url("agent:wr0ng-pass@"), true, refused(*guarded) + "40",
         "(the proxy refused the credentials)"},
        {"CONNECT to the port not allowed", restricted->url(), true, refused(*restricted) + "403", ""},
        {"the proxy is down", "http://" + std::string(kUser) + ":" + kPassword + "@" + down, true,
         "proxy " + down + " unreachable: ", ""},
        {"registration without credentials", guarded->url(), false, refused(*guarded) + "407",
         "(the proxy needs credentials)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir dir;
        if (row.enrolled) {
            dir.write("device_token", test::device_token_for("wss://" + server + "/ws"));
        } else {
            dir.write("org_token",
                      test::make_token(platform::Json{{"sub", {{"server", "https://" + server}}}}));
        }
        AgentProcess agent(dir.path(), proxy_env({{"https_proxy", row.proxy}}), NetworkBed::in_device());
        const std::string retry = row.enrolled ? "Retry in " : "Retry registration in ";
        ASSERT_TRUE(agent.wait_for("VokAgentDaemon - INFO - " + retry, 60s)) << agent.stderr_text();
        const std::string log = agent.stderr_text();
        // The registration delay is one sleep that a stop does not shorten: that agent is killed instead.
        if (row.enrolled) {
            stop(agent);
        }

        std::vector<std::string> failures = lines_with(log, " - ERROR - ");
        for (const auto& line : lines_with(log, " - WARNING - ")) {
            failures.push_back(line);
        }
        ASSERT_EQ(failures.size(), 1u) << log;
        const std::string said = row.enrolled ? "VokAgent - ERROR - Connection closed: "
                                              : "VokAgent - WARNING - Failed to get device_token. ";
        EXPECT_THAT(failures[0], HasSubstr(said + row.failure)) << log;
        EXPECT_THAT(failures[0], HasSubstr(row.detail)) << log;
        const int delay = test::logged_seconds(log, retry);
        if (row.enrolled) {
            EXPECT_THAT(log, HasSubstr("Connection closed with err: 9999"));
            EXPECT_GE(delay, 50);
            EXPECT_LE(delay, 70);
        } else {
            EXPECT_GE(delay, 3);
            EXPECT_LE(delay, 30);
        }
        for (const std::string& secret :
             {std::string(kPassword), std::string("wr0ng-pass"), basic_credentials()}) {
            EXPECT_THAT(log, Not(HasSubstr(secret)));
        }
    }
    report("five refusals took", Clock::now() - begin);
}

// A server that no_proxy names is reached directly, here with the upper-case spellings only; the public-IP
// service, which the list does not name, is still asked through the proxy.
TEST_F(ProxyE2eInside, NoProxyGoesDirect) {
    const auto begin = Clock::now();
    const auto proxy = proxy_on_link();
    DevServer server({"--listen", NetworkBed::kServerAddress});
    ASSERT_FALSE(server.key().empty());
    test::TempDir dir;
    dir.write("org_token", test::read_file(server.state_file("org_token")));
    auto env = proxy_env({{"HTTPS_PROXY", proxy->url()}, {"NO_PROXY", "example.test, 10.77.0.0/24"}});
    env.push_back("SSL_CERT_FILE=" + server.certificate());
    AgentProcess agent(dir.path(), env, NetworkBed::in_device());

    const auto device_id = test::wait_for_connected_device(server);
    ASSERT_TRUE(device_id) << agent.stderr_text();
    const auto devinfo = server.api("POST", "/api/devices/" + *device_id + "/request",
                                    R"({"type": "agent", "service": "devinfo"})");
    EXPECT_EQ(body_of(devinfo).at("ok"), true) << devinfo.body;
    EXPECT_THAT(proxy->log(), HasSubstr(ip_service_connect()));
    EXPECT_THAT(proxy->log(), Not(HasSubstr(std::string("CONNECT ") + NetworkBed::kServerAddress)));
    stop(agent);
    EXPECT_EQ(server.stop(), 0);
    report("enrolled directly and answered in", Clock::now() - begin);
}

}  // namespace
}  // namespace vok
