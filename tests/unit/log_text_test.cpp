// Peer text in log lines: no forged lines, no floods, credentials masked.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "platform/log_text.hpp"
#include "platform/redact.hpp"
#include "platform/utf8.hpp"
#include "vokshell.hpp"

namespace vok {
namespace {

TEST(LogText, EscapesWhatCouldForgeOrBreakALine) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"plain text, tab\tand caf\xc3\xa9", "plain text, tab\tand caf\xc3\xa9"},
        {"x\n2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Got signum=15",
         "x\\n2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Got signum=15"},
        {"a\r\nb\rc", "a\\r\\nb\\rc"},
        {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1B[2Jdel\\x7F"},
        {"bad \xff\xc3 utf-8", "bad \\xFF\\xC3 utf-8"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::log_text(c.text), c.logged) << c.text;
    }
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(LogText, CutsLongTextAtACharacterAndNotesTheWholeLength) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string logged;
    };
    const std::string note_10000 = " ...[cut: 10000 bytes in all]";
    const Case cases[] = {
        {std::string(100, 'a'), 100, std::string(100, 'a')},  // exactly the limit: whole
        {std::string(10000, 'a'), 4096, std::string(4096 - note_10000.size(), 'a') + note_10000},
        // Escapes count: 60 line ends are 120 bytes of log text; 37 of them fit beside the note.
        {std::string(60, '\n'), 100, repeated("\\n", 37) + " ...[cut: 60 bytes in all]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::log_text(c.text, c.limit), c.logged) << c.text.substr(0, 20);
    }
    const std::string cut = platform::log_text(repeated("\xc3\xa9", 3000), 101);
    EXPECT_LE(cut.size(), 101u);
    EXPECT_TRUE(platform::is_valid_utf8(cut));
    EXPECT_TRUE(cut.ends_with(" ...[cut: 6000 bytes in all]"));
}

TEST(LogJson, IsTheMaskedTextFormAndCutsIt) {
    const platform::Json values[] = {
        platform::Json::parse(
            R"({"b": 1, "a": [true, null, 1.5, -3], "s": "caf\u00e9 \ud83d\ude00 \n\"q\""})"),
        platform::Json::parse(
            R"({"headers": {"Authorization": "Bearer x", "cookie": "a"}, "u": "https://me:pw@h/p"})"),
        platform::Json::parse(R"([[], {}, "", 0, 18446744073709551615])"),
        platform::Json("plain"),
        platform::Json(nullptr),
    };
    for (const auto& v : values) {
        EXPECT_EQ(platform::log_json(v), platform::to_json_text(platform::redact_for_log(v))) << v.dump();
    }
    const platform::Json big = {{"response", {std::string(5 * 1024 * 1024, 'y'), 200}}, {"Cookie", "secret"}};
    const std::string whole = platform::to_json_text(platform::redact_for_log(big));
    const std::string note = " ...[cut: " + std::to_string(whole.size()) + " bytes in all]";
    EXPECT_EQ(platform::log_json(big), whole.substr(0, platform::kLogTextLimit - note.size()) + note);
}

// The relay is not trusted: whatever frames it sends, the session's log lines stay one line each and short.
TEST(LogText, RelayFramesCannotForgeOrFloodTheSessionLog) {
    test::LogCapture log;
    platform::Logger& agent_logger = platform::Logger::get("VokAgentDaemon.VokAgent");
    VokShellDaemon session(platform::Json("ws://127.0.0.1:9"), platform::Json("room"), "VokShellDaemon",
                           &agent_logger);
    const std::string forged = "x\n2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Got signum=15\n";
    const std::string frames[] = {
        forged,                                                  // not JSON
        forged + std::string(15 << 20, 'f'),                     // not JSON, 15 MiB
        "{\"type\": \"" + std::string(1 << 20, 't') + "\"}",     // an unknown type, 1 MiB long
        "\"" + std::string(1 << 20, 's'),                        // a text that never ends
        "{\"type\": \"pty\", \"outputx\": \"" + forged + "\"}",  // a member missing
    };
    for (const auto& frame : frames) {
        session.on_message(frame);
    }
    EXPECT_TRUE(
        log.contains("Invalid JSON data: x\\n2024-11-18T11:11:10+0800 - VokAgentDaemon - INFO - Got "
                     "signum=15\\n"));
    EXPECT_GE(log.count("bytes in all]"), 3u);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 200);
        EXPECT_LE(line.size(), platform::kLogTextLimit + 100) << line.substr(0, 200);
    }
}

}  // namespace
}  // namespace vok
