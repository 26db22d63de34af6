// A partial file on disk: its name, what of it can be resumed, the digest
// of what it holds, and its move to the final name once it is whole.
// Which transfer owns it and the sweep of stale ones are in partial_files.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "peer/partial_files.h"
#include "platform/error.h"

namespace quorva {

// One name per file and sender (`sender`: its id, else its name), so the
// same file sent again finds its part.
std::filesystem::path partialPathOf(const std::filesystem::path& dir, const std::string& sender,
                                    const std::string& fileName, std::uint64_t size);

// What of the file is already here: a fresh partial file no longer than
// the whole `size` (a whole one is finished once its digest agrees). Anything else under that name is removed, unless a running
// transfer holds it.
std::uint64_t resumableBytes(PartialFiles& partials, const std::filesystem::path& partial, std::uint64_t size);

// The SHA-256 of the file as it is on disk, when it holds exactly `size`
// bytes.
std::optional<std::string> digestOnDisk(const std::filesystem::path& file, std::uint64_t size);

// The partial file (flushed, its digest checked) under its final, unused
// name `name` in `dir`, in one rename: the name never holds a short file. A
// taken name whose file has this size and digest is this file, stored
// before the answer could leave; the partial file then goes.
Result<std::filesystem::path> moveToFinalName(const std::filesystem::path& dir, const std::filesystem::path& partial,
                                              const std::string& name, const std::string& digest,
                                              std::uint64_t size);

}  // namespace quorva
