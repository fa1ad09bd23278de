// Terminal sessions end to end: real bash on a real pseudo-terminal, bridged to a loopback relay, started
// and stopped through the agent's routes in session processes started afresh from the test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_env.hpp"
#include "bounded_thread.hpp"
#include "child_modes.hpp"
#include "platform/json.hpp"
#include "read_file.hpp"
#include "running_program.hpp"
#include "test_certs.hpp"
#include "vokagent.hpp"
#include "vokshell.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::WsFixture;
using test::WsFixtureSession;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;
constexpr const char* kRoom = "room-7";

// A relay: each session connection is handed to the test, and kept open until the relay goes.
class Relay {
  public:
    explicit Relay(test::WsTransport transport = test::WsTransport::kPlain)
        : fixture_(
              [this](WsFixtureSession& s) {
                  {
                      std::lock_guard lock(mutex_);
                      sessions_.push_back(&s);
                  }
                  changed_.notify_all();
                  s.hold(std::chrono::hours(1));
              },
              transport) {}

    std::string base() const { return fixture_.url(""); }

    // The n-th connection (1-based), or nullptr after kWait.
    WsFixtureSession* session(std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return sessions_.size() >= n; });
        return sessions_.size() >= n ? sessions_[n - 1] : nullptr;
    }
    // The path of the n-th upgrade request.
    std::string target(std::size_t n = 1) {
        const auto request = fixture_.wait_for_request(n, kWait);
        return request ? request->target : std::string{};
    }
    void never_answer() { fixture_.never_answer_upgrade(); }
    bool wait_connected() { return fixture_.wait_for_request(1, kWait).has_value(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WsFixtureSession*> sessions_;
    WsFixture fixture_;  // last: its threads use the members above
};

// The relay's view of one terminal: keystrokes and sizes in, output frames out.
class Terminal {
  public:
    explicit Terminal(WsFixtureSession* session) : s_(session) {}

    void type(const std::string& keys) {
        ASSERT_TRUE(s_->send_text(
            platform::to_json_text(platform::Json{{"type", "pty"}, {"id", kRoom}, {"output", keys}})));
    }
    void send_raw(const std::string& frame) { ASSERT_TRUE(s_->send_text(frame)); }

    // Collects output until it holds `needle`; the whole output so far (also on failure).
    bool read_until(const std::string& needle, std::chrono::milliseconds within = kWait) {
        const auto deadline = Clock::now() + within;
        while (output.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) {
                return false;
            }
            const auto message = s_->recv(left);
            if (!message) {
                return false;
            }
            take_frame(*message);
        }
        return true;
    }

    // Runs a command and gives back what it printed between two markers (the echo of the command line
    // holds neither marker in its printed form).
    std::string run(const std::string& command) {
        const std::string tag = std::to_string(++commands_);
        type("echo B$((" + tag + "*1))B; " + command + "; echo E$((" + tag + "*1))E\r");
        const std::string begin = "B" + tag + "B\r\n";
        const std::string end = "E" + tag + "E";
        if (!read_until(end)) {
            ADD_FAILURE() << "no end of " << command << " in: " << output;
            return {};
        }
        const auto b = output.rfind(begin, output.rfind(end));
        const auto e = output.rfind(end);
        return b == std::string::npos ? std::string{} : output.substr(b + begin.size(), e - b - begin.size());
    }

    // Whether the relay connection ends (Close or drop) within kWait, discarding output.
    bool wait_closed() {
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            const auto message =
                s_->recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!message) {
                return Clock::now() < deadline;
            }
        }
        return false;
    }

    std::string output;
    std::vector<std::size_t> frame_sizes;

  private:
    void take_frame(const std::string& text) {
        const platform::Json frame = platform::parse_json(text);
        std::vector<std::string> keys;
        for (const auto& [key, value] : frame.items()) {
            keys.push_back(key);
        }
        EXPECT_THAT(keys, ::testing::ElementsAre("type", "id", "output")) << text;
        EXPECT_EQ(frame["type"], "pty");
        EXPECT_EQ(frame["id"], kRoom);
        const std::string out = frame["output"].get<std::string>();
        frame_sizes.push_back(out.size());
        output += out;
    }

    WsFixtureSession* s_;
    int commands_ = 0;
};

using test::read_file;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// Gone: no such process, or a zombie nobody will wait for (its parent is gone too).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
    const auto deadline = Clock::now() + kWait;
    while (!process_gone(pid)) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

