/*
 * Makes renames durable and tells a taken name from other failures. A rename changes folder
 * entries, so it survives a crash for certain only after an fsync of the folder: moveToFreeName
 * does that itself, while after renameOver the caller has to call syncFolder.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/durable_file.h"

namespace quorva::platform {

namespace {
Error errnoError(const char* what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }
}  // namespace

Status syncFolder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoError("open folder");
    int rc = ::fsync(fd);
    // The error text is built before close can change errno.
    Status result = rc == 0 ? Status() : Status(errnoError("fsync folder"));
    ::close(fd);
    return result;
}

Status renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename");
    return {};
}

BasicStatus<FileError> moveToFreeName(const std::filesystem::path& from, const std::filesystem::path& to) {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // A file system without RENAME_NOREPLACE: a hard link claims the name
    // just as atomically, then the old name goes.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // link fails with EEXIST when the target exists, so the fallback never overwrites a file
        // either.
        rc = ::link(from.c_str(), to.c_str());
        if (rc == 0) ::unlink(from.c_str());
    }
    if (rc != 0) return FileError{errno == EEXIST, "rename " + to.string() + ": " + std::strerror(errno)};
    auto folder = to.parent_path();
    // An error from here on comes after the move: the file already has its new name.
    if (Status synced = syncFolder(folder.empty() ? "." : folder); !synced.ok())
        return FileError{false, synced.message()};
    return {};
}

}  // namespace quorva::platform
