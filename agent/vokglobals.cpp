#include "vokglobals.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/http_client.hpp"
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
      mount_table(or_default(overrides.mount_table, "/proc/self/mounts")),
      ip_service_url(or_default(overrides.ip_service_url, kDefaultIpServiceUrl)),
      proc_stat(or_default(overrides.proc_stat, "/proc/stat")),
      meminfo(or_default(overrides.meminfo, "/proc/meminfo")),
      filesystems(or_default(overrides.filesystems, "/proc/filesystems")) {
    try {
        cpu_baseline_ = platform::read_cpu_times(proc_stat);  // the first report measures from here
    } catch (const std::exception&) {
        // the first report then fails on its own reading, with the reason
    }
}

namespace {

constexpr auto kIpLookupTimeout = std::chrono::seconds(10);

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

Json measurement(const char* name, Json fields) {
    Json record = Json::object();
    record["measurement"] = name;
    record["fields"] = std::move(fields);
    return record;
}

}  // namespace

double VokGlobals::get_cpu_percent() {
    const platform::CpuTimes now = platform::read_cpu_times(proc_stat);
    const double percent = platform::cpu_percent_between(cpu_baseline_, now);
    cpu_baseline_ = now;
    return percent;
}

double VokGlobals::get_memory_total() { return mebibytes(platform::read_memory(meminfo).total); }
double VokGlobals::get_memory_used() { return mebibytes(platform::read_memory(meminfo).used); }
double VokGlobals::get_memory_available() { return mebibytes(platform::read_memory(meminfo).available); }
double VokGlobals::get_memory_free() { return mebibytes(platform::read_memory(meminfo).free); }
double VokGlobals::get_memory_percent() { return platform::read_memory(meminfo).used_percent; }
double VokGlobals::get_disk_total(const std::string& path) { return mebibytes(platform::disk_usage(path).total); }
double VokGlobals::get_disk_used(const std::string& path) { return mebibytes(platform::disk_usage(path).used); }
double VokGlobals::get_disk_free(const std::string& path) { return mebibytes(platform::disk_usage(path).free); }
double VokGlobals::get_disk_percent(const std::string& path) { return platform::disk_usage(path).used_percent; }

Json VokGlobals::get_disk_info() {
    Json records = Json::array();
    std::vector<std::string> reported;
    for (const auto& partition : platform::physical_partitions(mount_table, filesystems)) {
        if (partition.options.find("nodev") != std::string::npos) {
            continue;
        }
        if (std::find(reported.begin(), reported.end(), partition.device) != reported.end()) {
            continue;  // the first listed mount of a device decides its figures
        }
        reported.push_back(partition.device);
        // One statvfs serves the four figures: they then describe the same moment.
        const platform::DiskUsage usage = platform::disk_usage(partition.mount_point);
        Json record = Json::object();
        record["measurement"] = "disk_data";
        record["tags"] = Json{{"name", partition.device}};
        record["fields"] = Json{{"used", mebibytes(usage.used)},
                                {"free", mebibytes(usage.free)},
                                {"total", mebibytes(usage.total)},
                                {"used_percent", usage.used_percent}};
        records.push_back(std::move(record));
    }
    return records;
}

Json VokGlobals::get_global_ip() {
    try {
        platform::HttpRequest request;
        request.url = ip_service_url + "?format=json";
        request.timeout = kIpLookupTimeout;
        request.use_proxy = true;
        const Json answer = parse_json(platform::http_request(request).body);
        if (!answer.is_object()) {
            throw std::runtime_error("the answer is not a JSON object");
        }
        const auto it = answer.find("ip");
        if (it == answer.end()) {
            throw std::runtime_error("'ip'");
        }
        return *it;
    } catch (const std::exception& e) {
        const std::string line = std::string("Error getting public IP address: ") + e.what() + "\n";
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        return nullptr;
    }
}

Json VokGlobals::get_dev_info(bool with_public_ip) {
    Json report = Json::object();
    report["agent_version"] = AGENT_VERSION;
    report["arch"] = STATIC_INFO.arch;
    report["cpu_name"] = STATIC_INFO.cpu_name;
    report["cpu_count"] = STATIC_INFO.cpu_count;
    report["os_name"] = STATIC_INFO.os_name;
    const double cpu = get_cpu_percent();
    // One reading of /proc/meminfo serves the five figures, so they add up.
    const platform::MemoryStats memory = platform::read_memory(meminfo);
    const std::string update_time = iso_local_time(std::chrono::system_clock::now());
    Json ip_address = with_public_ip ? get_global_ip() : Json(nullptr);

    Json dynamic = Json::array();
    dynamic.push_back(measurement("cpu_data", Json{{"cpu_used_percent", cpu}}));
    dynamic.push_back(measurement("mem_data", Json{{"memory_total", mebibytes(memory.total)},
                                                   {"memory_used", mebibytes(memory.used)},
                                                   {"memory_available", mebibytes(memory.available)},
                                                   {"memory_free", mebibytes(memory.free)},
                                                   {"memory_used_percent", memory.used_percent}}));
    report["dynamic"] = std::move(dynamic);
    report["update_time"] = update_time;
    report["ip_address"] = std::move(ip_address);
    for (auto& record : get_disk_info()) {
        report["dynamic"].push_back(std::move(record));
    }
    return report;
}

std::string iso_local_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    long micros = static_cast<long>(duration_cast<microseconds>(since_epoch - secs).count());
    std::time_t t = static_cast<std::time_t>(secs.count());
    if (micros < 0) {
        micros += 1000000;
        --t;
    }
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text = date;
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06ld", micros);
        text += frac;
    }
    const long offset = local.tm_gmtoff;
    const long abs_offset = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset / 60 % 60);
    return text + zone;
}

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
