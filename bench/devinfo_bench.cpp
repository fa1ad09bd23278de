// One device report (without the public-IP lookup) against a bare read of the same kernel sources.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vokglobals.hpp"

namespace {

std::string slurp(const char* path) {
    std::string out;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void BM_DeviceReport(benchmark::State& state) {
    vok::initialize();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vok::g->get_dev_info(false));
    }
}
BENCHMARK(BM_DeviceReport);

// The floor: the same files read and the same partitions queried, with no parsing beyond finding the
// mount points.
void BM_BareKernelReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(slurp("/proc/stat"));
        benchmark::DoNotOptimize(slurp("/proc/meminfo"));
        benchmark::DoNotOptimize(slurp("/proc/filesystems"));
        const std::string mounts = slurp("/proc/self/mounts");
        size_t pos = 0;
        while (pos < mounts.size()) {
            const size_t end = mounts.find('\n', pos);
            const size_t a = mounts.find(' ', pos);
            const size_t b = mounts.find(' ', a + 1);
            if (mounts.compare(pos, 5, "/dev/") == 0) {
                struct statvfs st {};
                statvfs(mounts.substr(a + 1, b - a - 1).c_str(), &st);
                benchmark::DoNotOptimize(st);
            }
            pos = end == std::string::npos ? mounts.size() : end + 1;
        }
    }
}
BENCHMARK(BM_BareKernelReads);

}  // namespace

BENCHMARK_MAIN();
