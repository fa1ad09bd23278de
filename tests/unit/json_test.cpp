#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>

#include "platform/json.hpp"
#include "platform/redact.hpp"

namespace vok {
namespace {

TEST(JsonText, WritesTheAgentsForm) {
    struct Case {
        platform::Json value;
        std::string text;
    };
    const Case cases[] = {
        {platform::Json::parse(R"({"ok": true, "message": "", "info": null})"),
         R"({"ok": true, "message": "", "info": null})"},
        {platform::Json::parse(R"({"b": 1, "a": [1, 2, {}], "c": []})"),
         R"({"b": 1, "a": [1, 2, {}], "c": []})"},
        {platform::Json(1024.0), "1024.0"},
        {platform::Json(15898.546875), "15898.546875"},
        {platform::Json(0.1), "0.1"},
        {platform::Json(1e16), "1e+16"},
        {platform::Json(1e15), "1000000000000000.0"},
        {platform::Json(100000.0), "100000.0"},
        {platform::Json(1e-5), "1e-05"},
        {platform::Json(-0.0), "-0.0"},
        {platform::Json(-42), "-42"},
        {platform::Json(18446744073709551615ULL), "18446744073709551615"},
        {platform::Json("caf\xc3\xa9"), R"("caf\u00e9")"},
        {platform::Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {platform::Json("a\"b\\c\n\r\t\b\f\x01\x1f\x7f"), R"("a\"b\\c\n\r\t\b\f\u0001\u001f\u007f")"},
        {platform::Json("/ <>&'"), R"("/ <>&'")"},
        {platform::Json(std::string("ok\xff\xfe")), R"("ok")"},  // invalid bytes are dropped
        {platform::json_big_integer("-123456789012345678901234567890"), "-123456789012345678901234567890"},
        {platform::Json::array({platform::Json::array({204}), "x"}), R"([[204], "x"])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::to_json_text(c.value), c.text) << c.text;
    }
}

TEST(JsonText, KeepsInsertionOrder) {
    platform::Json response = platform::Json::object();
    response["ok"] = false;
    response["message"] = "'type'";
    response["type"] = nullptr;
    response["service"] = nullptr;
    EXPECT_EQ(platform::to_json_text(response),
              R"({"ok": false, "message": "'type'", "type": null, "service": null})");
}

// Text in, the agent's text out: numbers as the management side writes them, integers of any size with their
// digits, unpaired surrogate escapes kept, a repeated key resolved as the management side's parser does.
TEST(JsonParse, ReadsBackAsTheManagementSideWrites) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"100000.0", "100000.0"},
        {"1e5", "100000.0"},
        {"0.0001", "0.0001"},
        {"1E-4", "0.0001"},
        {"1000000000000000.0", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"0.00001", "1e-05"},
        {"1.5e300", "1.5e+300"},
        {"123.456", "123.456"},
        {"-2.5e-7", "-2.5e-07"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"-0.0", "-0.0"},
        {"-0", "0"},
        {"5e-324", "5e-324"},
        {"1e400", "null"},  // an infinity: JSON has no word for it
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-18446744073709551617", "-18446744073709551617"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "18446744073709551616"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"[1, 99999999999999999999999, -1]", "[1, 99999999999999999999999, -1]"},
        {R"("\ud800")", R"("\ud800")"},
        {R"("\udc00\ud800")", R"("\udc00\ud800")"},
        {R"("a\uDBFFb")", R"("a\udbffb")"},
        {R"("\ud800\u0041")", R"("\ud800A")"},
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
        {"\"\xf0\x9f\x98\x80 caf\xc3\xa9\"", R"("\ud83d\ude00 caf\u00e9")"},
        {R"("\/\"\\\b\f\n\r\t\u0000")", R"("/\"\\\b\f\n\r\t\u0000")"},
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {R"({"k": {"x": 1}, "k": [2]})", R"({"k": [2]})"},
        {" \t\r\n[ ] ", "[]"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(platform::to_json_text(platform::parse_json(c.in)), c.out) << c.in;
        } catch (const platform::JsonError& e) {
            ADD_FAILURE() << c.in << ": " << e.what();
        }
    }
    // What the parser keeps, not just how it is written.
    EXPECT_EQ(platform::parse_json(R"("\ud800")").get<std::string>(), "\xed\xa0\x80");
    EXPECT_TRUE(platform::is_json_big_integer(platform::parse_json("-18446744073709551617")));
    EXPECT_EQ(platform::parse_json("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(platform::parse_json("-42").get<std::int64_t>(), -42);
    EXPECT_EQ(platform::parse_json("1.0").get<double>(), 1.0);
}

TEST(JsonParse, RefusesWhatIsNotJson) {
    const std::string refused[] = {
        "",
        " ",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "[1 2]",
        "{\"a\" 1}",
        "{a: 1}",
        "\"open",
        "\"tab\there\"",
        R"("\x")",
        R"("\u12")",
        R"("\ud800\u12")",
        "tru",
        "nulll",
        "[] []",
        "\"\xff\"",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",  // invalid UTF-8, a raw (not escaped) surrogate among them
        "\"\xc0\xaf\"",
        "NaN",
        "Infinity",
    };
    for (const auto& text : refused) {
        EXPECT_THROW(platform::parse_json(text), platform::JsonError) << text;
    }
    // The failure says what and where, as the management side's parser does.
    const auto message = [](const std::string& text) {
        try {
            platform::parse_json(text);
        } catch (const platform::JsonError& e) {
            return std::string(e.what());
        }
        return std::string("(parsed)");
    };
    EXPECT_EQ(message(""), "Expecting value: line 1 column 1 (char 0)");
    EXPECT_EQ(message("{\"\xc3\xa9\": 1,\n \"b\" 2}"), "Expecting ':' delimiter: line 2 column 6 (char 14)");
    EXPECT_EQ(message("[1] x"), "Extra data: line 1 column 5 (char 4)");
}

// A hash-indexed object must keep order and find every key through growth, repeated keys and erasure.
TEST(JsonObject, KeepsOrderAndFindsKeysThroughChanges) {
    platform::Json object = platform::Json::object();
    for (int i = 0; i < 40; ++i) {
        object["k" + std::to_string(i)] = i;
    }
    object["k3"] = "again";  // an existing key keeps its place
    object.erase("k0");
    object.erase("k20");
    ASSERT_EQ(object.size(), 38u);
    int expected = 1;
    for (const auto& [key, value] : object.items()) {
        EXPECT_EQ(key, "k" + std::to_string(expected)) << "order";
        if (key == "k3") {
            EXPECT_EQ(value, "again");
        }
        expected += expected == 19 ? 2 : 1;
    }
    for (int i = 1; i < 40; ++i) {
        EXPECT_EQ(object.contains("k" + std::to_string(i)), i != 20) << i;
    }
    EXPECT_EQ(object.value("k39", 0), 39);
    const platform::Json copy = object;
    EXPECT_EQ(copy, object);
    EXPECT_EQ(copy.find("k38")->get<int>(), 38);
}

// The CPU time of this thread, which other work on a busy machine does not inflate the way it does the clock.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// 200,000 keys: linear work takes well under a second even under a sanitizer; the old quadratic map took
// 30 to 50 s to parse and mask them. The bound is generous, and still ten times below that.
TEST(JsonObject, ParsesAndRedactsAHugeObjectInLinearTime) {
    constexpr int kKeys = 200000;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i) {
        text += "\"key" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
    text += "\"key7\": \"last\", \"Cookie\": \"secret\"}";
    const auto start = thread_cpu_time();
    const platform::Json value = platform::parse_json(text);
    const std::string logged = platform::redacted_json_text(value);
    EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(5));
    EXPECT_EQ(logged, platform::to_json_text(
                          platform::redact_for_log(value)));  // the one-pass mask and the masked copy agree
    ASSERT_EQ(value.size(), static_cast<size_t>(kKeys) + 1);
    EXPECT_EQ(value["key7"], "last");
    EXPECT_EQ(value["key199999"], 199999);
    EXPECT_EQ(std::next(value.begin(), 7).key(), "key7");
    EXPECT_EQ(logged.substr(0, 40), R"({"key0": 0, "key1": 1, "key2": 2, "key3")");
    EXPECT_NE(logged.find(R"("key7": "last", "key8": 8)"), std::string::npos);
    EXPECT_TRUE(logged.ends_with(R"(, "key199999": 199999, "Cookie": "***"})"));
}

TEST(JsonParse, RefusesHostileNestingCleanly) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_THROW(platform::parse_json(deep), platform::JsonError);
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
            s += "{\"a\":";
        s += "1";
        for (int i = 0; i < 100000; ++i)
            s += "}";
        return s;
    }();
    EXPECT_THROW(platform::parse_json(deep_objects), platform::JsonError);
    // Brackets inside strings do not count.
    EXPECT_EQ(platform::parse_json("\"" + std::string(5000, '[') + "\"").get<std::string>().size(), 5000u);
    const std::string fine =
        std::string(platform::kMaxJsonDepth, '[') + std::string(platform::kMaxJsonDepth, ']');
    EXPECT_NO_THROW(platform::parse_json(fine));
    EXPECT_EQ(platform::to_json_text(platform::parse_json(fine)).size(), fine.size());
}

TEST(JsonParse, ErrorsCarryADescription) {
    for (const char* bad : {"", "{", "nope", "{\"a\" 1}", "[1,]"}) {
        try {
            platform::parse_json(bad);
            ADD_FAILURE() << bad;
        } catch (const platform::JsonError& e) {
            EXPECT_STRNE(e.what(), "") << bad;
        }
    }
}

}  // namespace
}  // namespace vok
