// Windows side of the platform layer. Compiled by the Windows build; the
// test command syntax-checks it with the mingw-w64 cross compiler.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <fstream>
#include <vector>

namespace quorva::platform {
namespace {

// The text of a Windows error code; the common file errors in the C
// library's words ("No such file or directory"), as on Linux.
std::string errorText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return std::generic_category().message(ENOENT);
        case ERROR_ACCESS_DENIED: return std::generic_category().message(EACCES);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return std::generic_category().message(EEXIST);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return std::generic_category().message(ENOSPC);
        default: return "Windows-Fehler " + std::to_string(code);
    }
}

}  // namespace

std::string hostName() {
    wchar_t buffer[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
        char narrow[256] = {};
        return gethostname(narrow, sizeof narrow - 1) == 0 ? std::string(narrow) : std::string();
    }
    try {
        auto text = std::filesystem::path(std::wstring(buffer, size)).u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return "";  // not convertible to UTF-8 (a lone surrogate)
    }
}

std::optional<std::filesystem::path> homeFolder() {
    PWSTR raw = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw) != S_OK) {
        CoTaskMemFree(raw);
        return std::nullopt;
    }
    std::filesystem::path home(raw);
    CoTaskMemFree(raw);
    return home;
}

std::filesystem::path tempFolder() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc != ERROR_BUFFER_OVERFLOW) break;
        buffer.resize(size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            InterfaceAddress entry;
            entry.hasNetmask = true;  // unicast addresses carry a prefix length
            entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            entry.up = adapter->OperStatus == IfOperStatusUp;
            entry.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            const sockaddr* sa = u->Address.lpSockaddr;
            entry.index = sa->sa_family == AF_INET6 ? adapter->Ipv6IfIndex : adapter->IfIndex;
            if (sa->sa_family == AF_INET) {
                auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
                entry.bytes.assign(p, p + 4);
            } else if (sa->sa_family == AF_INET6) {
                auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
                auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
                entry.bytes.assign(p, p + 16);
            } else {
                continue;
            }
            out.push_back(std::move(entry));
        }
    }
    return out;
}

bool secureRandomBytes(std::span<std::uint8_t> out) {
    return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

Status createFolders(const std::filesystem::path& dir, unsigned) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{ec.message()};
    if (!std::filesystem::is_directory(dir, ec)) return Error{std::string("kein Ordner: ") + dir.string()};
    return {};
}

namespace {

// The access list that lets only the user running the program in, given
// as "owner only" permission bits (0600) ask for; it does not inherit from
// the folder, whose list may let other users read.
class OwnerOnlyAccess {
public:
    OwnerOnlyAccess() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        BOOL known = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!known) return;
        EXPLICIT_ACCESSW access{};
        access.grfAccessPermissions = GENERIC_ALL;
        access.grfAccessMode = SET_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_USER;
        access.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid);
        if (SetEntriesInAclW(1, &access, nullptr, &acl_) != ERROR_SUCCESS) return;
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        ready_ = true;
    }
    ~OwnerOnlyAccess() { LocalFree(acl_); }
    OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
    OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

}  // namespace

Status writeWholeFile(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    // Windows applies an access list only to a file it creates, so a file
    // meant for the owner alone is made anew.
    const bool ownerOnly = (mode & 077u) == 0;
    OwnerOnlyAccess access;
    if (ownerOnly && !access.attributes()) return Error{"Zugriffsrechte für den Benutzer nicht ermittelbar"};
    if (ownerOnly && !DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return Error{errorText(GetLastError())};
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, ownerOnly ? access.attributes() : nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error{errorText(GetLastError())};
    NewFile out(reinterpret_cast<std::intptr_t>(h));
    if (auto written = out.write(bytes.data(), bytes.size()); !written.ok()) return written;
    // On the disk before anyone renames it into place or is told.
    if (auto synced = out.sync(); !synced.ok()) return synced;
    return out.close();
}

NewFile::~NewFile() { static_cast<void>(close()); }  // a destructor has nobody to tell

Status NewFile::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &written, nullptr))
            return Error{errorText(GetLastError())};
        p += written;
        size -= written;
    }
    return {};
}

Status NewFile::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return Error{errorText(GetLastError())};
    return {};
}

Status NewFile::close() {
    if (!open_) return {};
    open_ = false;
    if (!CloseHandle(reinterpret_cast<HANDLE>(handle_))) return Error{errorText(GetLastError())};
    return {};
}

Result<std::unique_ptr<NewFile>, FileError> createNewFile(const std::filesystem::path& file, unsigned) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return FileError{code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS,
                         "open " + file.string() + ": " + errorText(code)};
    }
    return std::make_unique<NewFile>(reinterpret_cast<std::intptr_t>(h));
}

std::FILE* openForReading(const std::filesystem::path& file) { return ::_wfopen(file.c_str(), L"rb"); }

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

void configureListeningSocket(std::intptr_t socketHandle) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socketHandle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}

void ignoreBrokenPipe() {}  // Windows sockets report a closed peer as an error

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

// Winsock keeps the first backlog of a listening socket; the libraries we
// use on Windows already ask for SOMAXCONN.
void setListenBacklog(std::intptr_t, int) {}

}  // namespace quorva::platform

namespace quorva::platform {

// The path is made absolute and normal by Windows itself (forward slashes,
// "." and "..", UNC names), and always quoted: a name with a comma or a
// space would otherwise be split. Windows file names cannot hold a quote.
std::wstring explorerCommandLine(const std::filesystem::path& file) {
    std::wstring given = file.wstring();
    DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD n = size ? GetFullPathNameW(given.c_str(), size, full.data(), nullptr) : 0;
    full = n > 0 && n < size ? full.substr(0, n) : std::filesystem::path(given).make_preferred().wstring();
    return L"explorer.exe /select,\"" + full + L"\"";
}

// Explorer is started from the Windows folder by its full path, never looked
// up in the working folder (which may hold received files). It ends with
// status 1 even when it showed the file, so only a failed start counts.
Status revealInFileExplorer(const std::filesystem::path& file) {
    wchar_t windows[MAX_PATH + 1];
    UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return Error{"Windows-Ordner nicht gefunden: Fehler " + std::to_string(GetLastError())};
    std::wstring application = std::wstring(windows, n) + L"\\explorer.exe";
    std::wstring command = explorerCommandLine(file);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return Error{"exec: explorer.exe: " + errorText(GetLastError())};
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace quorva::platform
