/*
 * Answers questions about the machine and its user, creates and writes files, and sets socket and
 * signal behaviour through direct POSIX and Linux calls. The functions share no state of their
 * own. The one object is NewFile: createNewFile hands it a fresh descriptor, which it then owns.
 * Its user calls write, then sync if the bytes must survive a power cut, then close to learn of a
 * late error; the destructor closes as well but drops the result.
 */
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorva::platform {

std::string hostName() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;  // the last byte stays 0 even when the name was cut
}

std::optional<std::filesystem::path> homeFolder() {
    // An empty HOME counts as unset, so the password database decides. Its record lies in static
    // storage, which is why the folder is copied into a path at once.
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::filesystem::path tempFolder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    return "/tmp";
}

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // getifaddrs lists an interface without an address with a null pointer here; reading
        // sa_family through it would crash.
        if (!it->ifa_addr) continue;
        InterfaceAddress entry;
        entry.hasNetmask = it->ifa_netmask != nullptr;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
        entry.index = ::if_nametoindex(it->ifa_name);
        if (it->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            entry.bytes.assign(p, p + 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
            entry.bytes.assign(p, p + 16);
        } else {
            // Other families, such as link-layer entries, are dropped, so a listed entry has
            // exactly 4 or 16 bytes.
            continue;
        }
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

bool secureRandomBytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on behind what is already filled. An empty span succeeds at once.
    while (filled < out.size()) {
        ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

Status createFolders(const std::filesystem::path& dir, unsigned mode) {
    std::filesystem::path partial;
    // Grows the path one element at a time: "/a/b" tries "/", "/a" and "/a/b". Folders that exist
    // answer EEXIST and keep the permission bits they have.
    for (const auto& element : dir) {
        partial /= element;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return Error{std::string(std::strerror(errno))};
    }
    // EEXIST also comes back when a plain file holds the name, so the end result is checked once
    // more. stat follows links, so a link to a folder passes.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error{std::string(std::strerror(errno))};
    if (!S_ISDIR(st.st_mode)) return Error{std::string("kein Ordner: ") + dir.string()};
    return {};
}

Status writeWholeFile(const std::filesystem::path& file,
                                          std::string_view bytes, unsigned mode) {
    // The mode counts only when open creates the file, and the umask still takes bits away from
    // it; an existing file is emptied and keeps its bits.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Error{std::string(std::strerror(errno))};
    // A file for the owner alone is closed to others even when a file of
    // that name was there before (a temporary file left by a crash).
    if ((mode & 077u) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        // The text is taken before close, which may overwrite errno.
        std::string err = std::strerror(errno);
        ::close(fd);
        return Error{err};
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // write may take only part of the bytes; p and left move on by what it took.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            return Error{err};
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // On the disk before anyone renames it into place or is told.
    if (::fsync(fd) != 0) {
        std::string err = std::string("fsync: ") + std::strerror(errno);
        ::close(fd);
        return Error{err};
    }
    if (::close(fd) != 0) return Error{std::string(std::strerror(errno))};
    return {};
}

NewFile::~NewFile() { static_cast<void>(close()); }  // a destructor has nobody to tell

Status NewFile::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // The same loop as in writeWholeFile: a partial write continues, a signal repeats the
        // call. After an error, part of the data may already be in the file.
        ssize_t n = ::write(static_cast<int>(handle_), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::string(std::strerror(errno))};
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status NewFile::sync() {
    // fdatasync leaves out metadata such as time stamps but does write a changed file size,
    // without which the new bytes could not be read back.
    if (::fdatasync(static_cast<int>(handle_)) != 0) return Error{std::string("fdatasync: ") + std::strerror(errno)};
    return {};
}

Status NewFile::close() {
    // A second call does nothing and reports success, so the destructor may follow an explicit
    // close.
    if (!open_) return {};
    // Cleared before the call because Linux gives up the descriptor even when close fails; a
    // second try could hit a file that got the same number since.
    open_ = false;
    if (::close(static_cast<int>(handle_)) != 0) return Error{std::string(std::strerror(errno))};
    return {};
}

Result<std::unique_ptr<NewFile>, FileError> createNewFile(const std::filesystem::path& file, unsigned mode) {
    const std::string& name = file.native();
    // open stops at the first NUL, so a name of "a", NUL, "b" would create "a" instead.
    if (name.find('\0') != std::string::npos) return FileError{false, "open " + name + ": invalid argument"};
    // O_EXCL makes the check and the creation one step in the kernel; a symbolic link under that
    // name counts as existing too, even a dangling one.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return FileError{errno == EEXIST, "open " + name + ": " + std::strerror(errno)};
    return std::make_unique<NewFile>(fd);
}

std::FILE* openForReading(const std::filesystem::path& file) { return std::fopen(file.c_str(), "rb"); }

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

void configureListeningSocket(std::intptr_t socketHandle) {
    // Allows the bind while old connections of the port are still in TIME_WAIT.
    int yes = 1;
    ::setsockopt(static_cast<int>(socketHandle), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Linux takes a second listen() on a listening socket as a new backlog.
void setListenBacklog(std::intptr_t socketHandle, int backlog) { ::listen(static_cast<int>(socketHandle), backlog); }

}  // namespace quorva::platform
