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
        {"..", "received_file"},
        {"a/b/", "b"},
        {"file:///..", "received_file"},
        {"report.pdf", "report.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFilename(c.name), c.expected) << c.name;
}

// Names that are harmless on Linux but open a device, lose characters or end
// early on Windows; cleaned the same way on every platform.
TEST(CleanFilename, MakesWindowsDeviceNamesTrailingDotsAndNulSafe) {
    struct Case {
        std::string name, expected;
    } cases[] = {
        {std::string("a\0b.wav", 7), "a_b.wav"},
        {std::string("voice.\0wav", 10), "voice._wav"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"Nul.tar.gz", "_Nul.tar.gz"},
        {"aux", "_aux"},
        {"PRN.", "_PRN"},
        {"COM1.log", "_COM1.log"},
        {"lpt9", "_lpt9"},
        {"CON .txt", "_CON .txt"},
        {"COM0.txt", "COM0.txt"},
        {"COM10", "COM10"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"x/CON", "_CON"},
        {"bericht.txt.", "bericht.txt"},
        {"bericht.txt . .", "bericht.txt"},
        {"...", "received_file"},
        {" ", "received_file"},
        {"ok name.txt", "ok name.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFilename(c.name), c.expected) << c.name;
}

// Names from other machines end up in log lines, events and listings of the
// storage folder: no control character survives, whether sent as it is or
// percent-encoded, and printable UTF-8 stays.
TEST(CleanFilename, ReplacesControlCharacters) {
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"a\nb.txt", "a_b.txt"},
        {"a%0Ab.txt", "a_b.txt"},
        {"bericht\r\n[12:00:00] [Success] gefälscht.pdf", "bericht__[12:00:00] [Success] gefälscht.pdf"},
        {"\x1b[2Jleer.txt", "_[2Jleer.txt"},
        {"%1B%5B31mrot.txt", "_[31mrot.txt"},
        {"tab\there.txt", "tab_here.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"c1\xc2\x9b.txt", "c1_.txt"},           // U+009B, the 8-bit CSI
        {"c1%C2%85.txt", "c1_.txt"},               // U+0085, next line
        {"lone\x9b.txt", "lone_.txt"},            // a byte that is no character
        {"cut\xc3.txt", "cut_.txt"},              // a character cut short
        {"Grüße 日本 😀 ½.txt", "Grüße 日本 😀 ½.txt"},  // printable UTF-8 stays
        {"\x01", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFilename(c.name), c.expected) << c.name;
}

// Partial files of running transfers carry a prefix of their own and are
// removed when they grow old; a received name never passes for one.
TEST(CleanFilename, ReservesThePartialFilePrefix) {
    struct Case {
        std::string name, expected;
    } cases[] = {
        {".quorva-partial-0123456789abcdef", "_.quorva-partial-0123456789abcdef"},
        {".quorva-partial-", "_.quorva-partial-"},
        {".Quorva-PARTIAL-x.txt", "_.Quorva-PARTIAL-x.txt"},
        {"ordner/.quorva-partial-x", "_.quorva-partial-x"},
        {"%2Equorva-partial-x", "_.quorva-partial-x"},
        {".quorva-partial", ".quorva-partial"},
        {"x.quorva-partial-y", "x.quorva-partial-y"},
        {".quorva-partialx", ".quorva-partialx"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFilename(c.name), c.expected) << c.name;
    // Numbered candidates of the changed name do not carry the prefix either.
    test::TempDir dir;
    auto first = storeNewFile(dir.path(), cleanFilename(".quorva-partial-x"), "a", 1);
    auto second = storeNewFile(dir.path(), cleanFilename(".quorva-partial-x"), "b", 1);
    ASSERT_TRUE(first.ok() && second.ok());
    for (const auto& stored : {first.value(), second.value()})
        EXPECT_NE(stored.filename().string().rfind(".quorva-partial-", 0), 0u) << stored;
}

TEST(CleanFilename, CutsLongNamesKeepingTheExtension) {
    auto cleaned = cleanFilename(std::string(5000, 'x') + ".wav");
    EXPECT_EQ(cleaned.size(), maxFileNameLength);
    EXPECT_EQ(cleaned.substr(cleaned.size() - 4), ".wav");
    // A cut never splits a character: "ä" is two bytes.
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "ä";
    auto cut = cleanFilename(umlauts);
    EXPECT_LE(cut.size(), maxFileNameLength);
    EXPECT_EQ(cut.size() % 2, 0u);
    // A cut that ends on a dot or space loses them too, and a device name
    // that appears only after the cut is still made safe.
    EXPECT_EQ(cleanFilename(std::string(199, 'a') + ". " + std::string(100, 'b')), std::string(199, 'a'));
    EXPECT_EQ(cleanFilename("NUL" + std::string(197, ' ') + std::string(50, 'x')), "_NUL");
    EXPECT_EQ(cleanFilename("CON." + std::string(300, 'x')).size(), maxFileNameLength);
    auto device = cleanFilename("COM1" + std::string(192, ' ') + "abc.txt");  // the cut leaves "COM1    .txt"
    EXPECT_EQ(device.rfind("_COM1 ", 0), 0u);
    EXPECT_LE(device.size(), maxFileNameLength);
    EXPECT_EQ(device.substr(device.size() - 4), ".txt");
}

TEST(StoreNewFile, GivesUpAfterTheLastCandidateInsteadOfLooping) {
    test::TempDir dir;
    // A name whose every candidate is taken: the store ends with an error.
    for (int i = 0; i < maxNameCandidates; ++i)
        test::writeFile(dir.path() / (i == 0 ? std::string("f") : "f (" + std::to_string(i) + ")"), "x");
    auto stored = storeNewFile(dir.path(), "f", "y", 1);
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.message().find("kein freier Dateiname"), std::string::npos);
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
    // The store is a folder inside a temporary folder of the test's own, so
    // a file that escaped it is found there and not confused with others'.
    test::TempDir outer;
    struct Store {
        fs::path p;
        const fs::path& path() const { return p; }
    } dir{outer.path() / "a" / "store"};
    fs::create_directories(dir.path());
    test::writeFile(dir.path() / "a.txt", "old");
    auto stored = storeNewFile(dir.path(), "a.txt", "new", 3);
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(stored.value(), dir.path() / "a (1).txt");
    EXPECT_EQ(test::readFile(dir.path() / "a.txt"), "old");

    // Hostile names, cleaned first as the receiver does: stored inside or refused.
    for (std::string hostile : std::vector<std::string>{"../../x", "C:\\x", "file:///..", std::string("a\0/../b", 7), std::string(300, 'n'),
                                std::string("ctl\x01\x1b[2J.txt")}) {
        auto result = storeNewFile(dir.path(), cleanFilename(hostile), "z", 1);
        if (result.ok()) {
            EXPECT_EQ(result->parent_path(), dir.path()) << hostile;
            EXPECT_TRUE(fs::is_regular_file(result.value())) << hostile;
        }
    }
    EXPECT_FALSE(fs::exists(outer.path() / "a" / "x"));
    EXPECT_FALSE(fs::exists(outer.path() / "x"));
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
            // A failed std::get here would end the whole run: keep the error instead.
            if (stored.ok())
                results[i] = stored->filename().string();
            else
                results[i] = "not stored: " + stored.message();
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
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace quorva
