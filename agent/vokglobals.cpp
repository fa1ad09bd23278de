#include "vokglobals.hpp"

#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/text_file.hpp"

namespace vok {

std::unique_ptr<VokGlobals> g;
bool g_initialized = false;

namespace {

const char* const kDefaultRootDirectory = "/usr/local/etc/vok/vokagent/";
const char* const kDefaultIpServiceUrl = "https://api.ipify.org";

std::string kernel_name() {
    utsname u{};
    return uname(&u) == 0 ? u.sysname : "Linux";
}

std::string machine_name() {
    utsname u{};
    return uname(&u) == 0 ? u.machine : "";
}

std::string cpu_brand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[12] = {};
    unsigned max_ext = __get_cpuid_max(0x80000000, nullptr);
    if (max_ext >= 0x80000004) {
        for (unsigned i = 0; i < 3; ++i) {
            __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
        }
        const std::string brand(reinterpret_cast<const char*>(regs), sizeof regs);
        return std::string(trim(brand.substr(0, brand.find('\0'))));
    }
#endif
    // Elsewhere the kernel tells what the processor reports.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    for (const char* key : {"model name", "Model", "Processor", "cpu model", "Hardware", "cpu"}) {
        cpuinfo.clear();
        cpuinfo.seekg(0);
        while (std::getline(cpuinfo, line)) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && trim(std::string_view(line).substr(0, colon)) == key) {
                return std::string(trim(std::string_view(line).substr(colon + 1)));
            }
        }
    }
    return "";
}

}  // namespace

std::optional<OsRelease> load_os_release(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    OsRelease values;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;  // not a setting
        }
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
        }
        while (!value.empty() && value.back() == '"') {
            value.remove_suffix(1);
        }
        values[std::string(line.substr(0, eq))] = std::string(value);
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return values;
}

std::string get_os_name(const std::string& os_release_path) {
    const auto release = load_os_release(os_release_path);
    if (!release) {
        return kernel_name();
    }
    const auto name = release->find("NAME");
    const auto version = release->find("VERSION_ID");
    // A file without NAME still names the system by the kernel; without VERSION_ID the name stands alone.
    std::string os = name != release->end() ? name->second : kernel_name();
    if (version != release->end()) {
        os += " " + version->second;
    }
    return os;
}

StaticInfo::StaticInfo(const std::string& os_release_path)
    : arch(machine_name()),
      cpu_name(cpu_brand()),
      cpu_count(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))),
      os_name(get_os_name(os_release_path)) {}

namespace {
std::string or_default(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }
}  // namespace

VokGlobals::VokGlobals(const Overrides& overrides)
    : STATIC_INFO(or_default(overrides.os_release_path, "/etc/os-release")),
      ROOT_DIRECTORY(or_default(overrides.root_directory, kDefaultRootDirectory)),
      ORGANIZATION_TOKEN_FILE(ROOT_DIRECTORY + "org_token"),
      DEVICE_TOKEN_FILE(ROOT_DIRECTORY + "device_token"),
      os_release_path(or_default(overrides.os_release_path, "/etc/os-release")),
      mount_table(or_default(overrides.mount_table, "/proc/mounts")),
      ip_service_url(or_default(overrides.ip_service_url, kDefaultIpServiceUrl)) {}

void initialize(const VokGlobals::Overrides& overrides) {
    if (g_initialized) {
        return;
    }
    g = std::make_unique<VokGlobals>(overrides);
    g_initialized = true;
}

platform::HeaderList get_agent_headers(const std::string& token) {
    return {
        {"User-Agent", g->AGENT_NAME + "/" + g->AGENT_VERSION},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer " + token},
    };
}

}  // namespace vok
