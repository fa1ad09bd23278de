#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <regex>

#include "fd_capture.hpp"
#include "log_capture.hpp"
#include "platform/logging.hpp"
#include "vokagent.hpp"
#include "vokglobals.hpp"
#include "vokobject.hpp"

namespace vok {
namespace {

TEST(LogLine, HasTheAgentsLayout) {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // 2024-11-18T03:11:10Z is 11:11:10 in +0800.
    const std::string line = platform::format_log_line(
        {1731899470, "VokAgentDaemon", platform::LogLevel::INFO, "Already registered"});
    EXPECT_EQ(line, "2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Already registered\n");
    unsetenv("TZ");
    tzset();

    const std::regex layout(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} - a\.b - WARNING - two\nlines\n$)");
    EXPECT_TRUE(std::regex_match(
        platform::format_log_line({std::time(nullptr), "a.b", platform::LogLevel::WARNING, "two\nlines"}),
        layout));
}

TEST(LogLine, OffsetFollowsZonesThatChangeOffTheHour) {
    // Each zone changes its clock at a UTC time that is not a whole hour; consecutive rows of a zone fall
    // in the same UTC hour, on either side of the change.
    struct Case {
        const char* zone;
        const char* utc;
        const char* stamp;
    };
    const Case cases[] = {
        {"Australia/Lord_Howe", "2024-10-05T15:29:00", "2024-10-06T01:59:00+1030"},
        {"Australia/Lord_Howe", "2024-10-05T15:31:00", "2024-10-06T02:31:00+1100"},
        {"America/St_Johns", "2024-03-10T05:10:00", "2024-03-10T01:40:00-0330"},
        {"America/St_Johns", "2024-03-10T05:45:00", "2024-03-10T03:15:00-0230"},
        {"Asia/Kathmandu", "2024-01-01T00:00:00", "2024-01-01T05:45:00+0545"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        std::tm tm{};
        ASSERT_NE(strptime(c.utc, "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
        const std::string line = platform::format_log_line({timegm(&tm), "a", platform::LogLevel::INFO, "m"});
        EXPECT_EQ(line, std::string(c.stamp) + " - a - INFO - m\n") << c.zone << " " << c.utc;
    }
    unsetenv("TZ");
    tzset();
}

TEST(Loggers, HierarchyLevelsAndPropagation) {
    platform::Logger& root = platform::Logger::get("LoggingTestRoot");
    platform::Logger& child = platform::Logger::get("LoggingTestRoot.Agent.Websocket");
    EXPECT_EQ(&child, &platform::Logger::get("LoggingTestRoot.Agent.Websocket"));
    ASSERT_NE(child.parent(), nullptr);
    EXPECT_EQ(child.parent()->name(), "LoggingTestRoot.Agent");
    EXPECT_EQ(child.parent()->parent(), &root);

    // Without a level anywhere the threshold is WARNING; a level set on an ancestor is inherited.
    EXPECT_EQ(child.effective_level(), platform::LogLevel::WARNING);
    test::LogCapture capture("LoggingTestRoot");  // sets DEBUG on the root
    EXPECT_EQ(child.effective_level(), platform::LogLevel::DEBUG);
    child.debug("from below");
    platform::Logger::get("Unrelated").error("not ours");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"LoggingTestRoot.Agent.Websocket - DEBUG - from below"});
}

TEST(Loggers, ComponentNames) {
    initialize();
    VokObject plain;
    EXPECT_EQ(plain.name, "VOKObject");
    EXPECT_EQ(plain.logger->name(), "VOKObject");

    VokObject daemon("VokAgentDaemon");
    VokAgent agent(daemon.logger);
    EXPECT_EQ(agent.logger->name(), "VokAgentDaemon.VokAgent");
    EXPECT_EQ(agent.ws.logger->name(), "VokAgentDaemon.VokAgent.VokWebsocket");
    EXPECT_EQ(agent.agentapi.logger->name(), "VokAgentDaemon.VokAgent.VokAgentApi");
    VokObject shell("VokShell", &platform::Logger::get("VokAgentDaemon.VokAgent.VokShellDaemon"));
    EXPECT_EQ(shell.logger->name(), "VokAgentDaemon.VokAgent.VokShellDaemon.VokShell");
}

TEST(Loggers, StderrHandlerWritesWholeLinesFromManyThreads) {
    // Redirect standard error into a pipe for the duration of the test.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[1]);

    std::string all;
    std::thread reader([&all, fd = pipe_fds[0]] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
    });

    platform::Logger& logger = platform::Logger::get("LoggingTestStderr");
    logger.set_level(platform::LogLevel::DEBUG);
    platform::StderrLogHandler handler;
    logger.add_handler(&handler);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i)
                logger.info(std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& t : threads)
        t.join();
    logger.remove_handler(&handler);
    dup2(saved, STDERR_FILENO);  // the last write end closes: the reader sees the end
    close(saved);
    reader.join();
    close(pipe_fds[0]);