platform::Json connect_request(const std::string& base, const std::string& room = kRoom) {
    return platform::Json{{"type", "agent"},
                          {"service", "terminal"},
                          {"action", "connect"},
                          {"websocket_ip", base},
                          {"room_id", room}};
}
const platform::Json kDisconnect = {{"type", "agent"}, {"service", "terminal"}, {"action", "disconnect"}};

const char* const kConnected =
    R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})";
const char* const kDisconnected =
    R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})";

// ---------------------------------------------------------------------------------------------------------
// The session in this process, where its log can be read.

class InProcessSession : public ::testing::Test {
  protected:
    void start(const std::string& base) {
        session = std::make_unique<VokShellDaemon>(base, kRoom, "VokShellDaemon",
                                                   &platform::Logger::get("VokAgentDaemon.VokAgent"));
        runner = test::BoundedThread("the session", [this] { session->run(); });
    }
    void TearDown() override {
        if (session) {
            session->stop.set();
            runner.join();
        }
    }

    test::AgentEnv env;
    Relay relay;
    std::unique_ptr<VokShellDaemon> session;
    test::BoundedThread runner;
};

TEST_F(InProcessSession, BridgesTheShell) {
    start(relay.base());
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());
    EXPECT_EQ(relay.target(), std::string("/") + kRoom);

    EXPECT_EQ(trim(term.run("echo hi")), "hi");
    EXPECT_EQ(trim(term.run("pwd")), "/");
    EXPECT_EQ(trim(term.run("stty size")), "35 135");

    term.send_raw(R"({"type": "resize", "rows": 50, "cols": 200, "id": "room-7"})");
    EXPECT_EQ(trim(term.run("stty size")), "50 200");

    term.send_raw(R"({"type": "resize", "rows": 70000, "cols": 200})");
    EXPECT_TRUE(env.log.wait_for("VokShellDaemon - WARNING - on_message error: "));
    EXPECT_EQ(trim(term.run("stty size")), "50 200");

    term.send_raw(R"({"type": "pty", "output": 42})");
    EXPECT_TRUE(env.log.wait_for("VokShellDaemon - WARNING - on_message error: terminal input must be text"));

    // Signals reach the shell's foreground job: the agent's ignored SIGPIPE and blocked SIGINT must not.
    const std::string bash = trim(term.run("echo $$"));
    term.type("sleep 30; echo S$((1*1))S\r");
    const auto deadline = Clock::now() + kWait;
    // Wait until the child runs sleep itself: bash's child makes its job the terminal's foreground before
    // it executes the command, and a Ctrl-C sent earlier would reach bash instead.
    const auto running_sleep = [&] {
        const std::string child = trim(read_file("/proc/" + bash + "/task/" + bash + "/children"));
        return !child.empty() &&
               trim(read_file("/proc/" + child.substr(0, child.find(' ')) + "/comm")) == "sleep";
    };
    while (!running_sleep() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    term.type("\x03");
    EXPECT_EQ(trim(term.run("echo after")), "after");
    EXPECT_EQ(term.output.find("S1S"), std::string::npos);
    EXPECT_EQ(trim(term.run("yes | head -c 3; echo \" ${PIPESTATUS[0]}\"")), "y\r\ny 141");

    const std::string p = "VokAgentDaemon.VokAgent.VokShellDaemon";
    for (const auto& line :
         {p + " - DEBUG - run", p + " - DEBUG - on_open", p + ".VokShell - DEBUG - set_winsize",
          p + " - DEBUG - read_and_forward_pty_output",
          p + ".VokShell - DEBUG - Resizing window to 50x200"}) {
        EXPECT_TRUE(env.log.contains(line)) << line;
    }
}

