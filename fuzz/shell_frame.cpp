// The terminal session's relay-frame handler. The session's shell is a raw pseudo-terminal with nothing on
// the other side, emptied after every frame, so "pty" input and "resize" frames do their real work on a
// real terminal without a shell behind it.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vokshell.hpp"

namespace {

struct Session {
    Session() {
        int master = -1;
        termios raw{};
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::tcgetattr(slave, &raw) != 0) {
            std::abort();
        }
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        daemon.shell.attach(master);  // the shell closes it
    }
    vok::VokShellDaemon daemon{vok::platform::Json("ws://127.0.0.1:9"), vok::platform::Json("fuzz")};
    int slave = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    session.daemon.on_message(std::string(reinterpret_cast<const char*>(data), size));
    ::tcflush(session.slave, TCIOFLUSH);  // the next frame finds the terminal empty again
    if (!session.daemon.shell.fd) {
        std::abort();  // no frame may close the terminal
    }
    return 0;
}
