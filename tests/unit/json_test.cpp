#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace vok {
namespace {

TEST(JsonText, WritesTheAgentsForm) {
    struct Case {
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {Json::parse(R"({"ok": true, "message": "", "info": null})"), R"({"ok": true, "message": "", "info": null})"},
        {Json::parse(R"({"b": 1, "a": [1, 2, {}], "c": []})"), R"({"b": 1, "a": [1, 2, {}], "c": []})"},
        {Json(1024.0), "1024.0"},
        {Json(15898.546875), "15898.546875"},
        {Json(0.1), "0.1"},
        {Json(1e16), "1e+16"},
        {Json(-0.0), "-0.0"},
        {Json(-42), "-42"},
        {Json(18446744073709551615ULL), "18446744073709551615"},
        {Json("caf\xc3\xa9"), R"("caf\u00e9")"},
        {Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {Json("a\"b\\c\n\r\t\b\f\x01\x1f\x7f"), R"("a\"b\\c\n\r\t\b\f\u0001\u001f\u007f")"},
        {Json("/ <>&'"), R"("/ <>&'")"},
        {Json(std::string("ok\xff\xfe")), R"("ok")"},  // invalid bytes are dropped
        {Json::array({Json::array({204}), "x"}), R"([[204], "x"])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_text(c.value), c.text) << c.text;
    }
}

TEST(JsonText, KeepsInsertionOrder) {
    Json response = Json::object();
    response["ok"] = false;
    response["message"] = "'type'";
    response["type"] = nullptr;
    response["service"] = nullptr;
    EXPECT_EQ(to_json_text(response), R"({"ok": false, "message": "'type'", "type": null, "service": null})");
}

TEST(JsonParse, RefusesHostileNestingCleanly) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_THROW(parse_json(deep), JsonError);
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        s += "1";
        for (int i = 0; i < 100000; ++i) s += "}";
        return s;
    }();
    EXPECT_THROW(parse_json(deep_objects), JsonError);
    // Brackets inside strings do not count.
    EXPECT_EQ(parse_json("\"" + std::string(5000, '[') + "\"").get<std::string>().size(), 5000u);
    const std::string fine = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_NO_THROW(parse_json(fine));
    EXPECT_EQ(to_json_text(parse_json(fine)).size(), fine.size());
}

TEST(JsonParse, ErrorsCarryADescription) {
    for (const char* bad : {"", "{", "nope", "{\"a\" 1}", "[1,]"}) {
        try {
            parse_json(bad);
            ADD_FAILURE() << bad;
        } catch (const JsonError& e) {
            EXPECT_STRNE(e.what(), "") << bad;
        }
    }
}

}  // namespace
}  // namespace vok
