/*
 * Starts tinyproxy as a child process with a configuration written into its own TempDir, on a port
 * found by binding an ephemeral one and releasing it. The constructor then polls accepts every 20
 * ms for up to 30 seconds until the port takes connections; url, port and log report on the
 * running proxy, log reading the file it writes in dir_.
 */
#include "tinyproxy.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vok::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

bool accepts(const std::string& address, std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address(address), port}, ec);
    return !ec;
}

}  // namespace

std::uint16_t free_port(const std::string& address) {
    asio::io_context io;
    // Port 0 lets the kernel choose; the acceptor closes on return, so the port is only known to
    // be free as of this call.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address(address), 0});
    return probe.local_endpoint().port();
}

bool Tinyproxy::available() {
    return ::access(kProgram, X_OK) == 0;
}

Tinyproxy::Tinyproxy(const std::string& extra_config, const std::string& listen, const std::string& allow)
    : listen_(listen), port_(free_port(listen)) {
    // Opened up so the user the proxy runs as, nobody when the test runs as root, can create its
    // log file here.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);  // its user writes the log
    std::ostringstream config;
    if (::geteuid() == 0) {
        config << "User nobody\nGroup nogroup\n";
    }
    config << "Port " << port_ << "\nListen " << listen_ << "\nTimeout 60\nMaxClients 20\nAllow " << allow
           << "\nLogLevel Connect\nLogFile \"" << log_path() << "\"\n"
           << extra_config;
    const std::string path = dir_.write("tinyproxy.conf", config.str());
    process_.emplace(std::vector<std::string>{kProgram, "-d", "-c", path});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!accepts(listen_, port_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
}

std::string Tinyproxy::url(const std::string& credentials) const {
    return "http://" + credentials + listen_ + ":" + std::to_string(port_);
}

std::string Tinyproxy::log() const {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vok::test
