// Every open limit holds while the DNS server never answers, and a stop does not wait for the resolver.
//
// The checks run in private mount and network namespaces, where /etc/resolv.conf is bind-mounted to name a
// UDP listener on 127.0.0.1:53 that reads nothing and answers nothing, with resolver limits (30 s, two
// attempts) far above the clients' limits. The test StuckDns.EveryLimitHolds starts this program again
// under unshare with only the StuckDnsInside tests, which skip anywhere else.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include "platform/http_client.hpp"
#include "platform/ws_connection.hpp"
#include "platform/ws_event_client.hpp"
#include "running_program.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideVariable = "VOK_STUCK_DNS_INSIDE";
// Not in /etc/hosts, so only DNS could answer.
constexpr const char* kStuckName = "server.stuck-dns.test";
// Far below the resolver's own 60 s, far above what a busy machine adds to a 2 s limit.
constexpr auto kLimit = 2s;
constexpr auto kBound = 8s;

using vok::test::time_of;

TEST(StuckDns, EveryLimitHolds) {
    if (std::getenv(kInsideVariable) != nullptr) {
        GTEST_SKIP() << "this is the run inside the namespaces";
    }
    if (::geteuid() != 0 || std::system("unshare --mount --net true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and unshare for private mount and network namespaces";
    }
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    vok::test::RunningProgram inside(
        {"/usr/bin/unshare", "--mount", "--net", "--", self, "--gtest_filter=StuckDnsInside.*"},
        {std::string(kInsideVariable) + "=1"});
    const auto status = inside.wait_exit(120s);
    ASSERT_TRUE(status) << "the run inside the namespaces did not end\n" << inside.stdout_text();
    EXPECT_EQ(*status, 0) << inside.stdout_text() << inside.stderr_text();
    EXPECT_THAT(inside.stdout_text(), testing::Not(HasSubstr("[  SKIPPED ]")));
}

// Brings the loopback interface of this network namespace up (a new namespace has it down).
bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

class StuckDnsInside : public testing::Test {
  protected:
    // Once for all cases: the namespaces live as long as this program.
    static void SetUpTestSuite() {
        if (std::getenv(kInsideVariable) == nullptr) {
            return;
        }
        ASSERT_TRUE(loopback_up()) << std::strerror(errno);
        // Bound and never read: queries are taken and never answered (no port-unreachable either).
        dns_ = std::make_unique<boost::asio::ip::udp::socket>(io_);
        dns_->open(boost::asio::ip::udp::v4());
        dns_->bind({boost::asio::ip::make_address("127.0.0.1"), 53});
        dir_ = std::make_unique<vok::test::TempDir>();
        const std::string conf = dir_->path() + "/resolv.conf";
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
        ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << "bind-mounting resolv.conf: " << std::strerror(errno);
    }

    void SetUp() override {
        if (std::getenv(kInsideVariable) == nullptr) {
            GTEST_SKIP() << "runs only inside the namespaces that StuckDns.EveryLimitHolds makes";
        }
    }

    static inline boost::asio::io_context io_;
    static inline std::unique_ptr<boost::asio::ip::udp::socket> dns_;
    static inline std::unique_ptr<vok::test::TempDir> dir_;
};

TEST_F(StuckDnsInside, ControlOpenLimit) {
    std::string failure;
    const auto took = time_of([&] {
        try {
            vok::platform::WsConnection::open("wss://" + std::string(kStuckName) + "/ws", {}, kLimit, true);
        } catch (const vok::platform::WsError& e) {
            failure = e.what();
        }
    });
    EXPECT_THAT(failure, HasSubstr("timed out after 2 s"));
    EXPECT_LT(took, kBound);
}

TEST_F(StuckDnsInside, HttpLimits) {
    vok::platform::HttpRequest total{.url = "https://" + std::string(kStuckName) + "/register",
                                     .timeout = kLimit};
    vok::platform::HttpRequest connect{.url = "http://" + std::string(kStuckName) + "/package.deb",
                                       .connect_timeout = kLimit};
    for (const auto& request : {total, connect}) {
        std::string failure;
        const auto took = time_of([&] {
            try {
                vok::platform::http_request(request);
            } catch (const vok::platform::HttpError& e) {
                failure = e.what();
            }
        });
        EXPECT_THAT(failure, HasSubstr("timed out after 2 s")) << request.url;
        EXPECT_LT(took, kBound) << request.url;
    }
}

// The relay's open limit, and a close while the name is being resolved: run_forever returns at once.
TEST_F(StuckDnsInside, RelayOpenLimitAndStop) {
    for (const bool stop : {false, true}) {
        std::vector<std::string> errors;
        vok::platform::WsEventClient client("ws://" + std::string(kStuckName) + "/room",
                                            {.on_open = [] {},
                                             .on_message = [](const std::string&) {},
                                             .on_error = [&](const std::string& e) { errors.push_back(e); },
                                             .on_close = [](int, const std::string&) {}},
                                            {.open = kLimit});
        auto run = std::async(std::launch::async, [&] { client.run_forever(true); });
        const auto start = Clock::now();
        if (stop) {
            std::this_thread::sleep_for(300ms);  // well into the resolution
            client.close();
        }
        const bool ended = run.wait_for(kBound) == std::future_status::ready;
        const auto took = Clock::now() - start;
        EXPECT_TRUE(ended) << (stop ? "close" : "open limit");
        if (stop) {
            EXPECT_LT(took, 1500ms);
            EXPECT_THAT(errors, testing::IsEmpty());
        } else {
            EXPECT_THAT(errors, testing::ElementsAre(HasSubstr("timed out after 2 s")));
        }
        run.wait();  // a client that never returns fails here by the ctest time-out, not silently
    }
}

}  // namespace
