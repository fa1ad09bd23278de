#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "vokglobals.hpp"

namespace vok {
namespace {

TEST(OsRelease, ParsingRules) {
    test::TempDir dir;
    struct Case {
        std::string content;
        std::string os_name;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux 12"},
        {"NAME=Debian GNU/Linux\nVERSION_ID=12\n", "Debian GNU/Linux 12"},
        {"NAME='Alpine'\nVERSION_ID=3.19\n", "'Alpine' 3.19"},
        {"\n   \n# NAME=Commented\n   # also a comment\n  NAME=\"Ubuntu\"  \nVERSION_ID=\"22.04\"\n",
         "Ubuntu 22.04"},
        {"NAME=a=b\nVERSION_ID=1\n", "a=b 1"},
        {"NAME=First\nNAME=Second\nVERSION_ID=2\n", "Second 2"},
        {"NAME=\"\"quoted\"\"\nVERSION_ID=\"1\\\"\"\n", "quoted 1\\"},
        {"NAME=Debian\nno equals sign here\nVERSION_ID=12", "Debian 12"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("os-release", c.content);
        EXPECT_EQ(get_os_name(path), c.os_name) << c.content;
    }
    EXPECT_EQ(get_os_name(dir.path() + "/missing"), "Linux");
    EXPECT_FALSE(load_os_release(dir.path() + "/missing"));
    EXPECT_FALSE(load_os_release(dir.path())) << "a directory cannot be read as the file";
    EXPECT_EQ(get_os_name(dir.path()), "Linux");
    EXPECT_EQ(load_os_release(dir.write("os-release", "KEY=a=b\n"))->at("KEY"), "a=b");
}

TEST(Globals, FixedValuesAndStaticFacts) {
    test::TempDir dir;
    VokGlobals globals(
        {.root_directory = dir.path() + "/", .os_release_path = dir.write("os", "NAME=X\nVERSION_ID=1")});
    EXPECT_EQ(globals.AGENT_NAME, "vokagent");
    EXPECT_EQ(globals.AGENT_VERSION, "1.0.0");
    EXPECT_EQ(globals.ORGANIZATION_TOKEN_FILE, dir.path() + "/org_token");
    EXPECT_EQ(globals.DEVICE_TOKEN_FILE, dir.path() + "/device_token");
    EXPECT_EQ(globals.API_SERVER_URL, "");
    EXPECT_TRUE(globals.SSL_VERIFY);
    EXPECT_EQ(globals.STATIC_INFO.os_name, "X 1");
    EXPECT_FALSE(globals.STATIC_INFO.arch.empty());
    EXPECT_FALSE(globals.STATIC_INFO.cpu_name.empty());
    EXPECT_GE(globals.STATIC_INFO.cpu_count, 1);

    VokGlobals fixed;
    EXPECT_EQ(fixed.ROOT_DIRECTORY, "/usr/local/etc/vok/vokagent/");
    EXPECT_EQ(fixed.ORGANIZATION_TOKEN_FILE, "/usr/local/etc/vok/vokagent/org_token");
}

TEST(Globals, InitializeMakesOneInstance) {
    initialize();
    VokGlobals* first = g.get();
    initialize({.root_directory = "/elsewhere/"});
    EXPECT_EQ(g.get(), first);
    EXPECT_TRUE(g_initialized);

    const auto headers = get_agent_headers("tok\n");
    const platform::HttpHeaders expected = {{"User-Agent", "vokagent/1.0.0"},
                                            {"Content-Type", "application/json"},
                                            {"Authorization", "Bearer tok\n"}};
    EXPECT_EQ(headers, expected);
}

}  // namespace
}  // namespace vok
