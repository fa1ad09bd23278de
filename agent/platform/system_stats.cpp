#include "platform/system_stats.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace vok::platform {
namespace {

[[noreturn]] void fail(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// /proc files are small; one read loop without stdio keeps a report cheap.
std::string read_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail("cannot open " + path, errno);
    }
    std::string content;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read " + path, errno);
        }
        if (n == 0) {
            return content;
        }
        content.append(buf, static_cast<size_t>(n));
    }
}

// Calls `f` with each line of `text`.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// Splits at runs of spaces and tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) {
            return fields;
        }
        const size_t end = line.find_first_of(" \t", pos);
        fields.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
        if (end == std::string_view::npos) {
            return fields;
        }
        pos = end;
    }
}

bool parse_u64(std::string_view text, std::uint64_t& value) {
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// The mount table writes space, tab, newline and backslash as octal escapes (\040 ...).
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

CpuTimes read_cpu_times(const std::string& proc_stat) {
    const std::string content = read_file(proc_stat);
    const std::string_view first(content.data(), content.find('\n'));
    const auto fields = fields_of(first);
    if (fields.size() < 5 || fields[0] != "cpu") {
        throw std::runtime_error("unexpected first line in " + proc_stat);
    }
    // user nice system idle iowait irq softirq steal [guest guest_nice]: guest time is already counted
    // in user and nice, so it is left out of the total.
    CpuTimes times;
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
        std::uint64_t v = 0;
        if (!parse_u64(fields[i], v)) {
            throw std::runtime_error("unexpected CPU times in " + proc_stat);
        }
        times.total += v;
        if (i != 4 && i != 5) {  // idle and iowait are not busy
            times.busy += v;
        }
    }
    return times;
}

double cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
    if (after.total <= before.total) {
        return 0.0;
    }
    const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
    const double percent = 100.0 * busy / static_cast<double>(after.total - before.total);
    return percent > 100.0 ? 100.0 : percent;
}

MemoryStats read_memory(const std::string& meminfo) {
    const std::string content = read_file(meminfo);
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
    bool has_total = false;
    bool has_free = false;
    bool has_available = false;
    for_each_line(content, [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() < 2) {
            return;
        }
        std::uint64_t kib = 0;
        if (!parse_u64(fields[1], kib)) {
            return;
        }
        if (fields[0] == "MemTotal:") {
            total = kib * 1024, has_total = true;
        } else if (fields[0] == "MemFree:") {
            free = kib * 1024, has_free = true;
        } else if (fields[0] == "MemAvailable:") {
            available = kib * 1024, has_available = true;
        }
    });
    if (!has_total || !has_free) {
        throw std::runtime_error("MemTotal or MemFree missing in " + meminfo);
    }
    MemoryStats stats;
    stats.total = total;
    stats.free = free;
    stats.available = has_available ? available : free;  // kernels before 3.14 lack MemAvailable
    if (stats.available > total) {
        stats.available = total;
    }
    stats.used = total - stats.available;
    stats.used_percent =
        total > 0 ? 100.0 * static_cast<double>(stats.used) / static_cast<double>(total) : 0.0;
    return stats;
}

std::vector<Partition> physical_partitions(const std::string& mount_table, const std::string& filesystems) {
    std::set<std::string, std::less<>> physical;
    for_each_line(read_file(filesystems), [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() == 1) {
            physical.emplace(fields[0]);  // a "nodev" file system has two fields
        }
    });
    std::vector<Partition> partitions;
    for_each_line(read_file(mount_table), [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() < 4 || physical.find(fields[2]) == physical.end()) {
            return;
        }
        partitions.push_back({unescape_mount_field(fields[0]), unescape_mount_field(fields[1]),
                              std::string(fields[2]), std::string(fields[3])});
    });
    return partitions;
}

DiskUsage disk_usage(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        fail("cannot read the usage of " + path, errno);
    }
    DiskUsage usage;
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    usage.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
    usage.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    usage.used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * unit;
    const std::uint64_t usable = usage.used + usage.free;
    usage.used_percent =
        usable > 0 ? 100.0 * static_cast<double>(usage.used) / static_cast<double>(usable) : 0.0;
    return usage;
}

}  // namespace vok::platform
