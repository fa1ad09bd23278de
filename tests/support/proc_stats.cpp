/*
 * Reads a process's descriptor count, thread count, resident memory and direct children from
 * /proc, and sums the queued bytes of loopback TCP connections from /proc/net/tcp. proc_stats
 * combines entries on the fd and task directories, vm_rss_kib, and a scan of every numeric /proc
 * entry whose stat names the pid as parent. describe and describe_fds turn these figures into text
 * for failure messages. Each call reads /proc afresh and keeps nothing between calls.
 */
#include "proc_stats.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vok::test {
namespace fs = std::filesystem;

namespace {

// Counts the entries of `dir` (the iterator never yields "." or ".."), throwing when the directory
// cannot be opened or read, as happens once the process is gone; when the pid is the calling
// process, the descriptor this iterator holds is counted too.
std::size_t entries(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        ++n;
    }
    if (ec) {
        throw std::runtime_error("cannot list " + dir + ": " + ec.message());
    }
    return n;
}

// State and parent from /proc/<pid>/stat; the command name may hold spaces and parentheses, so the fields
// are read after its last ')'.
bool read_stat(const std::string& pid_dir, char& state, pid_t& parent) {
    std::ifstream in(pid_dir + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(line.substr(close + 1));
    // For "42 (a) b) S 7 ..." the last ')' is the one after "b", so the rest " S 7 ..." yields
    // state 'S' and parent 7.
    return static_cast<bool>(rest >> state >> parent);
}

}  // namespace

std::size_t vm_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            // stoul skips the whitespace after "VmRSS:" and stops at " kB", so "VmRSS:\t  5120 kB"
            // gives 5120.
            return std::stoul(line.substr(6));
        }
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

ProcStats proc_stats(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcStats stats;
    stats.fds = entries(dir + "/fd");
    stats.threads = entries(dir + "/task");
    stats.rss_kib = vm_rss_kib(pid);
    // This iterator has no error_code, so a failure to list /proc throws filesystem_error.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips non-process entries such as "self" or "net", whose names are not all digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        char state = 0;
        pid_t parent = 0;
        // read_stat fails for a process that exited between listing and reading, so such an entry
        // is skipped.
        if (read_stat(entry.path(), state, parent) && parent == pid) {
            stats.children.push_back(std::stoi(name));
            if (state == 'Z') {
                stats.zombies.push_back(std::stoi(name));
            }
        }
    }
    return stats;
}

std::string ProcStats::describe() const {
    return "fds=" + std::to_string(fds) + " threads=" + std::to_string(threads) +
           " rss=" + std::to_string(rss_kib) + " KiB children=" + std::to_string(children.size()) +
           " zombies=" + std::to_string(zombies.size());
}

std::string describe_fds(pid_t pid) {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out += entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), ec).string() + "\n";
    }
    return out;
}

}  // namespace vok::test

namespace vok::test {

TcpBacklog tcp_backlog(unsigned short server_port) {
    TcpBacklog backlog;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // "  3: 0100007F:9C41 0100007F:D2B0 01 00000000:00000000 ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // Only rows whose state column is "01" count; the header line was consumed above, and a
        // short or malformed row is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues) || state != "01") {
            continue;
        }
        // Addresses and ports are hexadecimal, so "0100007F:9C41" gives port 0x9C41 = 40001.
        const auto port_of = [](const std::string& address) {
            return static_cast<unsigned short>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        // The queue column is "tx:rx" in hexadecimal; "00000010:00000000" gives tx 16 and rx 0.
        const std::size_t tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        const std::size_t rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        // A loopback connection shows up as two rows, one per end: the server's row has the server
        // port as local, the client's row has it as remote.
        if (port_of(local) == server_port) {
            backlog.server_unread += rx;
        } else if (port_of(remote) == server_port) {
            backlog.client_unsent += tx;
        }
    }
    return backlog;
}

}  // namespace vok::test
