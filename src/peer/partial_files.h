// The partial files of streamed receives in the storage folder: which one a
// running transfer owns (one transfer at a time), the bytes running
// transfers still need (reserved against the free space), the sweep of
// stale ones, and the figures and clean-up the page offers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorva {

// Partial files live in the storage folder under this prefix (the downloads
// list leaves dot files out) and are kept this long for a resume.
inline constexpr std::string_view partialFilePrefix = ".quorva-partial-";
inline constexpr auto partialFileLifetime = std::chrono::hours(24);

// The bytes that can still be written in a folder; nullopt when the OS
// cannot tell.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> freeSpaceOnDisk(const std::filesystem::path& folder);

bool isPartialFileName(std::string_view name);

class PartialFiles;

// A running transfer's hold on its partial file, with the bytes it still
// needs reserved; both end when the claim goes.
class PartialClaim {
public:
    PartialClaim(PartialFiles& owner, std::filesystem::path path) : owner_(owner), path_(std::move(path)) {}
    ~PartialClaim();
    PartialClaim(const PartialClaim&) = delete;
    PartialClaim& operator=(const PartialClaim&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The file now holds `bytes` of `total`: less is still reserved.
    void written(std::uint64_t bytes);

private:
    PartialFiles& owner_;
    std::filesystem::path path_;
};

// Why a claim was refused: the file belongs to a running transfer, or the
// disk lacks space (`detail` says how much, for this machine's log only).
struct ClaimRefusal {
    enum class Kind { inUse, noSpace } kind;
    std::string detail;
};

struct KeptPartialFiles {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t inUse = 0;  // of `count`, held by running transfers
};

class PartialFiles {
public:
    PartialFiles(std::filesystem::path folder, std::chrono::milliseconds sweepInterval, FreeSpaceQuery freeSpace);

    // Claims `path` for a transfer of `total` bytes that starts at `offset`;
    // refused while another transfer holds it or when the remaining bytes
    // do not fit beside what running transfers still need.
    Result<std::unique_ptr<PartialClaim>, ClaimRefusal> claim(const std::filesystem::path& path,
                                                                    std::uint64_t total, std::uint64_t offset);
    // Why claim would be refused now, if it would: the same check, without
    // the claim (an offer is refused before the user is asked).
    std::optional<ClaimRefusal> refusal(const std::filesystem::path& path, std::uint64_t total,
                                        std::uint64_t offset) const;
    // Removes `path` unless a running transfer holds it.
    void removeIfUnused(const std::filesystem::path& path);

    // Removes partial files older than partialFileLifetime; sweepIfDue does
    // so at most once per sweep interval.
    void sweep();
    void sweepIfDue();
    std::uint64_t sweeps() const;

    KeptPartialFiles kept() const;
    // Removes every partial file no running transfer holds.
    KeptPartialFiles removeUnused();

private:
    friend class PartialClaim;
    struct Hold {
        std::uint64_t total = 0;
        std::uint64_t written = 0;
    };
    std::optional<std::uint64_t> headroom() const;  // under lock_
    std::optional<ClaimRefusal> refusalLocked(const std::filesystem::path& path, std::uint64_t total,
                                              std::uint64_t offset) const;
    std::uint64_t reserved() const;                 // under lock_
    void release(const std::filesystem::path& path);
    void noteWritten(const std::filesystem::path& path, std::uint64_t bytes);

    const std::filesystem::path folder_;
    const std::chrono::milliseconds sweepInterval_;
    const FreeSpaceQuery freeSpace_;
    mutable std::mutex lock_;
    std::map<std::filesystem::path, Hold> held_;
    std::optional<std::chrono::steady_clock::time_point> lastSweep_;
    std::uint64_t sweeps_ = 0;
};

}  // namespace quorva
