#include "agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vok::test {
namespace {

// A tmpfs over /usr/local/etc hides the host's copy; the test's directory is bound in as the agent's.
const char* const kNamespaceScript =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 vok-test /usr/local/etc\n"
    "mkdir -p /usr/local/etc/vok/vokagent\n"
    "mount --bind \"$1\" /usr/local/etc/vok/vokagent\n"
    "agent=\"$2\"\n"
    "shift 2\n"
    "exec \"$@\" \"$agent\"\n";

std::string agent_binary() { return std::string(VOK_BINARY_DIR) + "/vokagent"; }

std::vector<std::string> launcher_words() {
    std::vector<std::string> words;
    const char* launcher = std::getenv("VOK_AGENT_LAUNCHER");
    std::istringstream in(launcher != nullptr ? launcher : "");
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The test's environment with `extra` laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

bool AgentProcess::can_run() {
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 && access("/usr/local/etc", F_OK) == 0;
}

bool AgentProcess::launched() { return !launcher_words().empty(); }

AgentProcess::AgentProcess(const std::string& agent_dir, const std::vector<std::string>& extra_env) {
    int err_pipe[2];
    int out_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string binary = agent_binary();
    // Everything the child needs is built before the fork: the test process has threads.
    std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     kNamespaceScript, "sh", agent_dir, binary};
    for (auto& word : launcher_words()) {
        args.push_back(std::move(word));
    }
    const std::vector<std::string> env = environment_with(extra_env);
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve("/usr/bin/unshare", argv.data(), envp.data());
        _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);
    stderr_reader_ = std::thread([this, fd = err_pipe[0]] { read_output(fd, stderr_); });
    stdout_reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd, stdout_); });
}

AgentProcess::~AgentProcess() {
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(30));
    }
    stderr_reader_.join();
    stdout_reader_.join();
}

void AgentProcess::read_output(int fd, std::string& into) {
    std::vector<char> buf(1 << 16);
    while (true) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        {
            std::lock_guard lock(mutex_);
            into.append(buf.data(), static_cast<size_t>(n));
        }
        changed_.notify_all();
    }
    close(fd);
}

size_t AgentProcess::count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (size_t pos = stderr_.find(text); pos != std::string::npos; pos = stderr_.find(text, pos + 1)) {
        ++n;
    }
    return n;
}

bool AgentProcess::wait_for(const std::string& text, std::chrono::milliseconds within, size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Each pass looks only at what arrived since the last one: a log of hundreds of MB (a big forwarded
    // answer is logged whole) would otherwise be searched again for every piece the reader appends.
    size_t found = 0;
    size_t from = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        for (size_t pos = stderr_.find(text, from); pos != std::string::npos; pos = stderr_.find(text, pos + 1)) {
            ++found;
            from = pos + 1;
        }
        if (found >= times) {
            return true;
        }
        // A match not found yet can only begin in the last text.size() - 1 characters.
        if (stderr_.size() >= text.size()) {
            from = std::max(from, stderr_.size() - text.size() + 1);
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (size_t pos = stderr_.find(text, from); pos != std::string::npos; pos = stderr_.find(text, pos + 1)) {
                ++found;
            }
            return found >= times;
        }
    }
}

std::string AgentProcess::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::string AgentProcess::stdout_text() {
    std::lock_guard lock(mutex_);
    return stdout_;
}

void AgentProcess::signal(int signum) const { ::kill(pid_, signum); }

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!exit_status_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_status_;
}

}  // namespace vok::test