TEST_F(InProcessSession, RelayMessagesThatAreNotFrames) {
    // Through the relay while the terminal is open; the session goes on after each.
    start(relay.base());
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());
    EXPECT_EQ(trim(term.run("echo up")), "up");
    const std::string p = "VokAgentDaemon.VokAgent.VokShellDaemon - WARNING - ";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {p + "on_message triggered but no message to send"}},
        {"not json", {p + "JSON decode error: ", p + "Invalid JSON data: not json"}},
        {"[1, 2]", {p + "on_message error: expected a JSON object, got array"}},
        {"7", {p + "on_message error: expected a JSON object, got number"}},
        {R"({"id": "x"})", {p + "on_message error: 'type'"}},
        {R"({"type": "Resize", "rows": 1, "cols": 1})",
         {p + "JSON decode error: ", p + R"(Invalid JSON data: {"type": "Resize", "rows": 1, "cols": 1})"}},
        {R"({"type": "pty"})", {p + "on_message error: 'output'"}},
        {R"({"type": "resize", "rows": 3})", {p + "on_message error: 'cols'"}},
    };
    for (const auto& [message, expected] : cases) {
        SCOPED_TRACE(message);
        env.log.clear();
        term.send_raw(message);
        ASSERT_TRUE(env.log.wait_for(expected.back()));
        std::vector<std::string> warnings;
        for (const auto& l : env.log.lines()) {
            if (l.find(" - WARNING - ") != std::string::npos) {
                warnings.push_back(l);
            }
        }
        ASSERT_EQ(warnings.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(warnings[i].rfind(expected[i], 0), 0U) << warnings[i];
        }
    }
    EXPECT_EQ(trim(term.run("echo still")), "still");
}

TEST(SessionBeforeTheTerminal, FramesApplyNothing) {
    test::AgentEnv env;
    VokShellDaemon session("ws://127.0.0.1:1", kRoom, "VokShellDaemon",
                           &platform::Logger::get("VokAgentDaemon.VokAgent"));
    const std::string p = "VokAgentDaemon.VokAgent.VokShellDaemon";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"({"type": "resize"})", {p + " - DEBUG - on_message", p + ".VokShell - DEBUG - resize"}},
        {R"({"type": "pty", "output": 5})", {p + " - DEBUG - on_message"}},
        {R"({"type": "pty"})", {p + " - DEBUG - on_message", p + " - WARNING - on_message error: 'output'"}},
    };
    for (const auto& [message, expected] : cases) {
        SCOPED_TRACE(message);
        env.log.clear();
        session.on_message(message);
        EXPECT_EQ(env.log.lines(), expected);
    }
    EXPECT_EQ(session.url, std::string("ws://127.0.0.1:1/") + kRoom);
    VokShellDaemon slash("ws://h/", "r");
    EXPECT_EQ(slash.url, "ws://h//r");
    EXPECT_ANY_THROW(VokShellDaemon(5, "r"));
    EXPECT_ANY_THROW(VokShellDaemon("ws://h", platform::Json::array()));
}

