#include "platform/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace vok::platform {
namespace {

std::optional<long long> whole_number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    long long value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value <= 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

SdNotifier::SdNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog)
    : socket_(std::move(socket)), watchdog_(enabled() ? watchdog : std::nullopt) {}

SdNotifier SdNotifier::from_environment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    std::optional<std::chrono::microseconds> watchdog;
    if (const auto usec = whole_number(std::getenv("WATCHDOG_USEC"))) {
        const auto pid = whole_number(std::getenv("WATCHDOG_PID"));
        if (!pid || *pid == ::getpid()) {
            watchdog = std::chrono::microseconds(*usec);
        }
    }
    SdNotifier notifier(socket != nullptr ? socket : "", watchdog);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    return notifier;
}

bool SdNotifier::notify(std::string_view message) const {
    if (!enabled()) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only absolute paths and abstract names are the manager's; anything else is not ours to write to.
    if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() > sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // A path is terminated by the zero after it (when there is room); an abstract name is exactly its bytes.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                               (socket_[0] == '/' && socket_.size() < sizeof address.sun_path));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

bool SdNotifier::status(std::string_view text) const {
    std::string message = "STATUS=";
    message += text;
    for (size_t i = 7; i < message.size(); ++i) {
        if (message[i] == '\n' || message[i] == '\r') {
            message[i] = ' ';
        }
    }
    return notify(message);
}

}  // namespace vok::platform
