// vok-devserver: a development management server for the agent, with its terminal relay and web console.
//
//   vok-devserver [--port N] [--state-dir DIR] [--web-dir DIR] [--print-org-token]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/text_file.hpp"
#include "server.hpp"

namespace {

using namespace vok::devserver;

int usage(const std::string& problem) {
    std::cerr << "vok-devserver: " << problem << "\n"
              << "usage: vok-devserver [--port N] [--state-dir DIR] [--web-dir DIR] [--print-org-token]\n";
    return 2;
}

std::string default_state_dir() {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : "/root") + "/.local/state/vok-devserver";
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    static vok::StderrLogHandler handler;
    logger().add_handler(&handler);
    logger().set_level(vok::LogLevel::INFO);

    Config config{.port = 8080, .web_dir = VOK_DEVSERVER_WEB_DIR};
    std::string state_dir = default_state_dir();
    bool print_org_token = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            const std::string value = argv[++i];
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
                return usage("--port needs a number from 0 to 65535");
            }
            config.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--state-dir" && has_value) {
            state_dir = argv[++i];
        } else if (arg == "--web-dir" && has_value) {
            config.web_dir = argv[++i];
        } else if (arg == "--print-org-token") {
            print_org_token = true;
        } else {
            return usage("unknown or incomplete option " + arg);
        }
    }

    try {
        Keys keys = load_or_create_keys(state_dir);
        if (print_org_token) {
            if (config.port == 0) {
                return usage("--print-org-token needs the --port the server will listen on");
            }
            std::cout << make_org_token(keys.signing_key, config.port) << std::endl;
            return 0;
        }

        asio::io_context io(1);
        Server server(io, config, keys);
        vok::write_private_file(state_dir + "/org_token", make_org_token(keys.signing_key, server.port()));

        asio::signal_set signals(io, SIGTERM, SIGINT);
        asio::steady_timer grace(io);
        signals.async_wait([&](beast::error_code ec, int signum) {
            if (ec) {
                return;
            }
            logger().info(std::string("stopping on ") + (signum == SIGTERM ? "SIGTERM" : "SIGINT"));
            server.stop();
            // Give the WebSocket peers a moment for their closing handshakes; idle keep-alive connections
            // end with the io_context.
            grace.expires_after(std::chrono::milliseconds(500));
            grace.async_wait([&](beast::error_code) { io.stop(); });
        });

        server.start();
        logger().info("listening on " + server.base_url() + ", state in " + state_dir +
                      ", console files in " + config.web_dir);
        std::cout << "vok-devserver listening on " << server.base_url() << "\n"
                  << "console: " << server.base_url() << "/#key=" << keys.console_key << std::endl;
        // A failure that escapes a handler costs that one connection, never the server.
        while (true) {
            try {
                io.run();
                return 0;
            } catch (const std::exception& e) {
                logger().error(std::string("unexpected failure, carrying on: ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("cannot run: ") + e.what());
        return 1;
    }
}
