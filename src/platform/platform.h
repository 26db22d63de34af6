// The only place that talks to the operating system directly. Each function
// has one POSIX implementation (posix.cpp) and one Windows implementation
// (windows.cpp); CMake picks the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorva::platform {

// A path from UTF-8 text. A plain std::string would be read in the ANSI code
// page on Windows, so names with umlauts would change on the way.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Opens a file for reading in binary mode, whatever characters its path
// holds; null with errno set on failure.
std::FILE* openForReading(const std::filesystem::path& file);

// The user's home folder (the profile folder on Windows), if the OS knows one.
std::optional<std::filesystem::path> homeFolder();

// This computer's name as the OS knows it (UTF-8); empty when it knows none.
std::string hostName();

// The user's folder for temporary files.
std::filesystem::path tempFolder();

// One address of one network interface, as the OS lists it.
struct InterfaceAddress {
    std::vector<std::uint8_t> bytes;  // 4 bytes (IPv4) or 16 bytes (IPv6)
    bool hasNetmask = false;          // unicast address of an interface
    bool loopback = false;
    unsigned index = 0;  // the interface's number (for IPv6 scopes and multicast)
    bool up = false;
    bool multicast = false;

    bool ipv4() const { return bytes.size() == 4; }
    // fe80::/10: valid on its own link only.
    bool linkLocal() const { return bytes.size() == 16 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; }
};

// Every interface address in the order the OS gives them; nullopt when the
// query itself fails. The one question to the OS about interfaces: the
// start-up code and the LAN search both read this list.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

// Fills the buffer from the OS's cryptographic random source.
bool secureRandomBytes(std::span<std::uint8_t> out);

// Creates a folder and its missing parents with the given permission bits
// (ignored where the OS has none).
Status createFolders(const std::filesystem::path& dir, unsigned mode);

// Writes a new file (or replaces one) with the given permission bits; its
// bytes are flushed to the disk before it is closed.
Status writeWholeFile(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

struct FileError {
    bool alreadyExists = false;
    std::string message;
};

// A file that was created new and is being written.
class NewFile {
public:
    explicit NewFile(std::intptr_t handle) : handle_(handle) {}
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    Status write(const void* data, std::size_t size);
    // Flushes what was written to the disk.
    Status sync();
    Status close();

private:
    std::intptr_t handle_;
    bool open_ = true;
};

// Creates `file` only if nothing exists under that name yet, atomically, so
// two writers can never claim the same name.
Result<std::unique_ptr<NewFile>, FileError> createNewFile(const std::filesystem::path& file, unsigned mode);

// Shows the file in the desktop's file manager, with the file selected where
// the file manager can; waits for the helper program to end. An error text
// when no file manager could be started or it reported failure.
Status revealInFileExplorer(const std::filesystem::path& file);

#ifdef _WIN32
// The command line that shows `file` selected in Explorer:
// explorer.exe /select,"<absolute path>".
std::wstring explorerCommandLine(const std::filesystem::path& file);
#endif

// The local calendar time of `t` (thread-safe).
std::tm localTime(std::time_t t);

// Moves to a byte offset of an open file; 64-bit on every OS (a plain fseek
// takes a long, which is 32 bits on Windows). False on failure.
bool seekFile(std::FILE* file, std::uint64_t offset);

// Lets a listening socket queue `backlog` connections that wait for accept
// (HTTP libraries often ask for only a handful).
void setListenBacklog(std::intptr_t socketHandle, int backlog);

// Socket options for a listening socket: the address may be reused after a
// restart, but never shared with another live listener.
void configureListeningSocket(std::intptr_t socketHandle);

// Writing to a closed socket must give an error, not end the process.
void ignoreBrokenPipe();

}  // namespace quorva::platform
