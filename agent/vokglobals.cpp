/*
 * Builds the agent's process-wide state: one VokGlobals, created by initialize and reached through
 * g, holding fixed facts about the machine and the paths its measurements are read from, each of
 * which Overrides can replace. The CPU name comes from the processor's own brand string or,
 * failing that, from /proc/cpuinfo, where Arm implementer and part codes are matched against
 * tables. get_dev_info assembles a report from these facts, the CPU use since the previous
 * reading, one memory reading, one record per physical disk device, the local time and optionally
 * the public IP address. CPU use is measured against a baseline taken at construction and replaced
 * on every reading. get_agent_headers dereferences g, so initialize must run first.
 */
#include "vokglobals.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/host.hpp"
#include "platform/http_client.hpp"
#include "platform/text_file.hpp"
#include "platform/unique_fd.hpp"

namespace vok {

// Set only by initialize; get_agent_headers dereferences it without a check.
std::unique_ptr<VokGlobals> g;
// After the first initialize call, later calls return at once, so their overrides are ignored.
bool g_initialized = false;

namespace {

const char* const kDefaultRootDirectory = "/usr/local/etc/vok/vokagent/";
const char* const kDefaultIpServiceUrl = "https://api.ipify.org";

// The uname system name, or "Linux" when it comes back empty.
std::string kernel_name() {
    std::string name = platform::kernel_names().system;
    return name.empty() ? "Linux" : name;
}

// Arm cores as "CPU implementer" and "CPU part" name them: the common ones in boards and gateways.
struct ArmCore {
    unsigned implementer;
    unsigned part;
    const char* name;
};
// Looked up by the exact implementer and part pair; any pair not listed falls back to a text of
// its codes in arm_core_name.
constexpr ArmCore kArmCores[] = {
    {0x41, 0xb76, "ARM1176"},     {0x41, 0xc07, "Cortex-A7"},   {0x41, 0xc08, "Cortex-A8"},
    {0x41, 0xc09, "Cortex-A9"},   {0x41, 0xc0d, "Cortex-A12"},  {0x41, 0xc0e, "Cortex-A17"},
    {0x41, 0xc0f, "Cortex-A15"},  {0x41, 0xd01, "Cortex-A32"},  {0x41, 0xd03, "Cortex-A53"},
    {0x41, 0xd04, "Cortex-A35"},  {0x41, 0xd05, "Cortex-A55"},  {0x41, 0xd07, "Cortex-A57"},
    {0x41, 0xd08, "Cortex-A72"},  {0x41, 0xd09, "Cortex-A73"},  {0x41, 0xd0a, "Cortex-A75"},
    {0x41, 0xd0b, "Cortex-A76"},  {0x41, 0xd0c, "Neoverse-N1"}, {0x41, 0xd0d, "Cortex-A77"},
    {0x41, 0xd40, "Neoverse-V1"}, {0x41, 0xd41, "Cortex-A78"},  {0x41, 0xd44, "Cortex-X1"},
    {0x41, 0xd46, "Cortex-A510"}, {0x41, 0xd47, "Cortex-A710"}, {0x41, 0xd48, "Cortex-X2"},
    {0x41, 0xd49, "Neoverse-N2"}, {0x41, 0xd4f, "Neoverse-V2"}, {0x41, 0xd80, "Cortex-A520"},
    {0x41, 0xd81, "Cortex-A720"},
};
struct ArmVendor {
    unsigned implementer;
    const char* name;
};
constexpr ArmVendor kArmVendors[] = {
    {0x41, "ARM"},      {0x42, "Broadcom"}, {0x43, "Cavium"},  {0x48, "HiSilicon"}, {0x4e, "NVIDIA"},
    {0x51, "Qualcomm"}, {0x53, "Samsung"},  {0x56, "Marvell"}, {0x61, "Apple"},     {0xc0, "Ampere"},
};

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so it must outlive them. A final newline adds no empty last
    // line, but an empty line in the middle does: "a\n\nb\n" gives "a", "", "b".
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// "0x41" and the like; false for anything else.
bool hex_number(std::string_view text, unsigned& value) {
    // The prefix must be removed first: from_chars in base 16 reads "0x41" as 0 and stops at the
    // 'x', which the end check would reject. "41" is accepted too; "0x" alone, "0x41z" and "" are
    // refused.
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "ARM Cortex-A72" for a known core; for an unknown one its vendor (or implementer code) and part code.
std::pair<std::string, bool> arm_core_name(unsigned implementer, unsigned part) {
    // Worked cases: (0x41, 0xd08) gives {"ARM Cortex-A72", true}; (0x41, 0xfff) gives {"ARM part
    // 0xfff", false}; an implementer with no vendor entry, such as 0x99 with part 0x1, gives
    // {"implementer 0x99 part 0x001", false}.
    std::string vendor;
    for (const ArmVendor& v : kArmVendors) {
        if (v.implementer == implementer) {
            vendor = v.name;
        }
    }
    for (const ArmCore& core : kArmCores) {
        if (core.implementer == implementer && core.part == part) {
            return {vendor + " " + core.name, true};
        }
    }
    // 48 bytes hold the longer format even with eight hex digits in each code, so the text is
    // never cut.
    char code[48];
    if (vendor.empty()) {
        std::snprintf(code, sizeof code, "implementer 0x%02x part 0x%03x", implementer, part);
    } else {
        // The leading space joins this text to the vendor name.
        std::snprintf(code, sizeof code, " part 0x%03x", part);
    }
    return {vendor + code, false};
}

}  // namespace

// Fields from every processor block are flattened in file order, with keys and values trimmed.
// Lines without a colon, such as the empty lines between blocks, are dropped.
std::string cpu_brand_from_cpuinfo(std::string_view cpuinfo) {
    // Lines "key<tabs>: value"; an empty line ends one processor's block.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    for (const std::string_view line : lines_of(cpuinfo)) {
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            fields.emplace_back(platform::trim(line.substr(0, colon)),
                                platform::trim(line.substr(colon + 1)));
        }
    }

