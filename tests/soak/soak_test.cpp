// The real agent kept busy for a while: a thousand control connections, a hundred terminal sessions and a
// hundred installations. Whatever one of them takes (descriptors, threads, child processes, memory) must be
// given back, so the agent looks the same at the end as after its first connection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>

#include "agent_process.hpp"
#include "e2e_agent.hpp"
#include "proc_stats.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"
#include "ws_fixture.hpp"

namespace vok {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::WsFixture;
using test::WsFixtureSession;

constexpr int kReconnections = 1000;
constexpr int kTerminalSessions = 100;
constexpr int kInstallations = 100;

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Rendezvous between a fixture handler and the test thread: the handler says where it is and waits until
// the test has looked at the agent.
struct Checkpoint {
    std::promise<void> reached;
    std::promise<void> measured;

    void arrive() {
        reached.set_value();
        measured.get_future().wait_for(120s);
    }
};

TEST(Soak, AgentGivesBackEverythingItTakes) {
    VOK_SKIP_UNLESS_AGENT_CAN_RUN();
    test::TempDir dir;
    test::TempDir bin;
    // Stand-ins for the package tools: nothing is installed, every step succeeds, and dpkg knows one
    // package, which lets the last request reap the last job without starting another.
    write_script(bin.path() + "/sudo", "exec \"$@\"\n");
    write_script(bin.path() + "/apt", "exit 0\n");
    write_script(bin.path() + "/reboot", "exit 0\n");
    write_script(bin.path() + "/dpkg",
                 "for name; do :; done  # the package name comes last, after \"--\"\n"
                 "[ \"$name\" = soak-present ] && { echo 'Version: 1.0'; exit 0; }\n"
                 "echo \"dpkg-query: package '$name' is not installed\" >&2; exit 1\n");

    // The relay counts sessions that showed it terminal output, then stays until the session leaves.
    std::atomic<int> sessions_with_output{0};
    WsFixture relay([&](WsFixtureSession& s) {
        bool counted = false;
        while (auto frame = s.recv(60s)) {
            if (!counted && frame->find(R"("type": "pty")") != std::string::npos) {
                counted = true;
                ++sessions_with_output;
            }
        }
    });

    Checkpoint start;
    Checkpoint end;
    std::atomic<int> connections{0};
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    AgentProcess* agent_ptr = nullptr;
    auto expect = [&](WsFixtureSession& s, const std::string& request, const std::string& answer) {
        s.send_text(request);
        const auto got = s.recv(60s);
        if (got && *got == answer) {
            ++answered;
            return true;
        }
        ++failures;
        ADD_FAILURE() << request << " got " << got.value_or("no answer");
        return false;
    };
    auto run_jobs = [&](WsFixtureSession& s) {
        const std::string connected =
            R"({"ok": true, "message": "connected", "type": "agent", "service": "terminal"})";
        const std::string disconnected =
            R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})";
        for (int i = 1; i <= kTerminalSessions; ++i) {
            if (!expect(s, test::terminal_connect(relay.url(""), "soak-" + std::to_string(i)), connected)) {
                return;
            }
            // Disconnect only once the shell has been seen: the session has all its parts by then.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (sessions_with_output < i && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            if (!expect(s, test::kTerminalDisconnect, disconnected)) {
                return;
            }
        }
        const std::string installing =
            R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})";
        for (int i = 1; i <= kInstallations; ++i) {
            const std::string name = "soak-pkg-" + std::to_string(i);
            const std::string install = platform::to_json_text(platform::Json{{"type", "agent"},
                                                                              {"service", "install"},
                                                                              {"name", name},
                                                                              {"version", "1"},
                                                                              {"software_type", "apt"}});
            if (!expect(s, install, installing) ||
                !agent_ptr->wait_for("Successfully installed " + name + "\n", 60s)) {
                return;
            }
            // The job ends right after its last line, and the agent reaps it at once; until then the next
            // request would be refused. A job whose main thread shows as a zombie may still have threads
            // ending: only a reaped job is gone.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            for (auto st = test::proc_stats(agent_ptr->pid());
                 !st.children.empty() && std::chrono::steady_clock::now() < deadline;
                 st = test::proc_stats(agent_ptr->pid())) {
                std::this_thread::sleep_for(5ms);
            }
        }
        // Reaps the last job (ended, not yet waited for) without starting a new one.
        expect(
            s,
            R"({"type": "agent", "service": "install", "name": "soak-present", "version": "1", "software_type": "apt"})",
            R"({"ok": true, "message": "Package already installed", "type": "agent", "service": "install"})");
    };

    WsFixture control([&](WsFixtureSession& s) {
        const int n = ++connections;
        if (n == 1) {
            expect(s, test::kCheapRequest, test::kCheapAnswer);
            start.arrive();
            s.close();
        } else if (n <= 1 + kReconnections) {
            expect(s, test::kCheapRequest, test::kCheapAnswer);
            s.close();  // a graceful end: the agent reconnects at once
        } else {
            run_jobs(s);
            end.arrive();
            s.hold(120s);
        }
    });
    dir.write("device_token", test::device_token_for(control.url("/ws")));

    AgentProcess agent(dir.path(), {"PATH=" + bin.path() + ":" + std::getenv("PATH")});
    agent_ptr = &agent;

    ASSERT_EQ(start.reached.get_future().wait_for(60s), std::future_status::ready) << agent.stderr_text();
    ASSERT_TRUE(agent.wait_for("VokWebsocket - DEBUG - recv", 30s, 2));
    const test::ProcStats before = test::proc_stats(agent.pid());
    const std::string fds_before = test::describe_fds(agent.pid());
    start.measured.set_value();

    ASSERT_EQ(end.reached.get_future().wait_for(300s), std::future_status::ready)
        << "the soak did not finish";
    // The thread that reaped the last job ends just after the job is gone from the agent's children: the
    // figures count once it has.
    test::ProcStats after = test::proc_stats(agent.pid());
    test::wait_until([&] {
        after = test::proc_stats(agent.pid());
        return after.threads <= before.threads;
    });
    end.measured.set_value();

    std::cout << "connections " << connections << ", answers " << answered
              << ", terminal sessions with output " << sessions_with_output << "\n"
              << "start: " << before.describe() << "\nend:   " << after.describe() << "\n";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(connections, kReconnections + 2);
    EXPECT_EQ(sessions_with_output, kTerminalSessions);
    EXPECT_EQ(agent.count("Retry in"), 0u);
    // The agent opens its own program at its first child and keeps it: every later child starts from it.
    const std::string fds_after = test::describe_fds(agent.pid());
    const auto holds_program = [](const std::string& fds) {
        return fds.find("-> " VOK_BINARY_DIR "/vokagent\n") != std::string::npos;
    };
    const std::size_t program_fd = holds_program(fds_after) && !holds_program(fds_before) ? 1 : 0;
    EXPECT_EQ(after.fds, before.fds + program_fd) << "start:\n" << fds_before << "end:\n" << fds_after;
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_TRUE(after.children.empty());
    EXPECT_TRUE(after.zombies.empty());
    EXPECT_LE(after.rss_kib, before.rss_kib + 1024)
        << "VmRSS grew by " << after.rss_kib - before.rss_kib << " KiB";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(20s), 0);
}

}  // namespace
}  // namespace vok
