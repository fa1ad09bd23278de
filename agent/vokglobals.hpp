// The agent's settings: fixed names, paths and switches, and the static facts about the machine gathered once
// at start. The agent has no configuration file, command line or environment variable.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_headers.hpp"
#include "platform/json.hpp"
#include "platform/system_stats.hpp"

namespace vok {

using OsRelease = std::map<std::string, std::string>;

// "/etc/os-release" as key/value pairs, or none when it does not exist or cannot be read.
std::optional<OsRelease> load_os_release(const std::string& path = "/etc/os-release");

// NAME and VERSION_ID of os-release joined by a space; the kernel's system name without the file.
std::string get_os_name(const std::string& os_release_path = "/etc/os-release");

// The processor's name from the text of /proc/cpuinfo, where the processor gives no brand string of its own
// (Arm and the rest; x86 asks the processor): Arm cores decoded from their implementer and part codes
// ("ARM Cortex-A72"; "ARM Cortex-A55 + ARM Cortex-A76" on big.LITTLE), else the first of "model name",
// "Model", "Processor", "cpu model", "Hardware", "cpu"; "" when none is there.
std::string cpu_brand_from_cpuinfo(std::string_view cpuinfo);

// Facts that do not change while the agent runs.
class StaticInfo {
  public:
    explicit StaticInfo(const std::string& os_release_path = "/etc/os-release");

    std::string arch;      // e.g. "x86_64"
    std::string cpu_name;  // the brand string as the processor reports it
    int cpu_count = 0;     // logical CPUs
    std::string os_name;
};

// Paths and addresses the tests point elsewhere; the program uses the defaults.
struct GlobalsOverrides {
    std::string root_directory{};   // with its trailing "/"
    std::string os_release_path{};  // "/etc/os-release"
    std::string mount_table{};      // "/proc/self/mounts"
    std::string ip_service_url{};   // the public-IP service
    std::string proc_stat{};        // "/proc/stat"
    std::string meminfo{};          // "/proc/meminfo"
    std::string filesystems{};      // "/proc/filesystems"
};

// Thread contract: made once, by initialize(), before any other thread starts, and never replaced. After
// that everything is read-only from any thread, except:
// - API_SERVER_URL, written by registration on the main loop's thread and read there only (the control
//   connection is opened by the same thread, after registration);
// - the CPU baseline of get_cpu_percent, and so get_dev_info and every get_* figure, which only the thread
//   that answers requests calls (one request at a time).
// Children the agent starts (terminal sessions, installation jobs) are fresh programs: they make an
// instance of their own from the root directory and SSL_VERIFY the agent hands them, and share nothing.
class VokGlobals {
  public:
    using Overrides = GlobalsOverrides;

    explicit VokGlobals(const Overrides& overrides = {});

    StaticInfo STATIC_INFO;
    std::string AGENT_NAME = "vokagent";
    std::string AGENT_VERSION = "1.0.0";
    std::string ROOT_DIRECTORY;
    std::string ORGANIZATION_TOKEN_FILE;
    std::string DEVICE_TOKEN_FILE;
    std::string API_SERVER_URL;  // set by register from the organisation token
    bool SSL_VERIFY = true;

    std::string os_release_path;
    std::string mount_table;
    std::string ip_service_url;  // an HTTPS URL without query, answering {"ip": ...}
    std::string proc_stat;
    std::string meminfo;
    std::string filesystems;

    // The device information report, measured afresh at each call. Failures of the system queries throw;
    // a failed public-IP lookup only leaves "ip_address" null.
    platform::Json get_dev_info() { return get_dev_info(true); }
    // Without the lookup "ip_address" is null: for measuring the report's own cost.
    platform::Json get_dev_info(bool with_public_ip);
    // System-wide CPU utilisation since the previous call (the first call: since the settings were made).
    double get_cpu_percent();
    double get_memory_total();
    double get_memory_used();
    double get_memory_available();
    double get_memory_free();
    double get_memory_percent();
    double get_disk_total(const std::string& path);
    double get_disk_used(const std::string& path);
    double get_disk_free(const std::string& path);
    double get_disk_percent(const std::string& path);
    platform::Json get_disk_info();
    // The public address as the service reports it, or null after writing the failure to standard output.
    platform::Json get_global_ip();

  private:
    platform::CpuTimes cpu_baseline_;
};

// Local time in ISO 8601 with a +HH:MM offset, microseconds only when not zero.
std::string iso_local_time(std::chrono::system_clock::time_point when);

// The one settings instance of the process, made by initialize().
extern std::unique_ptr<VokGlobals> g;
extern bool g_initialized;

// Makes `g` on the first call; later calls do nothing.
void initialize(const VokGlobals::Overrides& overrides = {});

// "User-Agent", "Content-Type" and "Authorization" for a token, in this order.
platform::HttpHeaders get_agent_headers(const std::string& token);

}  // namespace vok
