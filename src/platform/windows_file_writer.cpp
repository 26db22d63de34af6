// Plain writes: Windows has no write-behind hint like sync_file_range; its
// cache manager already writes large sequential files behind.
#include <windows.h>

#include "platform/file_writer.h"

namespace quorva::platform {

FileWriter::~FileWriter() {
    // A negative handle_ means that no file is open. A failed close goes unreported here; close()
    // returns it.
    if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status FileWriter::open(const std::filesystem::path& path, bool append) {
    // Appending opens with FILE_APPEND_DATA alone, so every write lands at the end of the file,
    // and OPEN_ALWAYS keeps what is there. CREATE_ALWAYS empties an existing file. Others may read
    // meanwhile, but not write.
    HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error{"CreateFile: " + std::to_string(GetLastError())};
    handle_ = reinterpret_cast<std::intptr_t>(h);
    // position_ counts the bytes written since open, so it starts at 0 even when appending to a
    // file with content.
    position_ = started_ = 0;
    return {};
}

Status FileWriter::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD step = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        // Success with zero bytes counts as a failure, or the loop would never end.
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, step, &written, nullptr) || written == 0)
            return Error{"WriteFile: " + std::to_string(GetLastError())};
        p += written;
        size -= written;
        position_ += written;
    }
    return {};
}

void FileWriter::writeBehind() {}

Status FileWriter::sync() {
    if (handle_ < 0) return Error{"sync: Datei ist nicht offen"};
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
        return Error{"FlushFileBuffers: " + std::to_string(GetLastError())};
    return {};
}

Status FileWriter::close() {
    if (handle_ < 0) return {};
    BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Cleared before the result is checked, so the destructor does not close the handle again
    // after a failure.
    handle_ = -1;
    if (!ok) return Error{"CloseHandle: " + std::to_string(GetLastError())};
    return {};
}

}  // namespace quorva::platform
