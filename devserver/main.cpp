// vok-devserver: a development management server for the agent, with its terminal relay and web console.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/text_file.hpp"
#include "server.hpp"

namespace {

using namespace vok::devserver;

// The usage text, printed to stdout on --help and to stderr after a problem with the options.
constexpr const char* kUsage = R"(usage: vok-devserver [OPTION]...

A development management server for vokagent: registration, the control channel, a terminal relay and a
web console, all on one port. It prints the console's address (with its access key) at start.

  --listen ADDR          the IP address to listen on (default 127.0.0.1). Any address that is not a
                         loopback one is served over TLS only (https and wss)
  --port N               the port (default 8080; 0 picks a free one)
  --tls                  serve over TLS on a loopback address too
  --tls-cert FILE        the TLS certificate chain (PEM) to serve, with --tls-key; without them a
  --tls-key FILE           self-signed certificate for ADDR is made in the state directory on first
                         start (tls_cert.pem) and its SHA-256 fingerprint printed
  --state-dir DIR        keys, tokens and the certificate (default ~/.local/state/vok-devserver)
  --web-dir DIR          the console's files (default: devserver/web of the source tree)
  --max-connections N    open connections in total (default 512)
  --max-connections-per-address N
                         open connections from one client address (default 64)
  --print-org-token      print the organisation token for these options and end
  --help                 this text

The organisation token (STATE_DIR/org_token) names the server's address; an agent enrols with it. To
enrol another machine, start with --listen set to an address that machine reaches, copy the token to
/usr/local/etc/vok/vokagent/org_token there, and let the agent trust the certificate (SSL_CERT_FILE or
the system's store).
)";

// Reports a problem with the options, then the whole usage text, and yields exit status 2, which
// main returns unchanged.
int usage(const std::string& problem) {
    std::cerr << "vok-devserver: " << problem << "\n" << kUsage;
    return 2;
}

// An unset or empty HOME falls back to /root, so the default still names a directory.
std::string default_state_dir() {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : "/root") + "/.local/state/vok-devserver";
}

