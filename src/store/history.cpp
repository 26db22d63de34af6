/*
 * Keeps the transfer history as a JSON file, newest entry first, and deletes the files its entries
 * name when asked. Each public operation takes historyLock_, loads the whole list, changes it in
 * memory and replaces the file, so nothing is cached between calls. Loading may itself write: a
 * file that cannot be read as a history is set aside and the entries recovered from it are saved
 * in its place. HistoryList keeps null apart from an empty list, and both the reader and the
 * writer preserve that difference.
 */
#include "store/history.h"

#include <simdjson.h>

#include "core/activity_log.h"
#include "core/damaged_files.h"
#include "core/json_recovery.h"
#include "core/json_writer.h"
#include "core/json_names.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/platform.h"
#include "store/inside_folder.h"

namespace quorva {
namespace {

// Writes the members in a fixed order. number always adds a separator, so the last member has to
// be a text written with last set; otherwise a trailing comma would break the JSON.
void appendItem(std::string& out, const HistoryItem& item, bool indented) {
    const char* open = indented ? "{\n    " : "{";
    const char* sep = indented ? ",\n    " : ",";
    const char* colon = indented ? ": " : ":";
    out += open;
    auto text = [&](const char* key, const std::string& value, bool last = false) {
        out += '"';
        out += key;
        out += '"';
        out += colon;
        appendJsonString(out, value);
        if (!last) out += sep;
    };
    auto number = [&](const char* key, std::int64_t value) {
        out += '"';
        out += key;
        out += '"';
        out += colon;
        out += std::to_string(value);
        out += sep;
    };
    text("id", item.ID);
    text("type", item.Type);
    text("deviceName", item.DeviceName);
    text("content", item.Content);
    text("fileName", item.FileName);
    number("size", item.Size);
    number("timestamp", item.Timestamp);
    text("appName", item.AppName, true);
    out += indented ? "\n  }" : "}";
}

std::string listJson(const HistoryList& items, bool indented) {
    // No list becomes null and an empty one [], in both layouts, so that readHistoryFile restores
    // the same state.
    if (!items) return "null";
    if (items->empty()) return "[]";
    std::string out = indented ? "[\n  " : "[";
    bool first = true;
    for (const auto& item : *items) {
        if (!first) out += indented ? ",\n  " : ",";
        first = false;
        appendItem(out, item, indented);
    }
    out += indented ? "\n]" : "]";
    return out;
}

// Reads one entry; a member of the wrong kind stays empty.
HistoryItem readItem(simdjson::dom::object obj) {
    static constexpr std::string_view names[] = {"id",       "type", "deviceName", "content",
                                                 "fileName", "size", "timestamp",  "appName"};
    HistoryItem item;
    // texts and numbers run parallel to names, with nullptr where the member is of the other kind.
    // A new member needs an entry at the same index in all three. If a member is repeated, its
    // last value of the right kind wins.
    std::string* texts[] = {&item.ID, &item.Type, &item.DeviceName, &item.Content, &item.FileName,
                            nullptr,  nullptr,    &item.AppName};
    std::int64_t* numbers[] = {nullptr, nullptr, nullptr, nullptr, nullptr, &item.Size, &item.Timestamp, nullptr};
    for (auto member : obj) {
        auto index = memberIndex(member.key, names);
        if (!index) continue;
        std::string_view s;
        std::int64_t n;
        if (texts[*index] && member.value.get_string().get(s) == simdjson::SUCCESS) texts[*index]->assign(s);
        // get_int64 refuses fractions such as 12.5, so the member then keeps its earlier value.
        if (numbers[*index] && member.value.get_int64().get(n) == simdjson::SUCCESS) *numbers[*index] = n;
    }
    return item;
}


}  // namespace

std::string historyFileJson(const HistoryList& items) { return listJson(items, true); }
std::string historyCompactJson(const HistoryList& items) { return listJson(items, false); }

// The outer optional says whether the text is a history at all, the inner one whether it holds a
// list. Literal null is therefore a successful read, while broken JSON or a root that is not an
// array gives nullopt.
std::optional<HistoryList> readHistoryFile(std::string_view json) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) return std::nullopt;
    if (root.is_null()) return HistoryList();
    simdjson::dom::array array;
    if (root.get_array().get(array)) return std::nullopt;
    std::vector<HistoryItem> items;
    for (auto element : array) {
        simdjson::dom::object obj;
        if (element.get_object().get(obj) == simdjson::SUCCESS) items.push_back(readItem(obj));
        else items.emplace_back();
    }
    return HistoryList(std::move(items));
}

