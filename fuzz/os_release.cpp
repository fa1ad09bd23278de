// The os-release reader on arbitrary file contents, read from a memory file through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vokglobals.hpp"

namespace {

struct MemoryFile {
    MemoryFile()
        : fd(::memfd_create("os-release", MFD_CLOEXEC)), path("/proc/self/fd/" + std::to_string(fd)) {
        if (fd < 0) {
            std::abort();
        }
    }
    int fd;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    const std::string& path = file.path;
    if (::ftruncate(file.fd, 0) != 0 || ::pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const auto release = vok::load_os_release(path);
    if (!release) {
        std::abort();  // the file is there and readable
    }
    for (const auto& [key, value] : *release) {
        // One setting per line, split at its first "=", quotes gone from the ends of the value.
        if (key.find_first_of("=\n") != std::string::npos || value.find('\n') != std::string::npos ||
            (!value.empty() && (value.front() == '"' || value.back() == '"'))) {
            std::abort();
        }
    }
    const std::string os = vok::get_os_name(path);
    const auto name = release->find("NAME");
    if (name != release->end() && os.compare(0, name->second.size(), name->second) != 0) {
        std::abort();
    }
    return 0;
}
