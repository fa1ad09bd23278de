// Pseudo-terminals: a program forked on a new one, window sizes, and the master's readiness, reads and
// writes. Knows nothing of WebSockets or frames.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace vok::platform {

struct PtyChild {
    UniqueFd master;  // close-on-exec, non-blocking
    ChildProcess process;
};

struct WindowSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::uint16_t xpixel = 0;
    std::uint16_t ypixel = 0;
};

// Starts `argv` (looked up in PATH) on a new pseudo-terminal of size `initial`: the child leads a new
// session whose controlling terminal is the slave, on its standard input, output and error, and holds no
// other descriptor. It starts in `workdir`, with every signal at its default action and none blocked, and
// `environment` ("NAME=value" entries) as its whole environment. Throws std::system_error when the
// terminal or the child cannot be made or the program cannot be started.
PtyChild spawn_on_pty(const std::vector<std::string>& argv, const std::string& workdir, WindowSize initial,
                      const std::vector<std::string>& environment);

// TIOCSWINSZ. Throws std::system_error.
void set_window_size(int master, WindowSize size);
WindowSize get_window_size(int master);

// Whether `fd` is readable within `timeout` (zero: look once). Throws std::system_error.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// Reads what is ready, at most `max_bytes`: a first read(2), then more while the descriptor stays readable
// (a pty master hands out at most about 4 KiB per read(2)). Empty when nothing was ready. Throws
// std::system_error when the first read fails (EIO once the slave side is gone) or meets end of file.
std::string read_ready(int fd, std::size_t max_bytes);

// Writes all of `data` to a non-blocking descriptor. While the terminal takes nothing, waits at most
// `stall_limit` for room, then fails: a shell that stops reading must not hold the caller for ever.
// Throws std::system_error.
void write_all(int fd, std::string_view data, std::chrono::milliseconds stall_limit);

}  // namespace vok::platform