TEST_F(InProcessSession, UnreachableRelayIsReportedAndTheSessionWaitsForItsFlag) {
    start("ws://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_TRUE(env.log.wait_for("VokShellDaemon - WARNING - on_error: connecting to 127.0.0.1:"));
    EXPECT_TRUE(env.log.wait_for("VokShellDaemon.VokShell - DEBUG - on_close"));
    EXPECT_FALSE(env.log.contains("on_open"));
}

TEST_F(InProcessSession, StopDuringTheOpeningHandshakeEndsTheSession) {
    // The relay takes the upgrade request and never answers it: only a close that tears the socket down
    // lets the session end.
    Relay silent;
    silent.never_answer();
    start(silent.base());
    ASSERT_TRUE(silent.wait_connected());
    const auto begin = Clock::now();
    session->stop.set();
    runner.join();
    session.reset();
    EXPECT_LT(Clock::now() - begin, 10s);
}

TEST(TlsRelay, VerifiesTheRelayUnlessSslVerifyIsOff) {
    struct Case {
        const char* name;
        bool trust_test_ca;
        bool ssl_verify;
        bool opens;
    };
    const Case cases[] = {
        {"trusted", true, true, true},
        {"untrusted", false, true, false},
        {"untrusted, verification off", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentEnv env;
        g->SSL_VERIFY = c.ssl_verify;
        if (c.trust_test_ca) {
            setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
        }
        Relay relay(test::WsTransport::kTls);
        VokShellDaemon session(relay.base(), kRoom, "VokShellDaemon",
                               &platform::Logger::get("VokAgentDaemon.VokAgent"));
        test::BoundedThread runner("the session", [&] { session.run(); });
        if (c.opens) {
            ASSERT_TRUE(relay.session());
            Terminal term(relay.session());
            EXPECT_EQ(trim(term.run("echo tls")), "tls");
        } else {
            EXPECT_TRUE(
                env.log.wait_for("VokShellDaemon - WARNING - on_error: TLS handshake with 127.0.0.1:"));
            EXPECT_TRUE(env.log.contains("certificate"));
        }
        session.stop.set();
        runner.join();
        unsetenv("SSL_CERT_FILE");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Through the agent's routes, with the session in a process of its own.

struct AgentRoutes : ::testing::Test {
    std::string ask(const platform::Json& request) {
        return platform::to_json_text(agent.request_handler(request));
    }

    // Whatever a test left running ends here, by its stop signal or by force, and is reaped.
    void TearDown() override {
        std::lock_guard guard(agent.job_lock);
        if (agent.terminal_app) {
            agent.terminal_app->stop.set();
        }
        if (agent.background_process && !agent.background_process->join_for(kWait)) {
            agent.background_process->kill(SIGKILL);
            EXPECT_TRUE(agent.background_process->join_for(kWait));
        }
    }

    test::AgentEnv env;
    Relay relay;
    VokAgent agent{&env.daemon_logger};
};

TEST_F(AgentRoutes, ConnectBridgesAndDisconnectEndsEverything) {
    ASSERT_EQ(ask(connect_request(relay.base())), kConnected);
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());

    const pid_t bash = std::stoi(trim(term.run("echo $$")));
    const pid_t session = parent_of(bash);
    EXPECT_EQ(session, agent.background_process->pid());

    // The shell holds its terminal and nothing else: no descriptor of the agent or the session.
    const std::string fd_dir = "/proc/" + std::to_string(bash) + "/fd";
    const std::string tty = trim(term.run("tty"));
    // bash opens a short-lived pipe of its own around each command it starts; look until it is gone.
    const auto foreign_descriptors = [&] {
        std::vector<std::string> foreign;
        int count = 0;
        DIR* dir = ::opendir(fd_dir.c_str());
        if (dir == nullptr) {
            return std::vector<std::string>{"cannot open " + fd_dir};
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            char target[256] = {};
            ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (std::string(target) != tty) {
                foreign.push_back(std::string(entry->d_name) + " -> " + target);
            }
            ++count;
        }
        ::closedir(dir);
        if (count < 3) {
            foreign.push_back("fewer than three descriptors");
        }
        return foreign;
    };
    std::vector<std::string> foreign = foreign_descriptors();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !foreign.empty() && std::chrono::steady_clock::now() < deadline; foreign = foreign_descriptors()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(foreign, std::vector<std::string>{});

    // The relay keeps reading, so it answers the session's closing handshake.
    auto closed = std::async(std::launch::async, [&] { return term.wait_closed(); });
    const auto begin = Clock::now();
    EXPECT_EQ(ask(kDisconnect), kDisconnected);
    const auto took = Clock::now() - begin;
    EXPECT_LT(took, 10s);  // about 2 s on an idle machine; this only catches a wait without end
    std::cout << "disconnect took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_FALSE(agent.background_process.has_value());
    EXPECT_TRUE(process_gone(session));
    EXPECT_TRUE(process_gone(bash));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(bash)));  // reaped, not a zombie
    EXPECT_TRUE(closed.get());

    const std::string again = ask(kDisconnect);
    EXPECT_THAT(again, ::testing::HasSubstr(R"("ok": false)"));
    EXPECT_TRUE(agent.terminal_app);
}

TEST_F(AgentRoutes, ShellGetsATerminalAndAHomeWhenTheAgentHasNone) {
    // As under a service manager: none of these in the agent's environment.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"TERM", "HOME", "USER", "LOGNAME", "SHELL"}) {
        if (const char* value = std::getenv(name)) {
            saved.emplace_back(name, value);
        }
        unsetenv(name);
    }
    const std::string answer = ask(connect_request(relay.base()));
    for (const auto& [name, value] : saved) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    ASSERT_EQ(answer, kConnected);
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(trim(term.run("echo \"$TERM|$HOME|$USER|$LOGNAME|$SHELL\"")),
              std::string("xterm-256color|") + user->pw_dir + "|" + user->pw_name + "|" + user->pw_name +
                  "|" + user->pw_shell);
    EXPECT_EQ(trim(term.run("cd ~ && pwd")), user->pw_dir);
    EXPECT_EQ(trim(term.run("tput cols")), "135");  // terminfo knows the terminal
    EXPECT_EQ(ask(kDisconnect), kDisconnected);
}

