// System statistics read straight from the kernel's interfaces: /proc/stat, /proc/meminfo, the mount table,
// /proc/filesystems and statvfs. Every function reads afresh and throws std::runtime_error with the file or
// path and the reason when the kernel's answer cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok::platform {

// Cumulative CPU times of all CPUs together, in clock ticks.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
CpuTimes read_cpu_times(const std::string& proc_stat);
// Utilisation in percent between two readings; 0 when no time passed.
double cpu_percent_between(const CpuTimes& before, const CpuTimes& after);

// Memory in bytes with the definitions of free(1): used = total - available.
struct MemoryStats {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t free = 0;
    std::uint64_t used = 0;
    double used_percent = 0;
};
MemoryStats read_memory(const std::string& meminfo);

struct Partition {
    std::string device;
    std::string mount_point;
    std::string fs_type;
    std::string options;
};
// Mounted partitions of physical devices, in the mount table's order: those whose file system type the
// kernel does not mark "nodev" in /proc/filesystems.
std::vector<Partition> physical_partitions(const std::string& mount_table, const std::string& filesystems);

// Disk usage in bytes with the definitions of df: free is the space unprivileged users may still use, and
// used_percent = used / (used + free).
struct DiskUsage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double used_percent = 0;
};
DiskUsage disk_usage(const std::string& path);

}  // namespace vok::platform
