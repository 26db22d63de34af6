// Windows flushes a file's data with FlushFileBuffers (in writeWholeFile and
// NewFile::sync) and its name with MOVEFILE_WRITE_THROUGH; a folder cannot be
// flushed on its own.
#include <windows.h>

#include "platform/durable_file.h"

namespace quorva::platform {

namespace {
std::string codeText(const char* what, DWORD code) { return std::string(what) + ": Fehler " + std::to_string(code); }
}  // namespace

Status syncFolder(const std::filesystem::path&) { return {}; }

Status renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Error{codeText("MoveFileEx", GetLastError())};
    return {};
}

BasicStatus<FileError> moveToFreeName(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    DWORD code = GetLastError();
    return FileError{code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS, codeText("MoveFileEx", code)};
}

}  // namespace quorva::platform
