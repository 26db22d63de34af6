// Writing a large received file. A file of many GiB passes through the page
// cache, and on these machines memory the kernel has not touched recently is
// slow to touch: written plainly, every GiB takes a GiB of fresh cache pages.
// With write-behind the file goes to the disk window by window as it is
// written, and the cache of a window that has reached the disk is dropped,
// so the same few pages are reused and the disk works while bytes arrive.
// POSIX: sync_file_range and posix_fadvise (posix_file_writer.cpp); Windows:
// plain writes (windows_file_writer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace quorva::platform {

class FileWriter {
public:
    // How much is written before that window is sent to the disk; the window
    // before it is then waited for and dropped from the cache.
    static constexpr std::size_t writeBehindWindow = 32 << 20;

    FileWriter() = default;
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Opens (creates) the file, at its end with `append`, else emptied.
    Status open(const std::filesystem::path& path, bool append);
    Status write(const void* data, std::size_t size);
    // Waits until every byte written is on the disk. With the windows
    // already sent on their way, only the last one is left to wait for.
    Status sync();
    // Closes the file; the first error of writing or closing.
    Status close();
    bool isOpen() const { return handle_ >= 0; }

private:
    void writeBehind();

    std::intptr_t handle_ = -1;
    std::uint64_t position_ = 0;  // where the next byte goes
    std::uint64_t started_ = 0;   // bytes below this are on their way to the disk
};

}  // namespace quorva::platform