    // Arm cores name themselves only by implementer and part codes, given per processor; a big.LITTLE chip
    // has two kinds (or three), named in the order the kernel lists them.
    std::vector<std::pair<unsigned, unsigned>> cores;
    // A part is paired only with an implementer read since the previous part. The flag is cleared
    // after each pairing and set false when an implementer fails to parse, so a stale code is
    // never reused.
    unsigned implementer = 0;
    bool have_implementer = false;
    for (const auto& [key, value] : fields) {
        unsigned part = 0;
        if (key == "CPU implementer") {
            have_implementer = hex_number(value, implementer);
        } else if (key == "CPU part" && have_implementer && hex_number(value, part)) {
            const std::pair core{implementer, part};
            // Keeps the first-seen order and drops repeats. Eight identical cores give one entry;
            // a chip listing four of one kind and then four of another gives two, joined with " +
            // ".
            if (std::find(cores.begin(), cores.end(), core) == cores.end()) {
                cores.push_back(core);
            }
            have_implementer = false;
        }
    }
    std::string decoded;
    // Starts false when no Arm codes were found, so other processors use the named keys below. A
    // single unknown core also sends the result there, so the decoded text is returned here only
    // when every core matched.
    bool all_known = !cores.empty();
    for (const auto& [impl, part] : cores) {
        const auto [name, known] = arm_core_name(impl, part);
        decoded += (decoded.empty() ? "" : " + ") + name;
        all_known = all_known && known;
    }
    if (all_known) {
        return decoded;
    }

    // Otherwise the first of these that the kernel gives (x86 and 32-bit Arm: "model name"; older 32-bit
    // Arm kernels: "Processor"; MIPS: "cpu model"; PowerPC: "cpu"), and the codes as a last resort.
    for (const std::string_view key : {"model name", "Model", "Processor", "cpu model", "Hardware", "cpu"}) {
        for (const auto& [k, value] : fields) {
            if (k == key && !value.empty()) {
                return std::string(value);
            }
        }
    }
    return decoded;
}

namespace {

std::string cpu_brand() {
    // x86 processors name themselves; elsewhere the kernel tells what the processor reports.
    std::string brand = platform::processor_brand();
    if (brand.empty()) {
        // An unreadable /proc/cpuinfo counts as empty text, which yields an empty brand.
        brand = cpu_brand_from_cpuinfo(platform::read_text_file("/proc/cpuinfo").value_or(""));
    }
    return brand;
}

}  // namespace

