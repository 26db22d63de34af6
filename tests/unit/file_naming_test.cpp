#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "peer/file_naming.h"
#include "support/test_support.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

TEST(CleanFilename, ReducesToABareName) {
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"C:\\Users\\me\\Docs\\report.pdf", "report.pdf"},
        {"/home/me/docs/report.pdf", "report.pdf"},
        {"file:///C:/Users/me/My%20Photo.png", "My Photo.png"},
        {"file://server/share/a%2Fb.txt", "b.txt"},
        {"file:///tmp/x.txt?query#frag", "x.txt"},
        {"file://bad%zzhost/a.txt", "a.txt"},  // not a URL: the prefix goes, the rest is a path
        {"Bild%20eins.jpg", "Bild eins.jpg"},
        {"100%.txt", "100%.txt"},
        {"a+b.txt", "a+b.txt"},
        {"..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"..\\..\\x", "x"},
        {"../../x", "x"},
        {"", "received_file"},
        {".", "received_file"},
        {"/", "received_file"},
        {"\\", "received_file"},
        {"C:", "received_file"},
        {"C:\\", "received_file"},
        {"C:evil.txt", "evil.txt"},
        {"C:D:evil.txt", "evil.txt"},
        {"file:///C:fiy%20Photo.png", "fiy Photo.png"},
        {"a/C:", "received_file"},
        {"..", ".."},
        {"a/b/", "b"},
        {"file:///..", ".."},
        {"report.pdf", "report.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFilename(c.name), c.expected) << c.name;
}

TEST(UniqueFilePath, CountsUpPastTakenNames) {
    test::TempDir dir;
    for (auto name : {"photo.jpg", "photo (1).jpg", "archive.tar.gz", "README", ".profile"})
        test::writeFile(dir.path() / name, "x");
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"photo.jpg", "photo (2).jpg"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"README", "README (1)"},
        {".profile", " (1).profile"},
        {"new.txt", "new.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(getUniqueFilePath(dir.path(), c.name), dir.path() / c.expected) << c.name;
}

TEST(StoreNewFile, NeverOverwritesAndNeverLeavesTheFolder) {
    test::TempDir dir;
    test::writeFile(dir.path() / "a.txt", "old");
    auto stored = storeNewFile(dir.path(), "a.txt", "new", 3);
    ASSERT_TRUE(std::holds_alternative<fs::path>(stored));
    EXPECT_EQ(std::get<fs::path>(stored), dir.path() / "a (1).txt");
    EXPECT_EQ(test::readFile(dir.path() / "a.txt"), "old");

    // Hostile names, cleaned first as the receiver does: stored inside or refused.
    for (std::string hostile : std::vector<std::string>{"../../x", "C:\\x", "file:///..", std::string("a\0/../b", 7), std::string(300, 'n'),
                                std::string("ctl\x01\x1b[2J.txt")}) {
        auto result = storeNewFile(dir.path(), cleanFilename(hostile), "z", 1);
        if (auto* path = std::get_if<fs::path>(&result)) {
            EXPECT_EQ(path->parent_path(), dir.path()) << hostile;
            EXPECT_TRUE(fs::is_regular_file(*path)) << hostile;
        }
    }
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
    std::size_t inside = 0;
    for (auto& e : fs::directory_iterator(dir.path())) inside += e.is_regular_file();
    EXPECT_GE(inside, 3u);
}

TEST(StoreNewFile, ConcurrentWritersGetDistinctFiles) {
    test::TempDir dir;
    constexpr int writers = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> results(writers);
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            std::string content(100000, static_cast<char>('a' + i));
            auto stored = storeNewFile(dir.path(), "same.bin", content.data(), content.size());
            results[i] = std::get<fs::path>(stored).filename().string();
        });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(writers));
    for (int i = 0; i < writers; ++i)
        EXPECT_EQ(test::readFile(dir.path() / results[i]), std::string(100000, static_cast<char>('a' + i)));
}

TEST(StoreNewFile, RefusedNameIsReportedAndLeavesNothing) {
    test::TempDir dir;
    auto result = storeNewFile(dir.path() / "missing-folder", "a.txt", "x", 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result).find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace quorva
