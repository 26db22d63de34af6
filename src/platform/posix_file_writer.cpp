/*
 * Writes a file in sequence while keeping the amount of unwritten data in the page cache small.
 * open sets position_ and started_ to the end of the file, write advances position_, and once a
 * full window lies between the two, writeBehind pushes it out and moves started_ up. This does not
 * make the data durable; that takes sync, called before close.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_writer.h"

namespace quorva::platform {
namespace {
Error errnoError(const char* what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }
}  // namespace

FileWriter::~FileWriter() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status FileWriter::open(const std::filesystem::path& path, bool append) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return errnoError("open");
    // O_APPEND moves the offset only at each write, so the present size has to be asked for to
    // count from the right place.
    off_t end = append ? ::lseek(fd, 0, SEEK_END) : 0;
    if (end < 0) {
        ::close(fd);
        return errnoError("lseek");
    }
    handle_ = fd;
    position_ = started_ = static_cast<std::uint64_t>(end);
    return {};
}

Status FileWriter::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errnoError("write");
        p += n;
        size -= static_cast<std::size_t>(n);
        position_ += static_cast<std::uint64_t>(n);
    }
    // Checked once per call, after all bytes are written, so the span handed on can be larger than
    // one window.
    if (position_ - started_ >= writeBehindWindow) writeBehind();
    return {};
}

// Sends the window just written on its way to the disk, then waits for the
// window before it and drops its pages from the cache. Only a hint: the
// bytes are in the file either way, so errors here change nothing.
void FileWriter::writeBehind() {
    int fd = static_cast<int>(handle_);
    auto off = [](std::uint64_t n) { return static_cast<off_t>(n); };
    ::sync_file_range(fd, off(started_), off(position_ - started_), SYNC_FILE_RANGE_WRITE);
    // With a window of W, started_ = W and position_ = 2W, the range W to 2W has just been started
    // and 0 to W is now waited for and dropped. Dropping works only on pages already written back,
    // hence the wait.
    if (started_ >= writeBehindWindow) {
        std::uint64_t before = started_ - writeBehindWindow;
        ::sync_file_range(fd, off(before), off(writeBehindWindow),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd, off(before), off(writeBehindWindow), POSIX_FADV_DONTNEED);
    }
    started_ = position_;
}

Status FileWriter::sync() {
    if (handle_ < 0) return Error{"sync: Datei ist nicht offen"};
    if (::fdatasync(static_cast<int>(handle_)) != 0) return errnoError("fdatasync");
    return {};
}

Status FileWriter::close() {
    if (handle_ < 0) return {};
    int rc = ::close(static_cast<int>(handle_));
    // Reset even when close fails, so the destructor does not close the number again.
    handle_ = -1;
    if (rc != 0) return errnoError("close");
    return {};
}

}  // namespace quorva::platform
