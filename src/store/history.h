// The transfer history: ".history.json" in the storage folder, newest entry
// first, at most 100 entries. It is read from disk on every use and never
// cached; `historyLock` serialises every read-change-write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quorva {

class ActivityLog;
class DamagedFiles;

struct HistoryItem {
    std::string ID;
    std::string Type;
    std::string DeviceName;
    std::string Content;
    std::string FileName;
    std::int64_t Size = 0;
    std::int64_t Timestamp = 0;
    std::string AppName;

    bool operator==(const HistoryItem&) const = default;
};

// nullopt stands for the JSON literal null (the file after the last entry
// was deleted by id, or a missing file).
using HistoryList = std::optional<std::vector<HistoryItem>>;

std::string historyFileJson(const HistoryList& items);    // indented, as stored
std::string historyCompactJson(const HistoryList& items);  // for the API
HistoryList parseHistory(std::string_view json);
// The file's list; nullopt when the text is neither an array nor null.
std::optional<HistoryList> readHistoryFile(std::string_view json);
// The whole entries that can still be read from a damaged file, in order.
std::vector<HistoryItem> recoverHistory(std::string_view text);

class History {
public:
    static constexpr std::size_t capacity = 100;

    // `folder` is the storage folder, fixed before the first use.
    // A damaged file is kept aside through `damaged`; its readable entries
    // become the history.
    History(const std::filesystem::path& folder, ActivityLog& log, DamagedFiles& damaged)
        : folder_(folder), log_(log), damaged_(damaged) {}

    void appendToHistory(HistoryItem item);
    HistoryList list();

    // fileOutside: the entry's file does not lie inside the storage folder;
    // fileKept: it could not be removed. Both leave the entry as it was.
    enum class DeleteResult { deleted, notFound, fileOutside, fileKept };
    enum class WithFile { no, yes };
    // With WithFile::yes the entry's file in the storage folder goes too.
    DeleteResult deleteById(const std::string& id, WithFile withFile = WithFile::no);
    void deleteAll();

    std::filesystem::path file() const { return folder_ / ".history.json"; }

private:
    HistoryList loadHistory();
    HistoryList keepDamaged(std::vector<HistoryItem> recovered, const std::string& reason);
    Status saveHistory(const HistoryList& items) const;
    // Saves and logs a failure: the change is then lost, and the user should know.
    void saveAndReport(const HistoryList& items) const;
    void removeVoiceFile(const HistoryItem& item, bool reportFailure);
    DeleteResult removeEntryFiles(const std::vector<HistoryItem>& items);

    const std::filesystem::path& folder_;
    ActivityLog& log_;
    DamagedFiles& damaged_;
    std::mutex historyLock_;
};

}  // namespace quorva
