// Names of received files. Names come from other machines and may be full
// paths, "file://" addresses or percent-encoded; they are reduced to a bare
// name, and a stored file never replaces an existing one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace quorva {

// Cleaned names are at most this many bytes long.
inline constexpr std::size_t maxFileNameLength = 200;
// How many numbered candidates are tried before a store gives up.
inline constexpr int maxNameCandidates = 10000;

// A bare file name; never empty, no control characters (each becomes "_",
// as does a byte outside well-formed UTF-8), no trailing dots or spaces, and
// a Windows device name (CON, NUL, COM1, ...) or a name that would pass for
// a partial file (".quorva-partial-...") gets a leading "_".
std::string cleanFilename(std::string_view name);

// The first of "name", "stem (1).ext", "stem (2).ext", ... in `folder` that
// does not exist yet.
std::filesystem::path getUniqueFilePath(const std::filesystem::path& folder, const std::string& name);

// Whether the file at a taken name already holds what is being stored.
using SameContent = std::function<bool(const std::filesystem::path&)>;

// Moves the finished, flushed file `ready` to the first free candidate name,
// claiming it atomically (two transfers never share a file). A taken name
// whose file is `sameAs` this one counts as this file, stored before: `ready`
// goes and that path is returned. On failure `ready` stays where it is.
Result<std::filesystem::path> settleUnderFreeName(const std::filesystem::path& folder, const std::string& name,
                                                  const std::filesystem::path& ready, const SameContent& sameAs);

// Stores `bytes` as one step: written to a scratch file and flushed, then
// moved to the first free candidate name, so the real name never holds a
// short file. A candidate that already holds exactly these bytes is taken
// as the file (a resend after a crash stores no second copy). Returns the
// path, or the error text; nothing is left behind on failure.
Result<std::filesystem::path> storeNewFile(const std::filesystem::path& folder, const std::string& name,
                                           const void* bytes, std::size_t size);

// Local time as 2025-03-07_14-05-09, for generated names.
std::string fileTimeStamp();

}  // namespace quorva
