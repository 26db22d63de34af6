// Replacing a stored file whole and durably: the new bytes go to a temporary
// file beside it, are flushed to the disk, and the file is renamed over the
// old one, so a crash or a power cut leaves either the old or the new file,
// never half of one.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace quorva {

// Writes `bytes` to "<file>.tmp" with the given permission bits, flushes it
// and renames it to `file`. On failure the old file is untouched and the
// temporary file is removed.
Status replaceFile(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

}  // namespace quorva