// A whole decimal number within [min, max], or none.
std::optional<long> number(const std::string& text, long min, long max) {
    // errno is cleared first because strtol sets it only on overflow; a value left over from
    // earlier would otherwise refuse a good number.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text, trailing characters ("80x" leaves end at 'x'), overflow and values outside [min,
    // max] all give none; strtol accepts a leading sign, so "-1" parses and is then refused by min
    // for --port.
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a peer that has gone would otherwise raise SIGPIPE and end the process; ignored,
    // the write fails with an error code instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Static so the handler outlives the logger's use of it, since the logger keeps only its
    // address.
    static vok::platform::StderrLogHandler handler;
    logger().add_handler(&handler);
    logger().set_level(vok::platform::LogLevel::INFO);

    // Port 8080 and the compile-time console directory; the other Config fields keep their member
    // defaults.
    Config config{.port = 8080, .web_dir = VOK_DEVSERVER_WEB_DIR};
    std::string state_dir = default_state_dir();
    bool print_org_token = false;
    bool want_tls = false;
    std::string tls_cert;
    std::string tls_key;
    // An option that needs a value takes the next argument; when none follows, has_value is false
    // and the option falls through to the last branch, so a trailing "--port" is refused as
    // incomplete.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port" && has_value) {
            const auto port = number(argv[++i], 0, 65535);
            if (!port) {
                return usage("--port needs a number from 0 to 65535");
            }
            config.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--listen" && has_value) {
            config.listen = argv[++i];
        } else if ((arg == "--max-connections" || arg == "--max-connections-per-address") && has_value) {
            const auto bound = number(argv[++i], 1, 100000);
            if (!bound) {
                return usage(arg + " needs a number from 1 to 100000");
            }
            (arg == "--max-connections" ? config.max_connections : config.max_connections_per_address) =
                static_cast<std::size_t>(*bound);
        } else if (arg == "--tls") {
            // --tls takes no value; TLS may also be turned on below without it.
            want_tls = true;
        } else if (arg == "--tls-cert" && has_value) {
            tls_cert = argv[++i];
        } else if (arg == "--tls-key" && has_value) {
            tls_key = argv[++i];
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
    // The address is checked once all options are read, so --listen may appear anywhere and only
    // its last value counts.
    boost::system::error_code address_ec;
    const auto address = asio::ip::make_address(config.listen, address_ec);
    if (address_ec) {
        return usage("--listen needs an IP address of this machine, not " + config.listen);
    }
    if (address.is_unspecified()) {
        // The tokens must name an address the agents can reach; "every address" is none of them.
        return usage("--listen needs the address other machines reach this one by, not " + config.listen);
    }
    // Either both files are given or neither: a certificate is useless without its key.
    if (tls_cert.empty() != tls_key.empty()) {
        return usage("--tls-cert and --tls-key go together");
    }
    want_tls = want_tls || !tls_cert.empty() || !address.is_loopback();

    try {
        // The keys are loaded before the token is printed because the organisation token is signed
        // with keys.signing_key.
        Keys keys = load_or_create_keys(state_dir);
        if (want_tls) {
            if (!tls_cert.empty()) {
                config.tls = TlsFiles{tls_cert, tls_key};
            } else {
                bool made = false;
                // made tells whether this call created the certificate; only a newly made one is
                // logged.
                config.tls = self_signed_identity(state_dir, address.to_string(), made);
                if (made) {
                    logger().info("made a self-signed certificate for " + address.to_string() + " in " +
                                  config.tls->certificate);
                }
            }
        }
        if (print_org_token) {
            // The token carries the port; with 0 the real port is known only after binding, which
            // this path never does.
            if (config.port == 0) {
                return usage("--print-org-token needs the --port the server will listen on");
            }
            // The URL comes from the options alone, with the scheme chosen by want_tls, so nothing
            // is bound to print it.
            std::cout << make_org_token(keys.signing_key, server_url(config.listen, config.port, want_tls))
                      << std::endl;
            return 0;
        }

        // The concurrency hint of 1 matches the single thread that calls io.run below.
        asio::io_context io(1);
        Server server(io, config, keys);
        // Written after the Server has bound, so with --port 0 the token names the port actually
        // picked.
        vok::platform::write_private_file(state_dir + "/org_token",
                                          make_org_token(keys.signing_key, server.base_url()));

        asio::signal_set signals(io, SIGTERM, SIGINT);
        asio::steady_timer grace(io);
        // The handler captures locals by reference; they live until main returns, after io.run has
        // finished.
        signals.async_wait([&](beast::error_code ec, int signum) {
            if (ec) {
                return;
            }
            logger().info(std::string("stopping on ") + (signum == SIGTERM ? "SIGTERM" : "SIGINT"));
            // Stopping closes the acceptor, the devices and the relay rooms; the timer below then
            // ends io.run even if connections remain.
            server.stop();
            // Give the WebSocket peers a moment for their closing handshakes; idle keep-alive connections
            // end with the io_context.
            grace.expires_after(std::chrono::milliseconds(500));
            // io.stop makes io.run return, and main then returns 0.
            grace.async_wait([&](beast::error_code) { io.stop(); });
        });

        server.start();
        logger().info("listening on " + server.base_url() + ", state in " + state_dir +
                      ", console files in " + config.web_dir);
        std::cout << "vok-devserver listening on " << server.base_url() << "\n";
        if (config.tls) {
            std::cout << "TLS certificate: " << config.tls->certificate << " (SHA-256 "
                      << certificate_fingerprint(config.tls->certificate) << ")\n";
        }
        std::cout << "organisation token: " << state_dir << "/org_token\n"
                  << "console: " << server.base_url() << "/#key=" << keys.console_key << std::endl;
        // A failure that escapes a handler costs that one connection, never the server.
        while (true) {
            try {
                // io.run returns normally once it has no work left or after io.stop; an exception
                // from a handler leaves it instead, and the loop calls it again to carry on with
                // the remaining work.
                io.run();
                return 0;
            } catch (const std::exception& e) {
                logger().error(std::string("unexpected failure, carrying on: ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        // Failures before serving land here: loading the keys, making the certificate, binding in
        // the Server constructor, writing the token file.
        logger().error(std::string("cannot run: ") + e.what());
        return 1;
    }
}
