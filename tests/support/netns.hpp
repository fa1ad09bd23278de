// A test bed of real, impaired links on this machine only. The test program runs again inside private mount,
// network and process namespaces of its own: that is the server side, where the fixtures listen. A second
// network namespace, the device, is joined to it by a veth pair; the agent runs there and reaches the server
// side only over that link, which `tc` slows down (tbf, both directions) and nftables turns into a black hole
// for chosen TCP ports. Nothing of it is seen outside the namespaces, and when the program ends the kernel
// takes everything down with them, the processes it started included.
//
// Thread contract: NetworkBed's methods may be called from any thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vok::test {

// What this machine lacks to make the bed (root, unshare, nsenter, ip, tc, nft); empty when nothing is
// missing.
std::string network_bed_missing();

// Whether this process is a run that run_in_namespaces started.
bool in_namespaces();

struct NamespaceRun {
    std::optional<int> exit_status;  // none when the run did not end in time (it is killed then)
    std::string output;              // standard output and standard error
};

// Runs this test program again inside namespaces of its own with only the tests that `gtest_filter` names,
// and waits for it up to `within`.
NamespaceRun run_in_namespaces(const std::string& gtest_filter, std::chrono::seconds within);

// Why a test outside the namespaces cannot run its case inside them with the real agent (a run inside, no
// root, a missing tool); empty when it can.
std::string namespace_case_unavailable();

// The body of such a test: runs the one test `gtest_filter` names inside namespaces of its own and expects
// it to end in time and pass, not skipped; the "measured: " lines it printed are printed again.
void expect_passes_in_namespaces(const std::string& gtest_filter, std::chrono::seconds within);

class NetworkBed {
  public:
    // The server side's end of the link and the device's.
    static constexpr const char* kServerAddress = "10.77.0.1";
    static constexpr const char* kDeviceAddress = "10.77.0.2";

    // Makes the device namespace and the link; only inside the namespaces (throws std::runtime_error with the
    // failing command's output).
    NetworkBed();
    ~NetworkBed();
    NetworkBed(const NetworkBed&) = delete;
    NetworkBed& operator=(const NetworkBed&) = delete;

    // Limits each direction of the link to `kbit_per_second` (1000 bits); 0 lifts the limit.
    void limit_rate(unsigned kbit_per_second);
    // Drops every packet to or from the server side's TCP `port` in the device, or lets them through again.
    // Connections stay open on both sides: a black hole, not a refusal.
    void go_dark(std::uint16_t port, bool dark);

    // Words that run a program (the words that follow) in the device namespace.
    static std::vector<std::string> in_device();
};

// The fixture of the cases that run inside the namespaces (and skip anywhere else): one bed for the whole
// run, since the namespaces live as long as the program.
class InsideNamespacesTest : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static NetworkBed& bed() { return *bed_; }

  private:
    static inline std::unique_ptr<NetworkBed> bed_;
    static inline std::string bed_failure_;
};

}  // namespace vok::test
