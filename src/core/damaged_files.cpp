/*
 * Renames a damaged file to a free name beside it and passes the outcome on. keepAside hands the
 * record built by moveAside to report, which logs, broadcasts and stores it. A failed rename takes
 * the same path with keptAs left empty, so it is reported too.
 */
#include "core/damaged_files.h"

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/json_writer.h"

namespace quorva {
namespace {

// Beyond this many kept copies the damaged file stays where it is.
constexpr int keptCopyLimit = 1000;

std::string bareName(const std::filesystem::path& file) {
    auto u8 = file.filename().u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace

std::filesystem::path keptCopyName(const std::filesystem::path& file) {
    // The limit is included: ".defekt", then ".defekt.1" to ".defekt.1000", makes 1001 names to
    // try.
    for (int i = 0; i <= keptCopyLimit; ++i) {
        std::string suffix = i > 0 ? ".defekt." + std::to_string(i) : std::string(".defekt");
        auto candidate = file;
        candidate += suffix;
        std::error_code ec;
        // The link itself is examined, so a dangling symlink counts as taken. A check that fails
        // for another reason is not not_found either, and the name is passed over.
        if (std::filesystem::symlink_status(candidate, ec).type() == std::filesystem::file_type::not_found)
            return candidate;
    }
    return {};
}

std::string damagedFileJson(const DamagedFile& damaged) {
    JsonWriter w;
    w.beginObject()
        .member("file", damaged.file)
        .member("keptAs", damaged.keptAs)
        .member("message", damaged.message)
        .endObject();
    return w.take();
}

DamagedFile moveAside(const std::filesystem::path& file, const std::string& what, const std::string& consequence) {
    DamagedFile damaged{bareName(file), "", ""};
    auto kept = keptCopyName(file);
    // Having no free name is turned into file_exists, so it shares the failure branch with a
    // rename that went wrong.
    std::error_code ec;
    // A rename, not a copy: the bytes stay exactly as they were found.
    if (kept.empty()) ec = std::make_error_code(std::errc::file_exists);
    else std::filesystem::rename(file, kept, ec);
    if (ec) {
        damaged.message = what + " und konnte nicht beiseitegelegt werden: " + ec.message() + consequence;
    } else {
        damaged.keptAs = bareName(kept);
        damaged.message = what + " und wurde als " + damaged.keptAs + " beiseitegelegt" + consequence;
    }
    return damaged;
}

DamagedFile DamagedFiles::keepAside(const std::filesystem::path& file, const std::string& what,
                                    const std::string& consequence) {
    auto damaged = moveAside(file, what, consequence);
    report(damaged);
    return damaged;
}

void DamagedFiles::report(const DamagedFile& damaged) {
    log_.writeLog(damaged.message, LogCategory::warning);
    broker_.Broadcast("file_damaged", damagedFileJson(damaged));
    // Taken only for the list, so logging and broadcasting never run under lock_.
    std::lock_guard lock(lock_);
    unread_.push_back(damaged);
}

std::vector<DamagedFile> DamagedFiles::unread() const {
    std::lock_guard lock(lock_);
    return unread_;
}

void DamagedFiles::markRead() {
    std::lock_guard lock(lock_);
    unread_.clear();
}

}  // namespace quorva