// Returns nullopt only when the file cannot be read. Every leading and trailing double quote is
// stripped, while single quotes and escapes stay as written. Spaces beside '=' stay in the key and
// value, and a repeated key keeps its last value.
std::optional<OsRelease> load_os_release(const std::string& path) {
    const std::optional<std::string> text = platform::read_text_file(path);
    if (!text) {
        return std::nullopt;
    }
    OsRelease values;
    for (const std::string_view raw : lines_of(*text)) {
        const std::string_view line = platform::trim(raw);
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
    return values;
}

// NAME="Ubuntu" with VERSION_ID="22.04" gives "Ubuntu 22.04". An unreadable file gives the kernel
// name alone, with no version.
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

// Computed once, when VokGlobals is built; none of these values is refreshed later.
StaticInfo::StaticInfo(const std::string& os_release_path)
    : arch(platform::kernel_names().machine),
      cpu_name(cpu_brand()),
      cpu_count(platform::online_processors()),
      os_name(get_os_name(os_release_path)) {}

namespace {
// An empty override selects the default, so no override can set an empty path.
std::string or_default(const std::string& value, const char* fallback) {
    return value.empty() ? fallback : value;
}
}  // namespace

// The token file paths read ROOT_DIRECTORY during initialization. Members are initialized in
// declaration order, so ROOT_DIRECTORY must be declared before them. The paths are joined by plain
// concatenation, so an overriding root needs its trailing '/' as the default has.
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
    // Because of this catch, the constructor never fails because the stat file cannot be read.
    try {
        cpu_baseline_ = platform::read_cpu_times(proc_stat);  // the first report measures from here
    } catch (const std::exception&) {
        // the first report then fails on its own reading, with the reason
    }
}

namespace {

constexpr auto kIpLookupTimeout = std::chrono::seconds(10);

// 1610612736 bytes gives 1536.0.
double mebibytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

// Gives {"measurement": name, "fields": fields}; unlike the disk records, these carry no tags.
platform::Json measurement(const char* name, platform::Json fields) {
    platform::Json record = platform::Json::object();
    record["measurement"] = name;
    record["fields"] = std::move(fields);
    return record;
}

}  // namespace

// Every call moves the shared baseline, get_dev_info's included. Any extra call therefore shortens
// the span that the next report measures.
double VokGlobals::get_cpu_percent() {
    const platform::CpuTimes now = platform::read_cpu_times(proc_stat);
    const double percent = platform::cpu_percent_between(cpu_baseline_, now);
    cpu_baseline_ = now;
    return percent;
}

// Each getter reads meminfo separately, so figures from separate calls need not add up.
// get_dev_info reads the file once for this reason.
double VokGlobals::get_memory_total() {
    return mebibytes(platform::read_memory(meminfo).total);
}
double VokGlobals::get_memory_used() {
    return mebibytes(platform::read_memory(meminfo).used);
}
double VokGlobals::get_memory_available() {
    return mebibytes(platform::read_memory(meminfo).available);
}
double VokGlobals::get_memory_free() {
    return mebibytes(platform::read_memory(meminfo).free);
}
double VokGlobals::get_memory_percent() {
    return platform::read_memory(meminfo).used_percent;
}
// Like the memory getters, each disk getter makes its own reading of `path`.
double VokGlobals::get_disk_total(const std::string& path) {
    return mebibytes(platform::disk_usage(path).total);
}
double VokGlobals::get_disk_used(const std::string& path) {
    return mebibytes(platform::disk_usage(path).used);
}
double VokGlobals::get_disk_free(const std::string& path) {
    return mebibytes(platform::disk_usage(path).free);
}
double VokGlobals::get_disk_percent(const std::string& path) {
    return platform::disk_usage(path).used_percent;
}

