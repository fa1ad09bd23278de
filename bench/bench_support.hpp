// Shared pieces of the benchmarks that run the real agent binary: sample statistics, a private agent
// directory, the agent as a child process, and its memory figures from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vok::bench {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples);
// The sample below which the fraction `p` of the samples lie (0 <= p <= 1).
double percentile(std::vector<double> samples, double p);

// The agent's fixed directory /usr/local/etc/vok/vokagent in a private mount namespace whose /usr/local/etc
// is an empty tmpfs (scripts/sandboxed-agent), so it can hold a device token without touching the host.
class PrivateAgentDir {
  public:
    // Whether this machine can run a program in one (root, unshare and the script).
    static bool can_run();
    // Called first thing in main. Outside such a namespace (no VOK_SANDBOXED), runs this program again with
    // the same arguments and process id through the script, each of `loopback_hosts` resolving to 127.0.0.1
    // in there (so a lookup of an outside service fails at once on loopback instead of going to the
    // internet), and does not return; inside, returns the directory.
    static PrivateAgentDir enter(int argc, char** argv, const std::vector<std::string>& loopback_hosts = {});

    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const;

  private:
    PrivateAgentDir();

    std::string path_;
};

// The real agent binary of this build tree, started straight from this process (so it shares the private
// namespace), its standard output and error appended to `log_path`. Ended by SIGTERM, or SIGKILL when it
// does not end within a few seconds.
class AgentChild {
  public:
    explicit AgentChild(const std::string& log_path);
    ~AgentChild();
    AgentChild(const AgentChild&) = delete;
    AgentChild& operator=(const AgentChild&) = delete;

    pid_t pid() const { return pid_; }
    // Taken just before the fork that leads to the exec.
    Clock::time_point started() const { return started_; }

  private:
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// The "Key: value kB" lines of /proc/<pid>/status, in KiB; empty when the process is gone.
std::map<std::string, long> proc_status_kib(pid_t pid);
// The same of /proc/<pid>/smaps_rollup (Rss, Pss, Private_Clean, Private_Dirty...).
std::map<std::string, long> smaps_rollup_kib(pid_t pid);
// Context switches of all the process's threads so far (voluntary and involuntary), each a wake-up.
long context_switches(pid_t pid);
// CPU time of the process so far (user and system, all threads), in clock ticks.
long cpu_ticks(pid_t pid);
// Resident KiB of each mapped file (anonymous mappings as "[anon]"), from /proc/<pid>/smaps.
std::map<std::string, long> resident_by_mapping(pid_t pid);
// The direct children of `pid` (their pids), from /proc/<pid>/task/*/children.
std::vector<pid_t> child_pids(pid_t pid);

}  // namespace vok::bench