    const std::regex line(R"(^\S+ - LoggingTestStderr - INFO - (a{100}|b{100}|c{100}|d{100})$)");
    size_t lines = 0;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        ASSERT_TRUE(std::regex_match(all.substr(start, end - start), line)) << all.substr(start, end - start);
    }
    EXPECT_EQ(lines, 800u);
}

TEST(Loggers, LevelNamesForTheEnvironment) {
    const std::pair<const char*, std::optional<platform::LogLevel>> cases[] = {
        {"debug", platform::LogLevel::DEBUG},
        {"info", platform::LogLevel::INFO},
        {"warning", platform::LogLevel::WARNING},
        {"error", platform::LogLevel::ERROR},
        {"WARNING", platform::LogLevel::WARNING},
        {"Info", platform::LogLevel::INFO},
        {"warn", std::nullopt},
        {"notset", std::nullopt},
        {"", std::nullopt},
        {" info", std::nullopt},
        {"critical", std::nullopt},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(platform::parse_log_level(text), level) << text;
    }
}

TEST(Loggers, JournalPrioritiesOnlyWhenStandardErrorIsTheJournalStream) {
    test::FdCapture captured(STDERR_FILENO);
    struct stat st {};
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    const std::string ours = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other_inode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    struct Case {
        const char* name;
        std::optional<std::string> stream;
        bool prefixed;
    };
    const Case cases[] = {
        {"our standard error", ours, true},   {"another stream", other_inode, false},
        {"unset", std::nullopt, false},       {"garbage", "journal", false},
        {"trailing text", ours + "x", false},
    };
    platform::Logger& logger = platform::Logger::get("LoggingTestJournal");
    logger.set_level(platform::LogLevel::DEBUG);
    for (const Case& c : cases) {
        if (c.stream) {
            setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        platform::StderrLogHandler handler;
        logger.add_handler(&handler);
        const size_t before = captured.text().size();
        logger.debug("d");
        logger.info("i");
        logger.warning("two\nlines");
        logger.error("e");
        logger.remove_handler(&handler);
        const std::string text = captured.text().substr(before);
        const std::regex layout(c.prefixed ? R"(<7>\S+ - LoggingTestJournal - DEBUG - d\n)"
                                             R"(<6>\S+ - LoggingTestJournal - INFO - i\n)"
                                             R"(<4>\S+ - LoggingTestJournal - WARNING - two\n<4>lines\n)"
                                             R"(<3>\S+ - LoggingTestJournal - ERROR - e\n)"
                                           : R"(\d\S+ - LoggingTestJournal - DEBUG - d\n)"
                                             R"(\d\S+ - LoggingTestJournal - INFO - i\n)"
                                             R"(\d\S+ - LoggingTestJournal - WARNING - two\nlines\n)"
                                             R"(\d\S+ - LoggingTestJournal - ERROR - e\n)");
        EXPECT_TRUE(std::regex_match(text, layout)) << c.name << ":\n" << text;
    }
    unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace vok