TEST_F(AgentRoutes, RefusedRequests) {
    EXPECT_EQ(
        ask(kDisconnect),
        R"({"ok": false, "message": "no terminal session to disconnect", "type": "agent", "service": "terminal"})");
    platform::Json no_ip = connect_request(relay.base());
    no_ip.erase("websocket_ip");
    no_ip.erase("room_id");
    EXPECT_EQ(ask(no_ip),
              R"({"ok": false, "message": "'websocket_ip'", "type": "agent", "service": "terminal"})");
    platform::Json no_room = connect_request(relay.base());
    no_room.erase("room_id");
    EXPECT_EQ(ask(no_room),
              R"({"ok": false, "message": "'room_id'", "type": "agent", "service": "terminal"})");
    platform::Json number_room = connect_request(relay.base());
    number_room["room_id"] = 7;
    EXPECT_THAT(ask(number_room), ::testing::StartsWith(R"({"ok": false, "message": "room_id must be text)"));
    EXPECT_FALSE(agent.terminal_app);
    EXPECT_FALSE(agent.background_process);
}

TEST_F(AgentRoutes, UnreachableRelayStillConnects) {
    EXPECT_EQ(ask(connect_request("ws://127.0.0.1:" + std::to_string(closed_port()))), kConnected);
    const pid_t session = agent.background_process->pid();
    EXPECT_EQ(ask(kDisconnect), kDisconnected);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(session)));
}

TEST_F(AgentRoutes, RelayThatClosesFirstLeavesAnIdleSession) {
    ASSERT_EQ(ask(connect_request(relay.base())), kConnected);
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());
    const pid_t bash = std::stoi(trim(term.run("echo $$")));
    ASSERT_TRUE(relay.session()->close(1000));
    EXPECT_TRUE(wait_gone(bash));  // the hang-up ends the shell
    EXPECT_TRUE(agent.background_process->alive());
    EXPECT_EQ(ask(kDisconnect), kDisconnected);
}

TEST_F(AgentRoutes, ConnectStopsTheRunningSession) {
    ASSERT_EQ(ask(connect_request(relay.base())), kConnected);
    ASSERT_TRUE(relay.session(1));
    Terminal first(relay.session(1));
    const pid_t first_bash = std::stoi(trim(first.run("echo $$")));
    const pid_t first_session = agent.background_process->pid();

    auto first_closed = std::async(std::launch::async, [&] { return first.wait_closed(); });
    ASSERT_EQ(ask(connect_request(relay.base(), "room-8")), kConnected);
    EXPECT_TRUE(process_gone(first_session));
    EXPECT_TRUE(wait_gone(first_bash));
    EXPECT_TRUE(first_closed.get());

    ASSERT_TRUE(relay.session(2));
    EXPECT_EQ(relay.session(2)->request().target, "/room-8");
    EXPECT_EQ(ask(kDisconnect), kDisconnected);
}

TEST_F(AgentRoutes, OutputArrivesWholeAcrossFrames) {
    ASSERT_EQ(ask(connect_request(relay.base())), kConnected);
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());

    // 80,000 bytes of two-byte characters: reads cut some of them in two.
    const std::string accents = term.run(R"(printf '%*s' 40000 '' | sed "s/ /$(printf '\303\251')/g")");
    std::size_t e_acute = 0;
    for (std::size_t at = accents.find("\xC3\xA9"); at != std::string::npos;
         at = accents.find("\xC3\xA9", at + 2)) {
        ++e_acute;
    }
    EXPECT_EQ(e_acute, 40000U);

    term.frame_sizes.clear();
    const std::string numbers = term.run("seq 1 30000");
    std::string expected;
    for (int i = 1; i <= 30000; ++i) {
        expected += std::to_string(i) + "\r\n";
    }
    EXPECT_TRUE(numbers == expected) << "got " << numbers.size() << " bytes, expected " << expected.size();
    EXPECT_GT(term.frame_sizes.size(), 5U);
    for (const auto size : term.frame_sizes) {
        EXPECT_LE(size, 20480U);
    }
    EXPECT_EQ(ask(kDisconnect), kDisconnected);
}

