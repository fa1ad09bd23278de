// The service manager's notification protocol: one datagram per message to the socket named by
// $NOTIFY_SOCKET (a path, or "@" for an abstract name), each message "KEY=value" lines. A few lines by hand:
// libsystemd would add about 1.1 MB of resident memory and seven shared libraries (itself, libgcrypt, the
// compressors lzma, zstd and lz4, libcap, libgpg-error) for the same datagram.
//
// Thread contract: every member may be called from any thread; each message is one sendto(2) on a socket
// made for it, so nothing is shared between callers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vok::platform {

class SdNotifier {
  public:
    // A notifier that sends nothing.
    SdNotifier() = default;
    // Sends to `socket` ("" sends nothing); `watchdog` is the interval the manager expects pings within.
    SdNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);

    // From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID (the watchdog is ours only when the pid is ours
    // or not given), then removes the three variables, so that the programs the agent starts (the shell of a
    // terminal session, package tools) never talk to the manager in the agent's name. Call before any other
    // thread exists: it changes the environment.
    static SdNotifier from_environment();

    bool enabled() const { return !socket_.empty(); }
    // The interval the manager expects "WATCHDOG=1" within; none when it watches nothing.
    std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

    // Sends one message; false when it could not be sent (or nothing is enabled). Never throws.
    bool notify(std::string_view message) const;
    bool ready() const { return notify("READY=1"); }
    bool stopping() const { return notify("STOPPING=1"); }
    bool watchdog() const { return notify("WATCHDOG=1"); }
    // "STATUS=" and `text` on one line (line ends inside it become spaces).
    bool status(std::string_view text) const;

  private:
    std::string socket_;
    std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace vok::platform
