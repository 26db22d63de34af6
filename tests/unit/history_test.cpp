/*
 * Runs the history against a real temporary folder and checks three things together: the list it
 * returns, the JSON file it writes and the log lines it leaves. Entries go in through
 * appendToHistory and come back through list, which reads what is in the file, so a test can also
 * plant its own JSON there. The deletion tests put real files inside and beside the folder to see
 * which of them go with their entries. Each test gets its own fixture and so starts with no
 * history.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/damaged_files.h"
#include "store/history.h"
#include "support/test_support.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: they are built from top to bottom, and each one takes those
// above it. The history needs the folder, log and damaged-files objects, and is destroyed before
// them.
class HistoryTest : public ::testing::Test {
protected:
    HistoryItem item(std::string id, std::string type = "file", std::string fileName = "") {
        HistoryItem i;
        i.ID = std::move(id);
        i.Type = std::move(type);
        i.DeviceName = "Anna Gateway";
        i.FileName = std::move(fileName);
        i.Size = 3;
        i.Timestamp = 1700000000;
        i.AppName = "Clipboard";
        return i;
    }
    // Cuts the first 11 characters off each log line so that comparisons can start at "[System]".
    // A line shorter than that would make substr throw.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto& l : log.lines()) out.push_back(l.substr(11));
        return out;
    }

    test::TempDir dir;
    ActivityLog log{nullptr};
    Broker broker{Broker::Start::later};
    DamagedFiles damaged{log, broker};
    fs::path folder = dir.path();
    History history{folder, log, damaged};
};

TEST_F(HistoryTest, FileIsIndentedNewestFirstAndCappedAt100) {
    // Before the first append there is no list at all, which is not the same as an empty list.
    EXPECT_FALSE(history.list());
    // One entry more than the cap: id101 ends up in front, and id1, the oldest, drops out, which
    // leaves id2 at the back.
    for (int i = 1; i <= 101; ++i) history.appendToHistory(item("id" + std::to_string(i)));
    auto list = history.list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 100u);
    EXPECT_EQ(list->front().ID, "id101");
    EXPECT_EQ(list->back().ID, "id2");
    std::string file = test::readFile(history.file());
    // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
    // order of the keys and the indentation as well as the values.
    EXPECT_EQ(file.rfind("[\n  {\n    \"id\": \"id101\",\n    \"type\": \"file\",\n    \"deviceName\": \"Anna Gateway\",\n"
              "    \"content\": \"\",\n    \"fileName\": \"\",\n    \"size\": 3,\n    \"timestamp\": 1700000000,\n"
                        "    \"appName\": \"Clipboard\"\n  },\n  {\n", 0), 0u);
    EXPECT_EQ(file.substr(file.size() - 6), "\n  }\n]");
}

TEST_F(HistoryTest, ReadingIsLenientAboutCaseKindsAndBrokenFiles) {
    // Keys match in whatever case they are written, and the unknown "extra" is skipped. A value of
    // the wrong kind, the text "big" for a number, leaves Size at 0 without costing the entry its
    // other fields.
    test::writeFile(history.file(), R"([{"ID":"a","TYPE":"text","size":"big","Content":"hi","extra":1}])");
    auto list = history.list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "a");
    EXPECT_EQ((*list)[0].Content, "hi");
    EXPECT_EQ((*list)[0].Size, 0);
}

TEST_F(HistoryTest, DeleteByIdRemovesVoiceFilesButKeepsReceivedFiles) {
    test::writeFile(folder / "voice.wav", "RIFF");
    test::writeFile(folder / "doc.pdf", "%PDF");
    history.appendToHistory(item("v", "walkieTalkie", "voice.wav"));
    history.appendToHistory(item("f", "file", "doc.pdf"));

    EXPECT_EQ(history.deleteById("v"), History::DeleteResult::deleted);
    EXPECT_FALSE(fs::exists(folder / "voice.wav"));
    EXPECT_EQ(history.deleteById("f"), History::DeleteResult::deleted);
    EXPECT_TRUE(fs::exists(folder / "doc.pdf"));
    // Removing the last entry by id writes "null", while deleteAll writes "[]". Anything that
    // reads the file has to accept both.
    EXPECT_EQ(test::readFile(history.file()), "null");
    EXPECT_EQ(history.deleteById("f"), History::DeleteResult::notFound);
    auto l = lines();
    EXPECT_NE(std::find(l.begin(), l.end(), "[System] Walkie-Talkie-Datei physisch gelöscht: voice.wav"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "[System] Eintrag aus Historie gelöscht: v"), l.end());
}

TEST_F(HistoryTest, DeleteWithFileRemovesOnlyFilesInsideTheFolder) {
    // The outside file lies in the folder's parent, so its name is built from the folder's own
    // name to keep it apart from other files there.
    const std::string outsideName = folder.filename().string() + "-outside.txt";
    fs::path outside = folder.parent_path() / outsideName;
    test::writeFile(outside, "keep");
    // Where the system has no symbolic links (Wine), the link case is left out.
    std::error_code noLinks;
    fs::create_symlink(outside, folder / "link.txt", noLinks);
    test::writeFile(folder / "doc.pdf", "%PDF");
    struct Case {
        std::string fileName;
        History::DeleteResult result;
    };
    const Case cases[] = {
        {"doc.pdf", History::DeleteResult::deleted},
        {"missing.pdf", History::DeleteResult::deleted},  // the file is gone already: the entry goes
        {"../" + outsideName, History::DeleteResult::fileOutside},
        {outside.string(), History::DeleteResult::fileOutside},
        {"link.txt", History::DeleteResult::fileOutside},  // a link out of the folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        if (noLinks && c.fileName == "link.txt") continue;
        history.appendToHistory(item("e", "file", c.fileName));
        // A refused file also keeps its entry: with fileOutside nothing is deleted, and the list
        // still holds one item. A missing file does not block the deletion.
        EXPECT_EQ(history.deleteById("e", History::WithFile::yes), c.result);
        bool kept = c.result != History::DeleteResult::deleted;
        auto left = history.list();  // null once the last entry went by id
        EXPECT_EQ(left ? left->size() : 0u, kept ? 1u : 0u);
        // Clears the entry that a refused case leaves behind, so that the next case starts from an
        // empty list and the counts of 0 and 1 hold.
        history.deleteAll();
    }
    EXPECT_FALSE(fs::exists(folder / "doc.pdf"));
    EXPECT_EQ(test::readFile(outside), "keep");
    // The refusal covers the link itself too: neither it nor the file it points to may go.
    EXPECT_TRUE(noLinks || fs::is_symlink(folder / "link.txt"));
    fs::remove(outside);
}

TEST_F(HistoryTest, DeleteAllEmptiesTheListAndItsVoiceFiles) {
    test::writeFile(folder / "v1.wav", "a");
    history.appendToHistory(item("v1", "walkieTalkie", "v1.wav"));
    history.appendToHistory(item("v2", "walkieTalkie", "gone.wav"));  // file already missing
    // The path leads out of the folder, so deleteAll has to drop this entry but leave the file it
    // names.
    history.appendToHistory(item("evil", "walkieTalkie", "../outside.wav"));
    test::writeFile(folder.parent_path() / "outside.wav", "keep");
    history.deleteAll();
    EXPECT_EQ(test::readFile(history.file()), "[]");
    EXPECT_FALSE(fs::exists(folder / "v1.wav"));
    EXPECT_TRUE(fs::exists(folder.parent_path() / "outside.wav"));
    fs::remove(folder.parent_path() / "outside.wav");
    auto l = lines();
    // Three voice entries go but only v1.wav is logged as deleted, because gone.wav did not exist
    // and ../outside.wav was left alone.
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& s) { return s.find("physisch gelöscht") != std::string::npos; }), 1);
    EXPECT_EQ(l.back(), "[System] Zusammenfassung der Historie gelöscht.");
}

TEST_F(HistoryTest, ConcurrentAppendsAreAllKept) {
    // Four threads append ten entries each under distinct ids such as "2-7". If two threads read
    // the list and wrote it back at the same time, entries would be lost and the count would fall
    // below 40.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) history.appendToHistory(item(std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(test::checked(history.list()).size(), 40u);
    EXPECT_FALSE(fs::exists(history.file().string() + ".tmp"));
}

}  // namespace
}  // namespace quorva