// Broken text and literal null both come out as no list here; a caller that must tell them apart
// needs readHistoryFile.
HistoryList parseHistory(std::string_view json) { return readHistoryFile(json).value_or(std::nullopt); }

std::vector<HistoryItem> recoverHistory(std::string_view text) {
    std::vector<HistoryItem> found;
    simdjson::dom::parser parser;
    for (auto object : wholeObjects(text)) {
        simdjson::padded_string padded(object);
        simdjson::dom::object obj;
        // Each object is parsed alone, so one bad object costs only itself. readItem copies the
        // strings, which matters because the next parse reuses the parser's buffers.
        if (parser.parse(padded).get_object().get(obj) == simdjson::SUCCESS) found.push_back(readItem(obj));
    }
    return found;
}

// Large enough for 100 entries of the longest texts a sender may send.
constexpr std::size_t historyReadLimit = std::size_t(1) << 30;

// Call it with historyLock_ held, since it may rewrite the file. A missing file simply means no
// history yet, while any other read error goes through keepDamaged with nothing recovered.
HistoryList History::loadHistory() {
    auto text = platform::readWholeFile(file(), historyReadLimit);
    if (!text.ok()) {
        if (text.error().kind == platform::ReadError::Kind::missing) return std::nullopt;
        return keepDamaged({}, text.error().message);
    }
    if (auto read = readHistoryFile(text.value())) return std::move(*read);
    return keepDamaged(recoverHistory(text.value()), text->empty() ? "leer" : "kein gültiges JSON");
}

// A damaged history is never overwritten: it goes aside, and what could be
// read of it becomes the history.
HistoryList History::keepDamaged(std::vector<HistoryItem> recovered, const std::string& reason) {
    // The cut keeps the front of the list, where appendToHistory puts the newest entries.
    if (recovered.size() > capacity) recovered.resize(capacity);
    auto kept = damaged_.keepAside(file(), "Verlaufsdatei .history.json ist beschädigt (" + reason + ")",
                                   "; " + std::to_string(recovered.size()) + " lesbare Einträge wurden übernommen.");
    // Left in place (no free name for a copy), it reads as an empty history.
    if (kept.keptAs.empty()) return std::nullopt;
    // Saved at once, so the next load finds valid JSON and does not report the same damage again.
    saveAndReport(recovered);
    return recovered;
}

Status History::saveHistory(const HistoryList& items) const {
    // A crash never leaves half a history behind.
    return platform::replaceFileDurably(file(), historyFileJson(items), 0644);
}

void History::saveAndReport(const HistoryList& items) const {
    // A failed save is only logged, and callers get no sign of it.
    if (Status saved = saveHistory(items); !saved.ok())
        log_.writeLog("Fehler beim Speichern der Historie: " + saved.message(), LogCategory::error);
}

void History::appendToHistory(HistoryItem item) {
    // The lock spans load and save. Without it, two appends could start from the same list and the
    // later save would drop the other's entry.
    std::lock_guard lock(historyLock_);
    auto loaded = loadHistory();
    std::vector<HistoryItem> next;
    next.reserve(capacity);
    next.push_back(std::move(item));
    if (loaded)
        for (auto& old : *loaded) {
            // The new item already takes one place, so a full list loses its last, oldest entry.
            // That entry's file stays on disk.
            if (next.size() >= capacity) break;
            next.push_back(std::move(old));
        }
    saveAndReport(next);
}

HistoryList History::list() {
    std::lock_guard lock(historyLock_);
    return loadHistory();
}

