// Replacing a file through a temporary one beside it, on a real file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "temp_dir.hpp"

namespace vok::platform {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Reads the whole file at `path` into a string through its stream buffer, in one insertion.
std::string content(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts the entries directly in `dir`, not recursively; the tests use it to show that no
// temporary file is left beside the target.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, CommitReplacesWhateverStandsThereAndNothingElse) {
    test::TempDir dir;
    const fs::path target = fs::path(dir.path()) / "device_token";
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    std::ofstream(elsewhere) << "not to be touched";
    // The target starts as a symbolic link to another file, so the test can tell replacing the
    // link apart from writing through it.
    fs::create_symlink(elsewhere, target);

    AtomicFile file(target.string());
    file.write("new ");
    file.write("content");
    // Both writes count: 4 bytes of "new " plus 7 of "content" make 11.
    EXPECT_EQ(file.written(), 11u);
    EXPECT_TRUE(fs::is_symlink(target));  // nothing changes before the commit
    file.commit(0600, true);

    EXPECT_FALSE(fs::is_symlink(target));  // replaced, never followed
    EXPECT_EQ(content(target), "new content");
    EXPECT_EQ(content(elsewhere), "not to be touched");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The two entries are the untouched `elsewhere` and the committed `device_token`.
    EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file left
}

TEST(AtomicFile, AFileNotCommittedLeavesTheOldContentAndNoTrace) {
    test::TempDir dir;
    const fs::path target = fs::path(dir.path()) / "pkg.deb";
    std::ofstream(target) << "old";
    {
        // The ".partial-" marker in the temporary file's name is what the cleaner below looks for.
        AtomicFile file(target.string(), ".partial-", true);
        file.write("half of the new one");
        EXPECT_EQ(entries(dir.path()), 2u);
        // Locked while written: a cleaner leaves it alone.
        EXPECT_EQ(remove_abandoned_files(dir.path() + "/", ".partial-"), std::vector<std::string>{});
    }
    // Leaving the scope without a commit keeps "old" and takes the temporary file away, so only
    // the target remains.
    EXPECT_EQ(content(target), "old");
    EXPECT_EQ(entries(dir.path()), 1u);

    // One a killed writer left (no lock) is removed; names that only look alike stay.
    std::ofstream(fs::path(dir.path()) / "pkg.deb.partial-Ab12Cd") << "abandoned";
    std::ofstream(fs::path(dir.path()) / "notes.partial-x") << "an operator's file";
    // Only the leftover named after pkg.deb is removed and reported; pkg.deb and notes.partial-x
    // are the two entries that remain.
    EXPECT_EQ(remove_abandoned_files(dir.path() + "/", ".partial-"),
              std::vector<std::string>{dir.path() + "/pkg.deb.partial-Ab12Cd"});
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(AtomicFile, FailuresNameTheStepAndTheFile) {
    try {
        // The temporary file is created in the constructor, so a directory that does not exist
        // fails here, before any write.
        AtomicFile file("/proc/no-such-dir/token");
        FAIL() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot create a temporary file beside /proc/no-such-dir/token: "));
    }
    EXPECT_THROW(free_space("/no/such/directory"), std::system_error);
}

}  // namespace
}  // namespace vok::platform
