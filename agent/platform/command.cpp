/*
 * Runs an external command with standard input from /dev/null and, when asked, collects its
 * standard output and error through two pipes read together with poll. An optional time limit
 * bounds both the reading and the wait for the exit. A guard object kills and reaps the child on
 * every way out, including the exceptions thrown on expiry. The result holds the exit status, or
 * 128 plus the signal's number, and the signal that ended the child.
 */
#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace vok::platform {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::vector<std::string>& argv, const std::string& what, int err) {
    throw CommandError("cannot run " + command_text(argv) + ": " + what + ": " + std::strerror(err));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail(argv, "pipe", errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads `fd` to its end into `into`; false when it has been closed.
bool drain(int fd, std::string& into) {
    std::array<char, 8192> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
        into.append(buf.data(), static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        // For {"ls", "-l"} the text is "ls -l".
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

std::string describe_exit(const std::vector<std::string>& argv, const CommandResult& result) {
    // A signal takes precedence, since exit_status then holds 128 + signal.
    if (result.signal != 0) {
        return command_text(argv) + " was killed by signal " + std::to_string(result.signal);
    }
    return command_text(argv) + " exited with status " + std::to_string(result.exit_status);
}

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
    if (argv.empty()) {
        throw CommandError("cannot run an empty command");
    }
    UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd) {
        fail(argv, "open /dev/null", errno);
    }
    Pipe out;
    Pipe err;
    if (options.capture) {
        out = make_pipe(argv);
        err = make_pipe(argv);
    }
    SpawnOptions spawn;
    spawn.stdin_fd = null_fd.get();
    spawn.stdout_fd = out.write.get();
    spawn.stderr_fd = err.write.get();
    spawn.new_session = false;
    spawn.search_path = true;
    ChildProcess child;
    try {
        child = ChildProcess::spawn(argv, spawn);
    } catch (const std::system_error& e) {
        throw CommandError("cannot run " + command_text(argv) + ": " + e.what());
    }
    // The parent's write ends must be closed here, or read would never see end of file and the
    // loop below would never end.
    null_fd.reset();
    out.write.reset();
    err.write.reset();
    // Whatever leaves this function, the child has ended and been reaped: killed if it must be.
    struct KillOnLeave {
        const ChildProcess& child;
        // Declared after child, so it runs before child is destroyed; it does so on normal return
        // too.
        ~KillOnLeave() { child.end_within(std::chrono::milliseconds(0), SIGKILL); }
    } kill_on_leave{child};

    // A time_limit of zero or less means no limit, and poll then waits without a timeout.
    const bool limited = options.time_limit.count() > 0;
    const auto deadline = Clock::now() + options.time_limit;
    const auto expired = [&] {
        throw CommandError(command_text(argv) + " did not end within " +
                           std::to_string(options.time_limit.count()) + " ms");
    };
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(0));
    };

    CommandResult result;
    // Both pipes are read as data arrives, so a program that fills one while we wait on the other cannot
    // stall.
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> into{&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int ready =
            ::poll(fds.data(), fds.size(),
                   limited ? static_cast<int>(std::min<long long>(left().count(), 1000 * 1000)) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(argv, "poll", errno);
        }
        if (ready == 0) {
            expired();
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // A closed pipe shows up in revents as a hang-up; drain then returns false and the
            // slot is switched off.
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !drain(fds[i].fd, *into[i])) {
                fds[i].fd = -1;  // poll skips negative descriptors
            }
        }
    }

    // Both pipes reaching end of file does not mean the child has exited, so the exit is awaited
    // within what is left of the limit.
    if (limited && !child.join_for(left())) {
        expired();
    }
    const int status = child.join();
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        // For example, SIGKILL (9) gives exit status 137.
        result.exit_status = 128 + result.signal;
    } else {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace vok::platform
