/*
 * Gives the benchmarks four helpers: nearest-rank statistics over a sorted copy of the samples, a
 * re-exec into the sandbox script, an agent child process that its destructor reaps, and readers
 * of /proc text files. `enter` must run before anything else in main, because on the outside path
 * `execv` replaces the whole process; the private constructor is reached only on the inside path.
 * An `AgentChild` owns its pid from the fork until its destructor has waited for it. The /proc
 * readers give an empty map or 0 when a directory or file cannot be opened.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent_process.hpp"

namespace vok::bench {
namespace {

// The constructor requires this path to exist once VOK_SANDBOXED is set.
const char* const kAgentDir = "/usr/local/etc/vok/vokagent";

}  // namespace

// With an even count this picks one of the two middle samples, not their mean: for 4 samples the
// index is 0.5*3+0.5 = 2, the upper middle.
double median(std::vector<double> samples) {
    return percentile(std::move(samples), 0.5);
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    // Adding 0.5 before truncation rounds p*(n-1) to the nearest index: 1000 samples at p=0.99
    // give 989.01+0.5, so index 989. Sorting touches only the by-value copy.
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5)];
}

bool PrivateAgentDir::can_run() {
    return test::AgentProcess::can_run();
}

PrivateAgentDir PrivateAgentDir::enter(int argc, char** argv,
                                       const std::vector<std::string>& loopback_hosts) {
    // The presence of VOK_SANDBOXED alone marks the re-executed run, which only checks the
    // directory.
    if (std::getenv("VOK_SANDBOXED") != nullptr) {
        return PrivateAgentDir();
    }
    const std::string script = test::AgentProcess::sandbox_script();
    // The script execs its command from a shell, whose /proc/self/exe is the shell: name this program's file.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> args = {script};
    for (const auto& host : loopback_hosts) {
        // Each host adds an option pair ahead of "--", so the script reads all its options before
        // the command.
        args.insert(args.end(), {"--loopback", host});
    }
    args.insert(args.end(), {"--", self});
    // argv[0] is dropped (std::min guards argc == 0) because `self` takes its place; the other
    // arguments pass unchanged.
    args.insert(args.end(), argv + std::min(argc, 1), argv + argc);
    std::vector<char*> c_args;
    for (auto& arg : args) {
        // The pointers point into `args`, which must outlive the execv; the null entry ends the
        // list, as execv requires.
        c_args.push_back(arg.data());
    }
    c_args.push_back(nullptr);
    execv(script.c_str(), c_args.data());
    // execv returns only on failure, so errno here holds its reason.
    throw std::system_error(errno, std::generic_category(), "exec " + script);
}

PrivateAgentDir::PrivateAgentDir() : path_(kAgentDir) {
    if (access(kAgentDir, F_OK) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                std::string("VOK_SANDBOXED is set but there is no ") + kAgentDir);
    }
}

void PrivateAgentDir::write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of this statement, before chmod sets
    // 0600 whatever mode the file was created with.
    std::ofstream(path_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
    chmod((path_ + "/" + name).c_str(), 0600);
}

AgentChild::AgentChild(const std::string& log_path) {
    const std::string binary = std::string(VOK_BINARY_DIR) + "/vokagent";
    // O_APPEND lets another writer append to the same file; O_CLOEXEC keeps this descriptor out of
    // the exec, while the dup2 copies in the child lose that flag and survive.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + log_path);
    }
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited across fork and exec, so it is emptied here to let the
        // agent receive SIGTERM.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(binary.c_str(), "vokagent", static_cast<char*>(nullptr));
        // _exit skips the parent's atexit handlers and the stdio buffers copied by fork; 127 marks
        // a failed exec.
        _exit(127);
    }
    // The parent closes its copy whether or not the fork succeeded; the child keeps its own.
    close(log);
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
}

AgentChild::~AgentChild() {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s, then sends SIGKILL and waits blocking, so no zombie is
    // left.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// The "Key: value kB" lines of a /proc file, in KiB.
std::map<std::string, long> kib_lines(const std::string& path) {
    std::map<std::string, long> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || !line.ends_with(" kB")) {
            continue;
        }
        // std::stol skips the leading blanks and stops at " kB": "VmRSS:    1234 kB" gives VmRSS =
        // 1234. Lines without " kB", such as "Threads: 4", are skipped.
        values[line.substr(0, colon)] = std::stol(line.substr(colon + 1));
    }
    return values;
}

}  // namespace

std::map<std::string, long> proc_status_kib(pid_t pid) {
    return kib_lines("/proc/" + std::to_string(pid) + "/status");
}

std::map<std::string, long> smaps_rollup_kib(pid_t pid) {
    return kib_lines("/proc/" + std::to_string(pid) + "/smaps_rollup");
}

long context_switches(pid_t pid) {
    long switches = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                switches += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return switches;
}

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold blanks) in parentheses: state is the 3rd field,
    // utime and stime the 14th and 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    // rfind finds the last ')', so a ')' inside the command name does no harm; the token after ")
    // " is field 3. The loop drops fields 3 to 13, so the next two reads get fields 14 and 15.
    for (int field = 3; field < 14; ++field) {
        fields >> skip;
    }
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

std::map<std::string, long> resident_by_mapping(pid_t pid) {
    std::map<std::string, long> resident;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::string mapping;
    while (std::getline(in, line)) {
        if (line.starts_with("Rss:")) {
            // The text after "Rss:" parses like a kB line; mappings with the same path add
            // together.
            resident[mapping] += std::stol(line.substr(4));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                   line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode   path"
            std::istringstream fields(line);
            std::string skip;
            // A header line starts with a hex digit and has its '-' before its first blank; a
            // field line such as "Anonymous: 0 kB" also starts with a hex digit but has no '-'.
            // After five fields, getline takes the rest of the line as the path, which may hold
            // blanks.
            fields >> skip >> skip >> skip >> skip >> skip;
            std::getline(fields >> std::ws, mapping);
            if (mapping.empty()) {
                mapping = "[anon]";
            }
        }
    }
    return resident;
}

std::vector<pid_t> child_pids(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child;
        // Each thread's file lists only the children that thread created, so every task is read.
        while (in >> child) {
            children.push_back(child);
        }
    }
    return children;
}

}  // namespace vok::bench
