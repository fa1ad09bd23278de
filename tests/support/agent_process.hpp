// The real agent binary, run for end-to-end tests in a private mount namespace in which the agent's fixed
// directory /usr/local/etc/vok/vokagent is a test's temporary directory: the host is never touched.
//
// VOK_AGENT_LAUNCHER (words separated by spaces, e.g. "valgrind --tool=memcheck ...") runs the agent under
// that program instead of directly; the launcher must keep the process id (exec, no fork).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vok::test {

class AgentProcess {
public:
    // Whether this machine lets a test make a mount namespace (root and unshare).
    static bool can_run();

    // Starts the agent with `agent_dir` as its directory, with the test's environment plus `extra_env`
    // ("NAME=value" entries, which replace variables of the same name, e.g. a PATH with fake commands).
    explicit AgentProcess(const std::string& agent_dir, const std::vector<std::string>& extra_env = {});
    // Kills the agent if it still runs.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard error holds `text` (at least `times` times); false after `within`.
    bool wait_for(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(30),
                  size_t times = 1);
    size_t count(const std::string& text);
    std::string stderr_text();
    std::string stdout_text();

    // Whether VOK_AGENT_LAUNCHER is set: the agent then runs far slower than usual.
    static bool launched();

    void signal(int signum) const;
    // The exit status (or 128 + the signal that ended it) once the agent has ended; none after `within`.
    std::optional<int> wait_exit(std::chrono::milliseconds within = std::chrono::seconds(30));

private:
    void read_output(int fd, std::string& into);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_;
    std::string stdout_;
    std::thread stderr_reader_;
    std::thread stdout_reader_;
};

}  // namespace vok::test
