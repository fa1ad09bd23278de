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

// Gives this process a private mount namespace in which /usr/local/etc is an empty tmpfs, so the agent's
// fixed directory /usr/local/etc/vok/vokagent can hold a device token without touching the host. Needs
// root, and must run before the process starts any thread (unsharing the mount namespace also unshares
// the file-system attributes, which a multithreaded process cannot do).
class PrivateAgentDir {
  public:
    static bool can_run();

    PrivateAgentDir();
    const std::string& path() const { return path_; }
    // Makes `host` resolve to 127.0.0.1 in this namespace (an /etc/hosts of our own bound over the host's),
    // so a lookup of an outside service fails at once on loopback instead of going to the internet.
    void map_to_loopback(const std::string& host);
    void write(const std::string& name, const std::string& content) const;

  private:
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
