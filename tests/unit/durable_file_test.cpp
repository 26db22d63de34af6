/*
 * Checks file operations that must not lose data, against real files in temporary folders:
 * replacing a file, moving one to a name that has to be free, and reading one up to a size limit.
 * Besides the returned result, the tests look at the disk afterwards, because a failed call must
 * leave things as they were.
 */
#include <gtest/gtest.h>

#include "platform/durable_file.h"
#include "support/test_support.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

// A replace that fails leaves the old file as it was and no temporary file.
TEST(DurableFile, FailedReplaceLeavesTheOldFileAndNoTemporaryOne) {
    // The two failures strike at different points: a folder with content at the target cannot be
    // replaced by a file, and without a parent folder no new file can be created.
    enum class Setup { none, targetIsAFolder, folderMissing };
    struct Case {
        Setup setup;
        bool ok;
    } cases[] = {{Setup::none, true}, {Setup::targetIsAFolder, false}, {Setup::folderMissing, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.setup));
        test::TempDir dir;
        auto file = dir.path() / "liste.json";
        if (c.setup == Setup::targetIsAFolder) fs::create_directories(file / "inhalt");
        if (c.setup == Setup::folderMissing) file = dir.path() / "fehlt" / "liste.json";
        else if (c.setup == Setup::none) test::writeFile(file, "alt");
        // The mode is octal: read and write for the owner, nothing for others.
        Status replaced = platform::replaceFileDurably(file, "neu", 0600);
        EXPECT_EQ(replaced.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(test::readFile(file), "neu");
        }
        if (c.setup == Setup::targetIsAFolder) {
            EXPECT_TRUE(fs::is_directory(file / "inhalt"));
        }
        // Looks for "liste.json.tmp" beside the target; += adds to the file name, where /= would
        // go into a folder.
        auto temp = file;
        temp += ".tmp";
        EXPECT_FALSE(fs::exists(temp));
    }
}

// A name that is taken is never replaced, and the file waiting for a name
// stays where it was.
TEST(DurableFile, MoveToFreeNameNeverReplaces) {
    test::TempDir dir;
    test::writeFile(dir.path() / "fertig", "neu");
    test::writeFile(dir.path() / "ziel", "da");
    auto taken = platform::moveToFreeName(dir.path() / "fertig", dir.path() / "ziel");
    // Must stop here if the move went through, since error() below is read from a failed result.
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(taken.error().alreadyExists);
    EXPECT_EQ(test::readFile(dir.path() / "ziel"), "da");
    EXPECT_EQ(test::readFile(dir.path() / "fertig"), "neu");
    EXPECT_TRUE(platform::moveToFreeName(dir.path() / "fertig", dir.path() / "frei").ok());
    EXPECT_EQ(test::readFile(dir.path() / "frei"), "neu");
    EXPECT_FALSE(fs::exists(dir.path() / "fertig"));
}

TEST(DurableFile, ReadWholeFileTellsMissingFromTooLarge) {
    test::TempDir dir;
    test::writeFile(dir.path() / "f", "12345");
    // The limit is inclusive: 5 bytes pass a limit of 5, while a limit of 4 gives an error and not
    // the first 4 bytes.
    EXPECT_EQ(platform::readWholeFile(dir.path() / "f", 5).value(), "12345");
    EXPECT_EQ(platform::readWholeFile(dir.path() / "f", 4).error().kind, platform::ReadError::Kind::tooLarge);
    EXPECT_EQ(platform::readWholeFile(dir.path() / "g", 4).error().kind, platform::ReadError::Kind::missing);
}

}  // namespace
}  // namespace quorva
