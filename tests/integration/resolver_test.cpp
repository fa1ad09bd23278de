// The resolver on a caller's private io_context, used the way the clients use it: restart, start one
// operation, run until it completes, again and again on the same context.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/resolver.hpp"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// The resolving thread must leave the caller's count of outstanding work alone once it has handed over its
// answer: dropped there, the count could reach zero right after the caller's restart() and stop the context
// under the caller's next operation, which then looked like a time-out.
TEST(Resolver, NameLookupsLeaveTheCallersContextRunningForItsNextStep) {
    boost::asio::io_context io;
    vok::platform::Resolver resolver(io.get_executor());
    for (int round = 0; round < 200; ++round) {
        io.restart();
        bool resolved = false;
        error_code resolve_error;
        resolver.async_resolve("localhost", "80",
                               [&](const error_code& ec, vok::platform::Endpoints endpoints) {
                                   resolve_error = ec;
                                   resolved = !endpoints.empty();
                               });
        while (!resolved && !resolve_error && io.run_one_for(30s) != 0) {
        }
        ASSERT_FALSE(resolve_error) << resolve_error.message();
        ASSERT_TRUE(resolved) << "round " << round;

        // The next step, started after a restart and a moment in which the resolving thread may run on.
        io.restart();
        std::this_thread::yield();
        boost::asio::steady_timer step(io, 1ms);
        bool stepped = false;
        step.async_wait([&](const error_code&) { stepped = true; });
        while (!stepped && io.run_one_for(30s) != 0) {
        }
        ASSERT_TRUE(stepped) << "the context stopped under the next step in round " << round;
    }
}

// Address literals are answered without a lookup; a port out of range is refused. (A cancelled lookup is
// covered in the stuck-DNS tests, where a lookup can be held in flight.)
TEST(Resolver, AddressLiteralsNeedNoLookup) {
    struct Case {
        const char* host;
        const char* port;
        bool found;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "8443", true}, Case{"::1", "1", true}, Case{"127.0.0.1", "0", false},
          Case{"127.0.0.1", "65536", false}, Case{"127.0.0.1", "http", false}}) {
        boost::asio::io_context io;
        vok::platform::Resolver resolver(io.get_executor());
        error_code ec;
        vok::platform::Endpoints endpoints;
        resolver.async_resolve(c.host, c.port, [&](const error_code& e, vok::platform::Endpoints r) {
            ec = e;
            endpoints = std::move(r);
        });
        io.run_for(30s);
        SCOPED_TRACE(std::string(c.host) + " port " + c.port);
        if (c.found) {
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_EQ(endpoints.size(), 1U);
            EXPECT_EQ(std::to_string(endpoints[0].port()), c.port);
        } else {
            EXPECT_EQ(ec, boost::asio::error::service_not_found);
        }
    }
}

}  // namespace
