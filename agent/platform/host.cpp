/*
 * Asks the kernel or C library afresh on each call and keeps no state; failures give empty or
 * absent results, except a refused gethostname, which goes to throw_errno.
 */
#include "platform/host.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/text_file.hpp"
#include "platform/unique_fd.hpp"

namespace vok::platform {

KernelNames kernel_names() {
    utsname u{};
    if (::uname(&u) != 0) {
        return {};
    }
    return {u.sysname, u.machine};
}

std::string processor_brand() {
#if defined(__x86_64__) || defined(__i386__)
    // Three leaves of four registers fill these 48 bytes, in leaf and register order.
    unsigned regs[12] = {};
    const unsigned highest_extended = __get_cpuid_max(0x80000000, nullptr);
    if (highest_extended >= 0x80000004) {
        for (unsigned i = 0; i < 3; ++i) {
            __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
        }
        const std::string brand(reinterpret_cast<const char*>(regs), sizeof regs);
        // The text ends at its first NUL; with none, all 48 bytes are trimmed and kept.
        return std::string(trim(brand.substr(0, brand.find('\0'))));
    }
#endif
    return {};
}

int online_processors() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, so any count below 1 becomes 1.
    return count > 0 ? static_cast<int>(count) : 1;
}

std::string host_name() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the name is
    // cut short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        throw_errno("gethostname");
    }
    return name;
}

std::optional<UserAccount> effective_user() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A nonzero return, such as a buffer too small, and a missing entry both give none.
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    return UserAccount{text(entry.pw_name), text(entry.pw_dir), text(entry.pw_shell)};
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace vok::platform
