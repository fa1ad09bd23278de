#include "netns.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.hpp"

#include "platform/command.hpp"
#include "running_program.hpp"

namespace vok::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideVariable = "VOK_IN_TEST_NAMESPACES";
constexpr const char* kDevice = "vokdev";
constexpr const char* kNetnsDir = "/run/netns";
// The link's two ends: the server side's and the device's.
constexpr const char* kServerLink = "vok-srv";
constexpr const char* kDeviceLink = "vok-dev";

// `name` on the search path, or in the system directories a root shell would search; empty when absent.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// The full path of one of the programs the bed runs (empty when the machine lacks it).
const std::string& program(const std::string& name) {
    static const std::map<std::string, std::string> found = [] {
        std::map<std::string, std::string> paths;
        for (const char* each : {"unshare", "nsenter", "ip", "tc", "nft"}) {
            paths[each] = find_program(each);
        }
        return paths;
    }();
    return found.at(name);
}

// Runs `argv` (its first word one of the programs above) and throws with its output when it fails.
void run(std::vector<std::string> argv, const std::vector<std::string>& before = {}) {
    argv[0] = program(argv[0]);
    argv.insert(argv.begin(), before.begin(), before.end());
    const auto result = platform::run_command(argv, {.capture = true, .time_limit = 20s});
    if (result.exit_status != 0) {
        throw std::runtime_error(platform::describe_exit(argv, result) + ": " + result.err);
    }
}

// Runs the nftables commands `script` in the device namespace.
void nft_in_device(const std::string& script) {
    run({"nft", script}, NetworkBed::in_device());
}

}  // namespace

std::string network_bed_missing() {
    std::string missing;
    if (::geteuid() != 0) {
        missing += " root";
    }
    for (const char* name : {"unshare", "nsenter", "ip", "tc", "nft"}) {
        if (program(name).empty()) {
            missing += std::string(" ") + name;
        }
    }
    return missing.empty() ? missing : "needs" + missing;
}

bool in_namespaces() {
    return std::getenv(kInsideVariable) != nullptr;
}

NamespaceRun run_in_namespaces(const std::string& gtest_filter, std::chrono::seconds within) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        throw std::runtime_error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    }
    // A process namespace of its own, with the run as its first process: when the run ends, or is killed
    // because it ran too long (--kill-child), the kernel ends every process it started.
    RunningProgram inner({program("unshare"), "--mount", "--net", "--pid", "--fork", "--kill-child",
                          "--mount-proc", "--", self, "--gtest_filter=" + gtest_filter},
                         {std::string(kInsideVariable) + "=1"});
    NamespaceRun result;
    result.exit_status = inner.wait_exit(within);
    if (!result.exit_status) {
        inner.signal(SIGKILL);
        inner.wait_exit(30s);
    }
    result.output = inner.stdout_text() + inner.stderr_text();
    return result;
}

std::string namespace_case_unavailable() {
    if (in_namespaces()) {
        return "this is a run inside the namespaces";
    }
    if (std::string missing = network_bed_missing(); !missing.empty()) {
        return missing;
    }
    if (!AgentProcess::can_run()) {
        return AgentProcess::kCannotRun;
    }
    return {};
}

void expect_passes_in_namespaces(const std::string& gtest_filter, std::chrono::seconds within) {
    using testing::HasSubstr;
    const auto run = run_in_namespaces(gtest_filter, within);
    ASSERT_TRUE(run.exit_status) << "the run inside the namespaces did not end\n" << run.output;
    EXPECT_EQ(*run.exit_status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test.")) << run.output;
    EXPECT_THAT(run.output, testing::Not(HasSubstr("[  SKIPPED ]"))) << run.output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("measured: ")) {
            std::cout << line << "\n";
        }
    }
}

NetworkBed::NetworkBed() {
    if (!in_namespaces()) {
        throw std::runtime_error("the network bed is made only inside the test's own namespaces");
    }
    // Named network namespaces live in a tmpfs of this mount namespace, so none is ever seen outside.
    std::filesystem::create_directories(kNetnsDir);
    if (::mount("vok-netns", kNetnsDir, "tmpfs", 0, "mode=0755") != 0) {
        throw std::runtime_error(std::string("mounting a tmpfs on /run/netns: ") + std::strerror(errno));
    }
    const std::string server = std::string(kServerAddress) + "/24";
    const std::string device = std::string(kDeviceAddress) + "/24";
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "netns", "add", kDevice});
    run({"ip", "link", "add", kServerLink, "type", "veth", "peer", "name", kDeviceLink, "netns", kDevice});
    run({"ip", "addr", "add", server, "dev", kServerLink});
    run({"ip", "link", "set", kServerLink, "up"});
    run({"ip", "-n", kDevice, "addr", "add", device, "dev", kDeviceLink});
    run({"ip", "-n", kDevice, "link", "set", kDeviceLink, "up"});
    run({"ip", "-n", kDevice, "link", "set", "lo", "up"});
    // Packets to or from a port in the set "dark" vanish; go_dark fills and empties the set.
    nft_in_device(
        "add table inet vokbed; add set inet vokbed dark { type inet_service; }; "
        "add chain inet vokbed input { type filter hook input priority 0; policy accept; }; "
        "add chain inet vokbed output { type filter hook output priority 0; policy accept; }; "
        "add rule inet vokbed input tcp sport @dark drop; add rule inet vokbed output tcp dport @dark drop");
}

NetworkBed::~NetworkBed() {
    // The link goes with the namespace; a failure here changes nothing, since it all ends with the process.
    try {
        run({"ip", "netns", "delete", kDevice});
    } catch (const std::exception&) {
    }
    ::umount2(kNetnsDir, MNT_DETACH);
}

void NetworkBed::limit_rate(unsigned kbit_per_second) {
    for (const bool device : {false, true}) {
        const std::string link = device ? kDeviceLink : kServerLink;
        std::vector<std::string> argv = {"tc"};
        if (device) {
            argv.insert(argv.end(), {"-n", kDevice});
        }
        if (kbit_per_second == 0) {
            argv.insert(argv.end(), {"qdisc", "del", "dev", link, "root"});
        } else {
            // A queue of about half a second at the rate: TCP sees the link's speed, not endless buffering.
            argv.insert(argv.end(),
                        {"qdisc", "replace", "dev", link, "root", "tbf", "rate",
                         std::to_string(kbit_per_second) + "kbit", "burst", "4kb", "latency", "500ms"});
        }
        run(argv);
    }
}

void NetworkBed::go_dark(std::uint16_t port, bool dark) {
    nft_in_device(std::string(dark ? "add" : "delete") + " element inet vokbed dark { " +
                  std::to_string(port) + " }");
}

std::vector<std::string> NetworkBed::in_device() {
    return {program("nsenter"), std::string("--net=") + kNetnsDir + "/" + kDevice, "--"};
}

void InsideNamespacesTest::SetUpTestSuite() {
    if (!in_namespaces()) {
        return;
    }
    try {
        bed_ = std::make_unique<NetworkBed>();
    } catch (const std::exception& e) {
        bed_failure_ = e.what();
    }
}

void InsideNamespacesTest::TearDownTestSuite() {
    bed_.reset();
}

void InsideNamespacesTest::SetUp() {
    if (!in_namespaces()) {
        GTEST_SKIP() << "runs only inside the namespaces that its case outside makes";
    }
    ASSERT_TRUE(bed_) << bed_failure_;
}

}  // namespace vok::test
