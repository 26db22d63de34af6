/*
 * Carries TCP traffic over POSIX sockets: connecting with a time limit, listening, accepting, and
 * the single-step primitives for receiving, peeking, sending and waiting. A transfer primitive
 * repeats its system call only after EINTR and sorts the outcome into a byte count, "would block"
 * or an error; going on until a whole buffer has moved is left to the caller. Connections and
 * listeners own their descriptor and release it in the destructor alone. Shutting one down merely
 * wakes the threads blocked on it, so the descriptor number cannot be reused while the object
 * lives.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/socket_primitives.h"

namespace quorva::platform {
namespace {

// Takes the errno value as an argument, so callers can pick it up before a later call overwrites
// it. ETIMEDOUT can also come from the kernel giving up on a silent peer; it then has the same
// kind as a deadline that ran out.
SocketError errorFromErrno(int err) {
    if (err == EAGAIN || err == ETIMEDOUT) return {SocketError::Kind::timeout, "i/o timeout"};
    return {SocketError::Kind::other, std::strerror(err)};
}

}  // namespace

// Sockets need nothing started first here.
Status startNetworking() { return {}; }

TcpConnection::~TcpConnection() { ::close(static_cast<int>(handle_)); }

std::variant<std::unique_ptr<TcpConnection>, SocketError> TcpConnection::connect(const std::string& host, int port,
                                                                                 std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return SocketError{SocketError::Kind::other, std::string("lookup ") + host + ": " + gai_strerror(rc)};
    // One deadline covers all addresses of the host: with a limit of 3000 ms, a first address that
    // uses 2000 ms leaves 1000 ms for the next ones.
    Deadline deadline = Clock::now() + limit;
    SocketError last{SocketError::Kind::other, "no address"};
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking from the start, so that connect() returns at once with EINPROGRESS and the
        // poll below can bound the wait.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = errorFromErrno(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // A socket turns writable when the attempt ends, whether it succeeded or failed;
            // SO_ERROR tells which.
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, os::millisecondsLeft(deadline));
            int soError = 0;
            socklen_t len = sizeof soError;
            if (ready <= 0) {
                soError = ETIMEDOUT;
            } else {
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            }
            // Puts the outcome into the form of a direct connect(), rc and errno, so the code
            // below treats both alike.
            rc = soError == 0 ? 0 : -1;
            errno = soError;
        }
        // The connection goes out in blocking mode: readers without a deadline rely on recv()
        // waiting by itself.
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Sends small writes at once instead of holding them back until earlier data is
            // acknowledged.
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ::freeaddrinfo(found);
            return std::make_unique<TcpConnection>(fd);
        }
        // Read before close(), which may change errno. When no address works, the caller sees only
        // the failure of the last one tried.
        last = errno == ETIMEDOUT ? SocketError{SocketError::Kind::timeout, "i/o timeout"} : errorFromErrno(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return last;
}

namespace os {

// A count of 0 without wouldBlock or an error means that the peer ended the stream, provided that
// size was not 0.
Transfer receiveSome(std::intptr_t handle, void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(handle), data, size, 0);
        if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, std::nullopt};
        return {0, false, errorFromErrno(errno)};
    }
}

Transfer peekSome(std::intptr_t handle, void* data, std::size_t size) {
    for (;;) {
        // MSG_DONTWAIT applies to this one call, so the peek returns at once even on a blocking
        // socket, whose mode stays as it was.
        ssize_t n = ::recv(static_cast<int>(handle), data, size, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, std::nullopt};
        return {0, false, errorFromErrno(errno)};
    }
}

// Reads the current flags and adds one bit, so the other flags of the descriptor survive.
void setNonBlocking(std::intptr_t handle) {
    int fd = static_cast<int>(handle);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Transfer sendSome(std::intptr_t handle, const void* data, std::size_t size) {
    for (;;) {
        // With MSG_NOSIGNAL, writing to a connection the peer has closed gives EPIPE; otherwise
        // SIGPIPE would by default end the whole process.
        ssize_t n = ::send(static_cast<int>(handle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, std::nullopt};
        return {0, false, errorFromErrno(errno)};
    }
}

std::optional<SocketError> waitUntilReady(std::intptr_t handle, bool forWrite, int milliseconds) {
    for (;;) {
        pollfd p{static_cast<int>(handle), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, milliseconds);
        // Also taken when poll reports an error or a hang-up; the transfer that follows then
        // brings out the actual cause.
        if (rc > 0) return std::nullopt;
        if (rc == 0) return SocketError{SocketError::Kind::timeout, "i/o timeout"};
        if (errno != EINTR) return errorFromErrno(errno);
    }
}

std::optional<std::string> scopeName(unsigned scope) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(scope, name)) return std::nullopt;
    return std::string(name);
}

}  // namespace os

void TcpConnection::shutdown() { ::shutdown(static_cast<int>(handle_), SHUT_RDWR); }

TcpListener::Taken TcpListener::acceptWaiting() {
    // exchange() returns the old value, so only the first call changes the socket's mode.
    if (!nonBlocking_.exchange(true)) os::setNonBlocking(handle_);
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
        // asked for here.
        int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // ECONNABORTED concerns a single connection that died in the queue; the next one may
            // be fine.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return {std::nullopt, errno == EAGAIN || errno == EWOULDBLOCK};
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto peer = os::peerAddress(fd);
        if (!peer) {  // reset before it was taken
            ::close(fd);
            continue;
        }
        return {Waiting{fd, std::move(peer->first), peer->second}, false};
    }
}

TcpListener::~TcpListener() { ::close(static_cast<int>(handle_)); }

std::variant<std::shared_ptr<TcpListener>, SocketError> TcpListener::listen(const std::string& host, int port) {
    if (port < 0 || port > 65535)
        return SocketError{SocketError::Kind::other, "listen tcp: address " + std::to_string(port) + ": invalid port"};
    sockaddr_storage addr{};
    socklen_t size = 0;
    auto* four = reinterpret_cast<sockaddr_in*>(&addr);
    auto* six = reinterpret_cast<sockaddr_in6*>(&addr);
    // inet_pton reads numeric addresses only and looks nothing up, so a host such as "localhost"
    // ends in the error below.
    if (::inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *four;
    } else if (::inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *six;
    } else {
        return SocketError{SocketError::Kind::other, "ungültige Adresse " + host};
    }
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errorFromErrno(errno);
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // This option has to be set before bind(); afterwards the system refuses to change it.
    if (addr.ss_family == AF_INET6) {
        // "::" takes IPv4 too; another IPv6 address only itself.
        int only = IN6_IS_ADDR_UNSPECIFIED(&six->sin6_addr) ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 128) != 0) {
        SocketError err = errorFromErrno(errno);
        ::close(fd);
        return err;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    // getsockname has overwritten the address with the one really bound, so a requested port 0
    // becomes the port the system chose.
    int bound = addr.ss_family == AF_INET6 ? ntohs(six->sin6_port) : ntohs(four->sin_port);
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<TcpListener>(new TcpListener(fd, bound));
}

Result<std::unique_ptr<TcpConnection>, SocketError> TcpListener::accept() {
    for (;;) {
        // closed_ is checked on both sides of accept4: here for a close() that came earlier, and
        // below to report the failure that close() caused in a waiting call as `closed`.
        if (closed_) return SocketError{SocketError::Kind::closed, "listener closed"};
        int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            return std::make_unique<TcpConnection>(fd);
        }
        if (closed_) return SocketError{SocketError::Kind::closed, "listener closed"};
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Once acceptWaiting() has made the listener non-blocking, an empty queue arrives here as
        // EAGAIN and is returned as a timeout.
        return errorFromErrno(errno);
    }
}

void TcpListener::close() {
    // Set before the shutdown, so that an accept() woken by it already finds the flag.
    closed_ = true;
    ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

}  // namespace quorva::platform
