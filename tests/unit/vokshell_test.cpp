// VokShell on a real pseudo-terminal pair: window sizes, reads across character boundaries, close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "log_capture.hpp"
#include "platform/pty.hpp"
#include "vokshell.hpp"

namespace vok {
namespace {

using ::testing::ElementsAre;

// The logger name as it appears in captured lines: the parent logger given to VokShell, followed
// by the shell's own name.
constexpr const char* kShellLogger = "VokAgentDaemon.VokAgent.VokShellDaemon.VokShell";

// A raw pseudo-terminal pair: what is written to the slave reaches the master unchanged. The shell under
// test owns the master.
struct PtyPair {
    // The slave is switched to raw mode so bytes pass without echo or line editing. The master
    // goes to the shell, and 24x80 is set so that a resize which did not apply can be detected.
    PtyPair() {
        int master = -1;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        shell.attach(master);
        master_fd = master;
        platform::set_window_size(master, {24, 80, 0, 0});
    }
    // Only the slave is closed here, because the shell owns the master.
    ~PtyPair() { ::close(slave); }

    void write_slave(std::string_view bytes) const {
        ASSERT_EQ(::write(slave, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Waits for data with a limit of 20.0, then reads at most 20480 bytes.
    std::string read_when_ready() {
        EXPECT_TRUE(shell.wait_data(20.0));
        return shell.read(20480);
    }
    platform::WindowSize size() const { return platform::get_window_size(master_fd); }

    // Declared before the shell, so capturing has begun before the shell logs anything.
    test::LogCapture log;
    VokShell shell{"VokShell", &platform::Logger::get("VokAgentDaemon.VokAgent.VokShellDaemon")};
    int slave = -1;
    int master_fd = -1;
};

// Without an attached descriptor, pty_input writes nothing and logs nothing, even for a
// non-string. resize, set_winsize and close each log only their own name.
TEST(VokShell, WithoutDescriptorOnlyLogs) {
    test::LogCapture log;
    VokShell shell("VokShell", &platform::Logger::get("VokAgentDaemon.VokAgent.VokShellDaemon"));
    shell.pty_input("ls\r");
    shell.pty_input(5);  // not even text is looked at
    shell.resize(platform::Json::object());
    shell.set_winsize(1, 2);
    shell.close();
    const std::string p = std::string(kShellLogger) + " - DEBUG - ";
    EXPECT_THAT(log.lines(), ElementsAre(p + "resize", p + "set_winsize", p + "on_close"));
}

TEST(VokShell, ResizeAppliesFittingSizesOnly) {
    struct Case {
        const char* frame;
        bool applies;
        const char* logged;  // the "Resizing window to" line, or "" when none is expected
    };
    // Rows and cols must be integers from 0 to 65535. Values out of range, fractional, strings or
    // booleans are logged and then throw, leaving 24x80. A missing cols throws before any line is
    // logged.
    const Case cases[] = {
        {R"({"rows": 40, "cols": 100})", true, "Resizing window to 40x100"},
        {R"({"rows": 65535, "cols": 0})", true, "Resizing window to 65535x0"},
        {R"({"rows": 65536, "cols": 100})", false, "Resizing window to 65536x100"},
        {R"({"rows": -1, "cols": 100})", false, "Resizing window to -1x100"},
        {R"({"rows": 40.5, "cols": 100})", false, "Resizing window to 40.5x100"},
        {R"({"rows": "40", "cols": 100})", false, "Resizing window to 40x100"},
        {R"({"rows": 40, "cols": true})", false, "Resizing window to 40xtrue"},
        {R"({"rows": 40})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        PtyPair pty;
        if (c.applies) {
            pty.shell.resize(platform::parse_json(c.frame));
            const auto frame = platform::parse_json(c.frame);
            EXPECT_EQ(pty.size().rows, frame["rows"].get<int>());
            EXPECT_EQ(pty.size().cols, frame["cols"].get<int>());
        } else {
            EXPECT_ANY_THROW(pty.shell.resize(platform::parse_json(c.frame)));
            EXPECT_EQ(pty.size().rows, 24);
            EXPECT_EQ(pty.size().cols, 80);
        }
        // An empty logged string means no "Resizing window to" line is expected; otherwise exactly
        // one is.
        EXPECT_EQ(pty.log.count("Resizing window to"), *c.logged == '\0' ? 0U : 1U);
        if (*c.logged != '\0') {
            EXPECT_TRUE(pty.log.contains(c.logged));
        }
    }
}

TEST(VokShell, MissingColsIsNamed) {
    PtyPair pty;
    try {
        pty.shell.resize(platform::parse_json(R"({"rows": 40})"));
        FAIL() << "resize without cols succeeded";
    } catch (const std::exception& e) {
        // The message is the missing key's name in single quotes.
        EXPECT_STREQ(e.what(), "'cols'");
    }
}

// read hands out only complete UTF-8 characters and keeps a trailing partial sequence for the next
// read. "a\xC3" gives "a"; the held \xC3 then joins \xA9 to form "é".
TEST(VokShell, ReadKeepsACharacterCutBetweenReads) {
    PtyPair pty;
    pty.write_slave("a\xC3");  // "a" and the first byte of "é"
    EXPECT_EQ(pty.read_when_ready(), "a");
    pty.write_slave("\xA9z\xF0\x9F");  // the rest of "é", "z", half of an emoji
    EXPECT_EQ(pty.read_when_ready(), "\xC3\xA9z");
    pty.write_slave("\x98\x80!");
    EXPECT_EQ(pty.read_when_ready(), "\xF0\x9F\x98\x80!");
}

// Invalid bytes are dropped: \xFF\xFE gives nothing, the stray \x80 vanishes, and \xC3 before "("
// is dropped while "(" is kept.
TEST(VokShell, ReadDropsInvalidBytes) {
    PtyPair pty;
    pty.write_slave("\xFF\xFE");
    EXPECT_EQ(pty.read_when_ready(), "");
    pty.write_slave("x\x80y\xC3(");  // a stray continuation byte; a lead byte followed by ASCII
    EXPECT_EQ(pty.read_when_ready(), "xy(");
}

TEST(VokShell, ReadHandsOutAtMostTheLimit) {
    PtyPair pty;
    const std::string burst(50000, 'x');
    // The write runs on its own thread because 50000 bytes may fill the terminal's buffer and
    // block until the shell reads. With at most 20480 bytes per read, this takes at least three
    // reads.
    std::thread writer([&] { pty.write_slave(burst); });
    std::size_t total = 0;
    while (total < burst.size()) {
        ASSERT_TRUE(pty.shell.wait_data(20.0));
        const std::string got = pty.shell.read(20480);
        ASSERT_LE(got.size(), 20480U);
        total += got.size();
    }
    writer.join();
    EXPECT_EQ(total, burst.size());
}

TEST(VokShell, InputReachesTheTerminal) {
    PtyPair pty;
    // The string's UTF-8 bytes are written as is. The empty string that follows writes nothing, so
    // the read below returns exactly 3 bytes.
    pty.shell.pty_input("h\xC3\xA9");
    pty.shell.pty_input("");
    char buf[16] = {};
    ASSERT_EQ(::read(pty.slave, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "h\xC3\xA9");
    EXPECT_ANY_THROW(pty.shell.pty_input(platform::Json::array()));
    // A lone surrogate has no UTF-8 form, so the call throws before writing. The next read
    // returning only "x" confirms that nothing was written.
    EXPECT_ANY_THROW(
        pty.shell.pty_input(platform::parse_json(R"("ls\ud800")")));  // no UTF-8 form: nothing is written
    pty.shell.pty_input("x");
    ASSERT_EQ(::read(pty.slave, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'x');
}

// The second close logs only on_close: the descriptor is closed, and its success logged, just
// once, and the fd is cleared.
TEST(VokShell, CloseTwice) {
    PtyPair pty;
    const int fd = pty.master_fd;
    pty.shell.close();
    pty.shell.close();
    const std::string p = std::string(kShellLogger) + " - DEBUG - ";
    EXPECT_THAT(
        pty.log.lines(),
        ElementsAre(p + "on_close", p + "File descriptor " + std::to_string(fd) + " closed successfully.",
                    p + "on_close"));
    EXPECT_FALSE(pty.shell.fd.has_value());
}

TEST(VokShell, CloseThatFailsWarnsAndLetsGo) {
    test::LogCapture log;
    // The third argument makes descriptor 1000000 the shell's own, and it is not open, so close
    // fails. The warning is logged and the fd is still cleared.
    VokShell shell("VokShell", &platform::Logger::get("VokAgentDaemon.VokAgent.VokShellDaemon"), 1000000);
    shell.close();
    EXPECT_TRUE(log.contains(std::string(kShellLogger) +
                             " - WARNING - Failed to close file descriptor:close: Bad file descriptor"));
    EXPECT_FALSE(shell.fd.has_value());
}

// shell_environment keeps the agent's entries in order and drops empty "TERM=" and "HOME=". It
// then appends any of TERM, HOME, USER, LOGNAME and SHELL still missing, in that order. TERM
// defaults to xterm-256color; the others come from the effective user's password entry.
TEST(ShellEnvironment, FillsWhatTheAgentLacksFromThePasswordEntry) {
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string home = std::string("HOME=") + user->pw_dir;
    const std::string name = user->pw_name;
    const std::string shell = std::string("SHELL=") + user->pw_shell;
    struct Case {
        std::vector<std::string> agent;
        std::vector<std::string> shell;
    };
    const Case cases[] = {
        {{"PATH=/bin"}, {"PATH=/bin", "TERM=xterm-256color", home, "USER=" + name, "LOGNAME=" + name, shell}},
        {{"TERM=vt100", "HOME=/srv", "USER=alice", "LOGNAME=alice", "SHELL=/bin/sh", "LANG=C"},
         {"TERM=vt100", "HOME=/srv", "USER=alice", "LOGNAME=alice", "SHELL=/bin/sh", "LANG=C"}},
        {{"TERM=", "HOME=", "TERMINFO=/x"},
         {"TERMINFO=/x", "TERM=xterm-256color", home, "USER=" + name, "LOGNAME=" + name, shell}},
    };
    for (const auto& c : cases) {
        std::vector<char*> environ_like;
        for (const auto& e : c.agent) {
            environ_like.push_back(const_cast<char*>(e.c_str()));
        }
        // Null-terminated, in the layout of environ.
        environ_like.push_back(nullptr);
        EXPECT_EQ(shell_environment(environ_like.data()), c.shell);
    }
}

}  // namespace
}  // namespace vok
