// What the machine and the user the agent runs as are: the kernel's names, the processor's own brand string,
// the host name, the user's account, and a file's identity. Each asks the kernel afresh.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace vok::platform {

// uname(2): the kernel's name ("Linux") and the machine's hardware name ("x86_64", "aarch64", "armv7l").
struct KernelNames {
    std::string system;
    std::string machine;
};
// Never fails: a uname that fails leaves both empty.
KernelNames kernel_names();

// The brand string the processor itself reports (CPUID leaves 0x80000002-4 on x86), trimmed; empty where the
// processor has none (every other architecture), in which case /proc/cpuinfo is what names it.
std::string processor_brand();

// Processors online now (at least 1).
int online_processors();

// gethostname(2). Throws std::system_error when the kernel refuses.
std::string host_name();

// The password database's entry of the effective user; none when there is none.
struct UserAccount {
    std::string name;
    std::string home;
    std::string shell;
};
std::optional<UserAccount> effective_user();

// What changes when a file is written anew, even with the same content: its identity, size and modification
// time. None when there is no such file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::timespec modified{};

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace vok::platform
