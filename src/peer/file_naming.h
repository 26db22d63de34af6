// Names of received files. Names come from other machines and may be full
// paths, "file://" addresses or percent-encoded; they are reduced to a bare
// name, and a stored file never replaces an existing one.
#pragma once

#include <cstddef>
#include <filesystem>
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

// Writes `bytes` to a new file under the first free candidate name, claiming
// the name atomically (two transfers never share a file). Returns the path
// written, or the error text; a half-written file is removed again.
Result<std::filesystem::path> storeNewFile(const std::filesystem::path& folder, const std::string& name,
                                           const void* bytes, std::size_t size);

// Local time as 2025-03-07_14-05-09, for generated names.
std::string fileTimeStamp();

}  // namespace quorva