TEST_F(AgentRoutes, SessionEndsWhenTheAgentIsKilled) {
    // An agent of its own, a program started afresh, so it can be killed.
    test::RunningProgram agent_process({"/proc/self/exe", "test:agent-with-session", relay.base(), kRoom});
    ASSERT_TRUE(relay.session());
    Terminal term(relay.session());
    const pid_t bash = std::stoi(trim(term.run("echo $$")));
    const pid_t session = parent_of(bash);
    ASSERT_NE(session, agent_process.pid());

    agent_process.signal(SIGKILL);
    EXPECT_TRUE(agent_process.wait_exit(kWait));
    EXPECT_TRUE(wait_gone(session));
    EXPECT_TRUE(wait_gone(bash));
    EXPECT_TRUE(term.wait_closed());
}

// ---------------------------------------------------------------------------------------------------------
// Children start from a clean image however busy the agent is. A child that ran on in a plain fork of the
// agent inherited whatever lock another thread held at that moment (the allocator's, the resolver's, ...)
// and could hang for good; a child that executes a fresh program at once cannot.

// "SigBlk" and "SigIgn" of a process, and whether it leads a session of its own.
struct ProcessSignals {
    unsigned long long blocked = ~0ULL;
    unsigned long long ignored = ~0ULL;
    bool session_leader = false;
};

ProcessSignals signals_of(pid_t pid) {
    ProcessSignals out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            out.blocked = std::stoull(line.substr(7), nullptr, 16);
        } else if (line.starts_with("SigIgn:")) {
            out.ignored = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    out.session_leader = ::getsid(pid) == pid;
    return out;
}

