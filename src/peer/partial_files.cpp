/*
 * Keeps track of which partial files running transfers hold and how much disk space those
 * transfers still need. claim enters a path in held_ and hands out a PartialClaim, which reports
 * progress through noteWritten and erases the entry when it is destroyed. The clean-up methods
 * list the folder without the lock and then look up each file in held_ under lock_, so a slow
 * directory read does not block claims. Methods that expect the lock to be held already must not
 * be called without it.
 */
#include "peer/partial_files.h"

#include <vector>

#include "core/text.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

struct PartialEntry {
    fs::path path;
    std::uint64_t size = 0;
    fs::file_time_type written;
};

// The partial files of `folder` as they are now.
std::vector<PartialEntry> listPartialFiles(const fs::path& folder) {
    std::vector<PartialEntry> found;
    std::error_code ec;
    // An error while opening or advancing ends the loop, so a folder that cannot be read gives an
    // empty or shorter list instead of an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isPartialFileName(it->path().filename().string())) continue;
        std::error_code entryError;
        PartialEntry entry{it->path(), it->file_size(entryError), {}};
        // The file may have been removed since it was listed; it is then left out.
        if (entryError) continue;
        entry.written = it->last_write_time(entryError);
        if (!entryError) found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace

std::optional<std::uint64_t> freeSpaceOnDisk(const fs::path& folder) {
    std::error_code ec;
    auto space = fs::space(folder, ec);
    if (ec) return std::nullopt;
    return space.available;
}

bool isPartialFileName(std::string_view name) { return name.substr(0, partialFilePrefix.size()) == partialFilePrefix; }

// Ends the hold but leaves the file on disk, where a later transfer can resume it. The
// PartialFiles object must outlive its claims, which refer to it.
PartialClaim::~PartialClaim() { owner_.release(path_); }

void PartialClaim::written(std::uint64_t bytes) { owner_.noteWritten(path_, bytes); }

PartialFiles::PartialFiles(fs::path folder, std::chrono::milliseconds sweepInterval, FreeSpaceQuery freeSpace)
    : folder_(std::move(folder)), sweepInterval_(sweepInterval), freeSpace_(std::move(freeSpace)) {}

std::uint64_t PartialFiles::reserved() const {
    std::uint64_t sum = 0;
    // The min keeps the unsigned subtraction from wrapping when more than the total was written.
    // Holds of 40 out of 100 and 60 out of 50 reserve 60 + 0 bytes.
    for (const auto& [path, hold] : held_) sum += hold.total - std::min(hold.written, hold.total);
    return sum;
}

std::optional<std::uint64_t> PartialFiles::headroom() const {
    auto free = freeSpace_ ? freeSpace_(folder_) : std::nullopt;
    if (!free) return std::nullopt;  // unknown: the write itself will tell
    std::uint64_t held = reserved();
    // With 100 bytes free and 60 reserved, 40 are left; when the reservations exceed the free
    // space the answer is 0, not a wrapped number.
    return *free > held ? *free - held : 0;
}

Result<std::unique_ptr<PartialClaim>, ClaimRefusal> PartialFiles::claim(const fs::path& path,
                                                                             std::uint64_t total,
                                                                             std::uint64_t offset) {
    // One lock spans the check and the entry, so two transfers cannot both claim the same path or
    // the same free bytes.
    std::lock_guard guard(lock_);
    if (auto refused = refusalLocked(path, total, offset)) return *refused;
    held_[path] = Hold{total, offset};
    return std::make_unique<PartialClaim>(*this, path);
}

std::optional<ClaimRefusal> PartialFiles::refusal(const fs::path& path, std::uint64_t total,
                                                  std::uint64_t offset) const {
    std::lock_guard guard(lock_);
    return refusalLocked(path, total, offset);
}

std::optional<ClaimRefusal> PartialFiles::refusalLocked(const fs::path& path, std::uint64_t total,
                                                        std::uint64_t offset) const {
    if (held_.count(path)) return ClaimRefusal{ClaimRefusal::Kind::inUse, {}};
    auto room = headroom();
    // `offset` must not exceed `total`, as the difference is unsigned. An exact fit is accepted,
    // and an unknown free space refuses nothing.
    if (room && *room < total - offset)
        return ClaimRefusal{ClaimRefusal::Kind::noSpace,
                            "benötigt " + megabytesText(total - offset) + ", frei " + megabytesText(*room)};
    return std::nullopt;
}

void PartialFiles::removeIfUnused(const fs::path& path) {
    std::lock_guard guard(lock_);
    std::error_code ignored;
    if (!held_.count(path)) fs::remove(path, ignored);
}

void PartialFiles::release(const fs::path& path) {
    std::lock_guard guard(lock_);
    held_.erase(path);
}

void PartialFiles::noteWritten(const fs::path& path, std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    if (auto it = held_.find(path); it != held_.end()) it->second.written = bytes;
}

void PartialFiles::sweep() {
    {
        // The time is noted before the work starts, so a sweepIfDue that comes in meanwhile finds
        // the sweep already done for this interval.
        std::lock_guard guard(lock_);
        lastSweep_ = std::chrono::steady_clock::now();
        ++sweeps_;
    }
    auto now = fs::file_time_type::clock::now();
    for (const auto& entry : listPartialFiles(folder_)) {
        if (now - entry.written <= partialFileLifetime) continue;
        std::lock_guard guard(lock_);
        std::error_code ignored;
        // Looked up now, not when listing: a transfer may have claimed the file in between.
        if (!held_.count(entry.path)) fs::remove(entry.path, ignored);
    }
}

void PartialFiles::sweepIfDue() {
    {
        // The lock must be gone before sweep is called, since sweep takes the same non-recursive
        // mutex. With no earlier sweep, the first call goes ahead at once.
        std::lock_guard guard(lock_);
        if (lastSweep_ && std::chrono::steady_clock::now() - *lastSweep_ < sweepInterval_) return;
    }
    sweep();
}

std::uint64_t PartialFiles::sweeps() const {
    std::lock_guard guard(lock_);
    return sweeps_;
}

KeptPartialFiles PartialFiles::kept() const {
    KeptPartialFiles figures;
    const auto entries = listPartialFiles(folder_);
    std::lock_guard guard(lock_);
    for (const auto& entry : entries) {
        ++figures.count;
        figures.bytes += entry.size;
        if (held_.count(entry.path)) ++figures.inUse;
    }
    return figures;
}

KeptPartialFiles PartialFiles::removeUnused() {
    KeptPartialFiles removed;
    for (const auto& entry : listPartialFiles(folder_)) {
        std::lock_guard guard(lock_);
        std::error_code ec;
        // fs::remove returns false for a file that is already gone or cannot be deleted, so the
        // figures cover actual removals.
        if (held_.count(entry.path) || !fs::remove(entry.path, ec)) continue;
        ++removed.count;
        removed.bytes += entry.size;
    }
    return removed;
}

}  // namespace quorva