platform::Json VokGlobals::get_disk_info() {
    platform::Json records = platform::Json::array();
    std::vector<std::string> reported;
    for (const auto& partition : platform::physical_partitions(mount_table, filesystems)) {
        // A substring test on the option text: any option containing "nodev" excludes the mount.
        if (partition.options.find("nodev") != std::string::npos) {
            continue;
        }
        if (std::find(reported.begin(), reported.end(), partition.device) != reported.end()) {
            continue;  // the first listed mount of a device decides its figures
        }
        reported.push_back(partition.device);
        // One statvfs serves the four figures: they then describe the same moment.
        const platform::DiskUsage usage = platform::disk_usage(partition.mount_point);
        platform::Json record = platform::Json::object();
        record["measurement"] = "disk_data";
        record["tags"] = platform::Json{{"name", partition.device}};
        record["fields"] = platform::Json{{"used", mebibytes(usage.used)},
                                          {"free", mebibytes(usage.free)},
                                          {"total", mebibytes(usage.total)},
                                          {"used_percent", usage.used_percent}};
        records.push_back(std::move(record));
    }
    return records;
}

platform::Json VokGlobals::get_global_ip() {
    try {
        platform::HttpRequest request;
        // The query is appended directly, so ip_service_url must not carry a query of its own.
        request.url = ip_service_url + "?format=json";
        request.timeout = kIpLookupTimeout;
        request.use_proxy = true;
        // Network errors, timeouts, parse errors and the two checks below all end in the catch,
        // which returns null.
        const platform::Json answer = platform::parse_json(platform::http_request(request).body);
        if (!answer.is_object()) {
            throw std::runtime_error("the answer is not a JSON object");
        }
        const auto it = answer.find("ip");
        if (it == answer.end()) {
            throw std::runtime_error("'ip'");
        }
        // The value is returned as sent, of whatever JSON type.
        return *it;
    } catch (const std::exception& e) {
        const std::string line = std::string("Error getting public IP address: ") + e.what() + "\n";
        // The error goes straight to standard output, and the report's ip_address becomes null.
        platform::FileDescriptor(STDOUT_FILENO).write_all(line, std::chrono::milliseconds(0));
        return nullptr;
    }
}

// The "dynamic" array holds cpu_data, then mem_data, then one disk_data record per device. With
// with_public_ip false, no network request is made and ip_address is null.
platform::Json VokGlobals::get_dev_info(bool with_public_ip) {
    platform::Json report = platform::Json::object();
    report["agent_version"] = AGENT_VERSION;
    report["arch"] = STATIC_INFO.arch;
    report["cpu_name"] = STATIC_INFO.cpu_name;
    report["cpu_count"] = STATIC_INFO.cpu_count;
    report["os_name"] = STATIC_INFO.os_name;
    // Throws when the stat file cannot be read, which aborts the whole report; it also advances
    // the shared baseline.
    const double cpu = get_cpu_percent();
    // One reading of /proc/meminfo serves the five figures, so they add up.
    const platform::MemoryStats memory = platform::read_memory(meminfo);
    const std::string update_time = iso_local_time(std::chrono::system_clock::now());
    platform::Json ip_address = with_public_ip ? get_global_ip() : platform::Json(nullptr);

    platform::Json dynamic = platform::Json::array();
    dynamic.push_back(measurement("cpu_data", platform::Json{{"cpu_used_percent", cpu}}));
    dynamic.push_back(
        measurement("mem_data", platform::Json{{"memory_total", mebibytes(memory.total)},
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
    // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder.
    // For -0.25 s: secs is 0 and micros is -250000, which becomes 750000 with t = -1, the last
    // second before the epoch.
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
    // A whole second prints with no fraction at all, not ".000000".
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06ld", micros);
        text += frac;
    }
    // tm_gmtoff is in seconds east of UTC: 19800 gives "+05:30" (19800/3600 = 5, 19800/60 % 60 =
    // 30), and -12600 gives "-03:30".
    const long offset = local.tm_gmtoff;
    const long abs_offset = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600,
                  abs_offset / 60 % 60);
    return text + zone;
}

// Calling it again has no effect. The flag check has no lock, so the first call must come from a
// single thread.
void initialize(const VokGlobals::Overrides& overrides) {
    if (g_initialized) {
        return;
    }
    g = std::make_unique<VokGlobals>(overrides);
    g_initialized = true;
}

// Requires initialize to have run. The token is placed after "Bearer " without any check.
platform::HttpHeaders get_agent_headers(const std::string& token) {
    return {
        {"User-Agent", g->AGENT_NAME + "/" + g->AGENT_VERSION},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer " + token},
    };
}

}  // namespace vok
