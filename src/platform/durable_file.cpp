/*
 * Replaces a file through a sibling temporary, each step running only when the one before
 * succeeded, and reads a file back under a size cap.
 */
#include "platform/durable_file.h"

#include <cerrno>
#include <cstring>

namespace quorva::platform {

namespace {

std::filesystem::path folderOf(const std::filesystem::path& file) {
    auto parent = file.parent_path();
    // A bare file name has an empty parent; it lies in the current folder.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status replaceFileDurably(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    auto temp = file;
    temp += ".tmp";
    // writeWholeFile flushes the bytes before it closes the file.
    Status written = writeWholeFile(temp, bytes, mode);
    if (written.ok()) written = renameOver(temp, file);
    if (!written.ok()) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return written;
    }
    return syncFolder(folderOf(file));
}

Result<std::string, ReadError> readWholeFile(const std::filesystem::path& file, std::size_t limit) {
    std::error_code ec;
    // Links are not followed, so a dangling one does not count as missing.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found)
        return ReadError{ReadError::Kind::missing, "nicht vorhanden"};
    std::FILE* in = openForReading(file);
    if (!in) return ReadError{ReadError::Kind::unreadable, std::strerror(errno)};
    std::string out;
    char buffer[16384];
    std::size_t n = 0;
    while (out.size() <= limit && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) out.append(buffer, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart, but only before
    // fclose.
    const bool broken = std::ferror(in) != 0;
    std::fclose(in);
    if (broken) return ReadError{ReadError::Kind::unreadable, "Lesefehler"};
    // Reading goes on at exactly `limit`, so with 16384 a 16384-byte file passes and 16385 bytes
    // fail.
    if (out.size() > limit) return ReadError{ReadError::Kind::tooLarge, "zu groß"};
    return out;
}

}  // namespace quorva::platform