void History::removeVoiceFile(const HistoryItem& item, bool reportFailure) {
    if (item.Type != "walkieTalkie" || item.FileName.empty()) return;
    // Only the last path element is used, so a recorded path with folders in it cannot lead out of
    // the storage folder.
    std::string name = lastPathElement(item.FileName);
    auto path = folder_ / platform::pathFromUtf8(name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present, and
    // remove deletes the link rather than its target. A file already gone returns without a log
    // line, which also covers one that removeEntryFiles has just deleted.
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) return;
    std::filesystem::remove(path, ec);
    if (!reportFailure) {
        log_.writeLog("Walkie-Talkie-Datei physisch gelöscht bei Verlaufsklearung: " + name, LogCategory::system);
    } else if (ec) {
        log_.writeLog("Fehler beim physischen Löschen der Datei " + name + ": " + ec.message(), LogCategory::error);
    } else {
        log_.writeLog("Walkie-Talkie-Datei physisch gelöscht: " + name, LogCategory::system);
    }
}

void History::deleteAll() {
    {
        std::lock_guard lock(historyLock_);
        auto loaded = loadHistory();
        if (loaded)
            for (const auto& item : *loaded) removeVoiceFile(item, false);
        // Stores an empty list, so the file holds [] here. Only voice files are deleted along with
        // the entries; other received files stay in the folder.
        saveAndReport(std::vector<HistoryItem>{});
    }
    log_.writeLog("Zusammenfassung der Historie gelöscht.", LogCategory::system);
}

// The files the entries name, each only when it lies inside the storage
// folder: a name that leads elsewhere (an absolute path, "..", a link out of
// the folder) refuses the whole deletion before anything is removed.
History::DeleteResult History::removeEntryFiles(const std::vector<HistoryItem>& items) {
    // The first pass only checks and collects, and the second deletes, so a refusal leaves all
    // files in place. Files already gone are skipped, which lets their entries still be removed.
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (const auto& item : items) {
        if (item.FileName.empty()) continue;
        auto named = folder_ / platform::pathFromUtf8(item.FileName);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(named, ec))) continue;  // already gone
        auto real = resolvedInFolder(folder_, item.FileName);
        if (!real || std::filesystem::is_directory(*real, ec)) {
            log_.writeLog("Löschen verweigert: " + item.FileName + " liegt nicht im Speicherordner", LogCategory::warning);
            return DeleteResult::fileOutside;
        }
        files.emplace_back(*real, item.FileName);
    }
    for (const auto& [file, name] : files) {
        std::error_code ec;
        // Removing a path that no longer exists is not an error, so two entries naming the same
        // file both succeed. If a deletion fails midway, the earlier files are gone but the caller
        // keeps the entries, and a retry skips the missing ones.
        std::filesystem::remove(file, ec);
        if (ec) {
            log_.writeLog("Fehler beim Löschen der Datei " + name + ": " + ec.message(), LogCategory::error);
            return DeleteResult::fileKept;
        }
        log_.writeLog("Datei gelöscht: " + name, LogCategory::system);
    }
    return DeleteResult::deleted;
}

History::DeleteResult History::deleteById(const std::string& id, WithFile withFile) {
    {
        std::lock_guard lock(historyLock_);
        auto loaded = loadHistory();
        std::vector<HistoryItem> kept, dropped;
        // Every entry with this id is dropped, and the rest keep their order. The items are moved
        // out of loaded, so it must not be used afterwards.
        if (loaded)
            for (auto& item : *loaded) (item.ID == id ? dropped : kept).push_back(std::move(item));
        if (dropped.empty()) return DeleteResult::notFound;
        // Files go before the history is saved: if one is refused or cannot be deleted, the return
        // leaves the history file as it was.
        if (withFile == WithFile::yes)
            if (auto removed = removeEntryFiles(dropped); removed != DeleteResult::deleted) return removed;
        // Voice files are removed even when withFile is not yes, since their entries are going
        // away.
        for (const auto& item : dropped) removeVoiceFile(item, true);
        // The last entry gone by id leaves null, as other clients' files do.
        saveAndReport(kept.empty() ? HistoryList() : HistoryList(std::move(kept)));
    }
    log_.writeLog("Eintrag aus Historie gelöscht: " + id, LogCategory::system);
    return DeleteResult::deleted;
}

}  // namespace quorva
