// Files that must survive a power cut once the program says they are saved.
// A file is written under a temporary name, its bytes are flushed to the
// disk, it is renamed to its real name, and the folder (which holds the
// name) is flushed too where the OS has that. Until the rename the real
// name holds the old file or nothing, never a short one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/platform.h"

namespace quorva::platform {

// Replaces `file` whole: "<file>.tmp" with the given permission bits,
// flushed, renamed over `file`, folder flushed. On failure the old file is
// untouched and the temporary file is gone.
Status replaceFileDurably(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

// Renames `from` to `to` only when nothing is there yet (atomically, so two
// writers never take one name), then flushes the folder. alreadyExists when
// the name is taken; `from` stays as it was on every failure.
BasicStatus<FileError> moveToFreeName(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to` (replacing it), written through to the disk.
Status renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder's list of names; a no-op where the OS has no such call.
Status syncFolder(const std::filesystem::path& dir);

struct ReadError {
    enum class Kind { missing, unreadable, tooLarge };
    Kind kind;
    std::string message;
};

// The whole file, at most `limit` bytes; a longer file is tooLarge.
Result<std::string, ReadError> readWholeFile(const std::filesystem::path& file, std::size_t limit);

}  // namespace quorva::platform
