// The resolver on a caller's private io_context, used the way the clients use it: restart, start one
// operation, run until it completes, again and again on the same context.
#include <chrono>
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

TEST(Resolver, CancelAnswersAtOnceAndAddressesNeedNoLookup) {
    boost::asio::io_context io;
    vok::platform::Resolver resolver(io.get_executor());

    error_code ec;
    vok::platform::Endpoints endpoints;
    resolver.async_resolve("127.0.0.1", "8443", [&](const error_code& e, vok::platform::Endpoints r) {
        ec = e;
        endpoints = std::move(r);
    });
    io.run_for(30s);
    ASSERT_FALSE(ec);
    ASSERT_EQ(endpoints.size(), 1U);
    EXPECT_EQ(endpoints[0].port(), 8443);

    io.restart();
    bool aborted = false;
    resolver.async_resolve("localhost", "80", [&](const error_code& e, vok::platform::Endpoints) {
        aborted = e == boost::asio::error::operation_aborted;
    });
    resolver.cancel();
    io.run_for(30s);
    EXPECT_TRUE(aborted);
}

}  // namespace
