// The entry of every test program. The agent starts its children (terminal sessions, installation jobs) by
// executing its own binary in an internal mode; in a test that binary is the test program, which therefore
// runs the mode first, as the agent's entry does.
//
// One more mode serves the tests alone: "test:agent-with-session RELAY ROOM" is an agent that starts a
// terminal session through its route and then waits to be killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string_view>

#include "child_modes.hpp"
#include "vokagent.hpp"
#include "vokglobals.hpp"

namespace {

int agent_with_session(const char* relay, const char* room) {
    vok::initialize();
    static vok::platform::StderrLogHandler handler;
    vok::platform::Logger& root = vok::platform::Logger::get("VokAgentDaemon");
    root.set_level(vok::platform::LogLevel::DEBUG);
    root.add_handler(&handler);
    vok::VokAgent agent(&root);
    agent.request_handler(vok::platform::Json{{"type", "agent"},
                                              {"service", "terminal"},
                                              {"action", "connect"},
                                              {"websocket_ip", relay},
                                              {"room_id", room}});
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status = vok::run_internal_mode(argc, argv)) {
        return *status;
    }
    if (argc == 4 && std::string_view(argv[1]) == "test:agent-with-session") {
        return agent_with_session(argv[2], argv[3]);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