// Whether the process has executed the agent in MODE, not just forked. MODE is any argument, not only the
// second: under an emulator the interpreter's own words come first.
bool runs_mode(pid_t pid, std::string_view mode) {
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        if (std::string_view(cmdline).substr(at, end - at) == mode) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The signal state of a child of the agent once it runs MODE with what it must have there (a session of its
// own, nothing blocked, SIGPIPE alone ignored), or the last state read when the deadline passes. Between
// fork and exec the child still has its parent's mask and ignored SIGPIPE (and ThreadSanitizer blocks
// every signal around a fork); under qemu-user /proc shows the emulator's own mask, which it blocks whole
// for moments while it handles a signal or a system call. A child that keeps a wrong state keeps it past
// the deadline.
ProcessSignals settled_signals_of(pid_t pid, std::string_view mode) {
    const auto settled = [&](const ProcessSignals& s) {
        return runs_mode(pid, mode) && s.session_leader && s.blocked == 0 &&
               s.ignored == 1ULL << (SIGPIPE - 1);
    };
    ProcessSignals s = signals_of(pid);
    for (const auto until = Clock::now() + kWait; !settled(s) && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s = signals_of(pid);
    }
    return s;
}

// Keeps threads busy with what a running agent does beside its jobs: allocating, logging, resolving names.
class BusyAgentThreads {
  public:
    BusyAgentThreads() {
        noise_.set_level(platform::LogLevel::DEBUG);
        noise_.add_handler(&discard_);
        threads_.emplace_back([this] {
            for (std::size_t round = 0; !done_; ++round) {
                std::vector<std::string> pieces;
                for (std::size_t i = 0; i < 64; ++i) {
                    pieces.emplace_back((round * 7 + i * 131) % 4096 + 1, 'x');
                }
            }
        });
        threads_.emplace_back([this] {
            for (std::size_t round = 0; !done_; ++round) {
                noise_.debug("a line that is formatted and dropped " + std::to_string(round));
            }
        });
        threads_.emplace_back([this] {
            while (!done_) {
                addrinfo* found = nullptr;
                if (::getaddrinfo("localhost", "80", nullptr, &found) == 0) {
                    ::freeaddrinfo(found);
                }
            }
        });
    }
    ~BusyAgentThreads() {
        done_ = true;
        for (auto& t : threads_) {
            t.join();
        }
        noise_.remove_handler(&discard_);
    }

  private:
    struct Discard final : platform::LogHandler {
        void emit(const platform::LogRecord& record) override {
            [[maybe_unused]] auto line = platform::format_log_line(record);
        }
    };
    Discard discard_;
    platform::Logger& noise_ = platform::Logger::get("BusyAgentThreads");
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

TEST(ChildStarts, SessionsAndJobsStartCleanWhileTheAgentIsBusy) {
    const char* asked = std::getenv("VOK_STRESS_STARTS");
    const int starts = asked != nullptr ? std::max(1, std::atoi(asked)) : 8;

    test::AgentEnv env;
    // Fakes first on PATH: dpkg knows no package, apt installs anything, and waits while <bin>/hold exists.
    test::TempDir bin;
    const auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = bin.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    };
    script("sudo", "exec \"$@\"\n");
    script("dpkg", "exit 1\n");
    script("apt", "while [ -f " + bin.path() + "/hold ]; do sleep 0.02; done\n");
    struct PathFirst {
        explicit PathFirst(const std::string& dir) { setenv("PATH", (dir + ":" + saved).c_str(), 1); }
        ~PathFirst() { setenv("PATH", saved.c_str(), 1); }
        const std::string saved = std::getenv("PATH");
    } path_first(bin.path());

    // A relay that answers the session's closing handshake, so each "disconnect" ends quickly.
    test::WsFixture relay([](WsFixtureSession& s) {
        while (s.recv(std::chrono::seconds(60))) {
        }
    });
    VokAgent agent(&env.daemon_logger);
    const auto ask = [&](const platform::Json& request) {
        return platform::to_json_text(agent.request_handler(request));
    };
    const platform::Json install = {{"type", "agent"},
                                    {"service", "install"},
                                    {"name", "stress"},
                                    {"version", "1"},
                                    {"software_type", "apt"}};
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };

    long long slowest_session = 0;
    long long slowest_job = 0;
    int sessions = 0;
    int jobs = 0;
    {
        // The running agent's threads block its stop signals, which it takes with sigwait; none of its
        // children may start with them blocked.
        struct StopSignalsBlocked {
            StopSignalsBlocked() {
                sigset_t stop;
                sigemptyset(&stop);
                sigaddset(&stop, SIGTERM);
                sigaddset(&stop, SIGINT);
                pthread_sigmask(SIG_BLOCK, &stop, &saved);
            }
            ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
            sigset_t saved{};
        } stop_signals_blocked;
        BusyAgentThreads busy;
        for (int i = 0; i < starts; ++i) {
            SCOPED_TRACE("start " + std::to_string(i + 1));
            auto begin = Clock::now();
            ASSERT_EQ(ask(connect_request(relay.url(""), "room-" + std::to_string(i))), kConnected);
            ASSERT_TRUE(relay.wait_for_request(static_cast<std::size_t>(i) + 1, kWait))
                << "the session did not reach the relay";
            slowest_session = std::max<long long>(slowest_session, ms(Clock::now() - begin));
            if (i == 0) {
                const pid_t session = agent.background_process->pid();
                const ProcessSignals s = settled_signals_of(session, kTerminalSessionMode);
                EXPECT_TRUE(runs_mode(session, kTerminalSessionMode));
                EXPECT_TRUE(s.session_leader);
                EXPECT_EQ(s.blocked, 0U);
                EXPECT_EQ(s.ignored, 1ULL << (SIGPIPE - 1));
            }
            ASSERT_EQ(ask(kDisconnect), kDisconnected);
            ++sessions;

            if (i == 0) {
                std::ofstream(bin.path() + "/hold");
            }
            begin = Clock::now();
            ASSERT_EQ(ask(install),
                      R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
            if (i == 0) {
                // The job, and what it runs, stay out of the agent's process group and signal mask.
                const pid_t job = agent.background_process->pid();
                const ProcessSignals s = settled_signals_of(job, kInstallationJobMode);
                EXPECT_TRUE(runs_mode(job, kInstallationJobMode)) << "the job did not start its program";
                EXPECT_TRUE(s.session_leader);
                EXPECT_NE(::getpgid(job), ::getpgrp());
                EXPECT_EQ(s.blocked, 0U);
                EXPECT_EQ(s.ignored, 1ULL << (SIGPIPE - 1));
                std::filesystem::remove(bin.path() + "/hold");
            }
            ASSERT_TRUE(agent.background_process->join_for(kWait)) << "the job did not end";
            EXPECT_EQ(WEXITSTATUS(agent.background_process->join()), 0);
            slowest_job = std::max<long long>(slowest_job, ms(Clock::now() - begin));
            ++jobs;
        }
    }
    std::cout << sessions << " sessions and " << jobs << " installation jobs started; slowest session "
              << slowest_session << " ms to the relay, slowest job " << slowest_job << " ms to its end\n";
    if (agent.background_process && !agent.background_process->join_for(kWait)) {
        agent.background_process->kill(SIGKILL);
    }
}

}  // namespace
}  // namespace vok
