// What /proc says about a running process: the figures a long-running agent must not let grow.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vok::test {

struct ProcStats {
    std::size_t fds = 0;          // entries in /proc/<pid>/fd
    std::size_t threads = 0;      // entries in /proc/<pid>/task
    std::size_t rss_kib = 0;      // VmRSS
    std::vector<pid_t> children;  // processes whose parent it is
    std::vector<pid_t> zombies;   // those of them in state Z

    // "fds=7 threads=2 rss=5120 KiB children=0 zombies=0"
    std::string describe() const;
};

// Throws std::runtime_error when the process is gone.
ProcStats proc_stats(pid_t pid);

// The VmRSS of `pid` in KiB.
std::size_t vm_rss_kib(pid_t pid);

// The open descriptors of `pid` with what they point to ("3 -> socket:[1234]"), for a failure message.
std::string describe_fds(pid_t pid);

}  // namespace vok::test

namespace vok::test {

// Bytes waiting on the two ends of a loopback TCP connection to `server_port` (from /proc/net/tcp): those
// the client has sent and the server not yet acknowledged (its window is full once this stays high), and
// those the server has received and not read. Summed over all such connections.
struct TcpBacklog {
    std::size_t client_unsent = 0;
    std::size_t server_unread = 0;
};
TcpBacklog tcp_backlog(unsigned short server_port);

}  // namespace vok::test
