// The agent's service operations: forwarding HTTP requests to local services and installing software.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "vokobject.hpp"

namespace vok {

// What a package download may take. The defaults are the agent's; tests make them small.
struct DownloadLimits {
    // A package larger than this is refused, whatever the free space: no .deb an operator sends is near it.
    std::uint64_t max_bytes = std::uint64_t{2} << 30;
    // Left free on the agent's file system: the system, its journal and dpkg's unpacking need room too.
    std::uint64_t free_space_reserve = std::uint64_t{64} << 20;
    // The whole download, redirects included: a large package on a slow link fits, a host that trickles
    // does not hold the job (and the job slot) for ever.
    std::chrono::milliseconds total_time = std::chrono::hours(1);
};

class VokAgentApi : public VokObject {
  public:
    explicit VokAgentApi(std::string name = "VokAgentApi", const platform::Logger* upstream_logger = nullptr);

    // Makes the HTTP request a "proxy" request describes, over TCP or a Unix-domain socket, and gives
    // {"ok": ..., "response": [body, status]}. A failure of the exchange itself is thrown to the caller.
    platform::Json forward_request(const platform::Json& request);

    // Software installation. The route (on the control thread) calls install_refusal and is_installed;
    // install_software and everything it calls run in the installation job's own process.

    // Why an "install" request must be refused before any job starts, or none. Checks the "deb" file name
    // and "url" (with its "sha256"), and an apt package name that would reach apt as an option.
    std::optional<std::string> install_refusal(const platform::Json& request);
    // Whether dpkg knows the package, for the types "deb" and "apt"; any other type is never installed.
    // `package_version` takes no part. Throws when dpkg cannot be run or the name is not text.
    bool is_installed(const platform::Json& package, const platform::Json& package_version,
                      const platform::Json& package_type);
    bool is_installed_deb(const std::string& package, const platform::Json& package_version);
    // The job: download and update script for "deb", apt for "apt", then the reboot when asked and the
    // installation succeeded. False when a command failed (logged); throws on other failures.
    bool install_software(const platform::Json& request);
    // Fetches `url` into ROOT_DIRECTORY + `filename` and returns that path. The body goes to a temporary file
    // beside it, which replaces the package path only when the whole body arrived (and, with `sha256`, its
    // digest matches), within `download_limits`; unfinished downloads of earlier jobs are removed first.
    std::string download(const std::string& url, const std::string& filename,
                         const std::optional<std::string>& sha256 = std::nullopt);
    bool install_deb(const std::string& package_path);
    bool install_apt(const std::string& package_name);

    DownloadLimits download_limits;
};

}  // namespace vok
