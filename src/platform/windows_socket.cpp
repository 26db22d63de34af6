// Windows side of the TCP sockets (Winsock), to the interface of socket.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/socket_primitives.h"

namespace quorva::platform {
namespace {

SOCKET sock(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

SocketError lastError() {
    int code = WSAGetLastError();
    // The transfer functions below test wouldBlock() before they come here, so for them
    // WSAEWOULDBLOCK is no error but a reason to wait.
    if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) return {SocketError::Kind::timeout, "i/o timeout"};
    return {SocketError::Kind::other, "Winsock-Fehler " + std::to_string(code)};
}

bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

// Every connection is non-blocking: a send then moves only what fits, so
// waits happen in WSAPoll, where the deadline holds.
void makeNonBlocking(SOCKET s) {
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
}

}  // namespace

// The one place Winsock is started, for every socket of the program.
Status startNetworking() {
    // A local static is initialised once, even when several threads arrive together. The result is
    // kept, so a failed start is not tried again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return Error{"Winsock nicht verfügbar"};
    return {};
}

TcpConnection::~TcpConnection() { ::closesocket(sock(handle_)); }

std::variant<std::unique_ptr<TcpConnection>, SocketError> TcpConnection::connect(const std::string& host, int port,
                                                                                 std::chrono::milliseconds limit) {
    if (Status started = startNetworking(); !started.ok())
        return SocketError{SocketError::Kind::other, started.message()};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return SocketError{SocketError::Kind::other, "lookup " + host + " fehlgeschlagen"};
    // Starts after the name lookup and is shared by all addresses: with a limit of 5 s and a first
    // address that fails after 3 s, the others have 2 s left.
    Deadline deadline = Clock::now() + limit;
    // Returned if no address got as far as a connection attempt.
    SocketError last{SocketError::Kind::other, "keine Adresse"};
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // Set before connect, which would otherwise block for the system's own timeout and ignore
        // `limit`.
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        int rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        // WSAEWOULDBLOCK means that the connect is under way. The socket becomes writable once it
        // succeeds; an error or hang-up flag means that it failed, although WSAPoll itself
        // returned more than 0.
        if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD p{s, POLLOUT, 0};
            rc = ::WSAPoll(&p, 1, os::millisecondsLeft(deadline)) > 0 && !(p.revents & (POLLERR | POLLHUP)) ? 0 : -1;
        }
        if (rc == 0) {
            // Sends small writes at once instead of holding them back until earlier data is
            // acknowledged.
            BOOL yes = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
            ::freeaddrinfo(found);
            // From here the TcpConnection owns the socket and closes it in its destructor.
            return std::make_unique<TcpConnection>(static_cast<std::intptr_t>(s));
        }
        last = lastError();
        ::closesocket(s);
    }
    ::freeaddrinfo(found);
    return last;
}

namespace os {

// Has three outcomes: a byte count, "would block" or an error. A count of 0 without the flag means
// that the peer has ended its side, provided that `size` was not 0.
Transfer receiveSome(std::intptr_t handle, void* data, std::size_t size) {
    // recv takes an int, so one call moves at most 1 GiB; larger requests need several calls.
    int chunk = size > (1 << 30) ? (1 << 30) : static_cast<int>(size);
    int n = ::recv(sock(handle), static_cast<char*>(data), chunk, 0);
    if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
    if (wouldBlock()) return {0, true, std::nullopt};
    return {0, false, lastError()};
}

Transfer peekSome(std::intptr_t handle, void* data, std::size_t size) {
    int chunk = size > (1 << 30) ? (1 << 30) : static_cast<int>(size);
    // MSG_PEEK leaves the bytes queued, so the next receiveSome() returns them again.
    int n = ::recv(sock(handle), static_cast<char*>(data), chunk, MSG_PEEK);
    if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
    if (wouldBlock()) return {0, true, std::nullopt};
    return {0, false, lastError()};
}

// Connections are non-blocking already.
void setNonBlocking(std::intptr_t handle) { makeNonBlocking(sock(handle)); }

Transfer sendSome(std::intptr_t handle, const void* data, std::size_t size) {
    int chunk = size > (1 << 30) ? (1 << 30) : static_cast<int>(size);
    // May take fewer bytes than offered, as the socket is non-blocking. The caller has to send the
    // rest, after waitUntilReady() if nothing more fits.
    int n = ::send(sock(handle), static_cast<const char*>(data), chunk, 0);
    if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
    if (wouldBlock()) return {0, true, std::nullopt};
    return {0, false, lastError()};
}

std::optional<SocketError> waitUntilReady(std::intptr_t handle, bool forWrite, int milliseconds) {
    WSAPOLLFD p{sock(handle), static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0};
    int rc = ::WSAPoll(&p, 1, milliseconds);
    // Ready includes an error or hang-up on the socket; the transfer that follows finds out which
    // it is.
    if (rc > 0) return std::nullopt;
    if (rc == 0) return SocketError{SocketError::Kind::timeout, "i/o timeout"};
    return lastError();
}

// Windows names an interface by its number, which getaddrinfo takes back.
std::optional<std::string> scopeName(unsigned scope) { return std::to_string(scope); }

}  // namespace os

// Ends both directions but leaves the handle open, so a thread still using the connection does not
// end up with a closed or reused handle. The destructor closes it.
void TcpConnection::shutdown() { ::shutdown(sock(handle_), SD_BOTH); }

TcpListener::~TcpListener() { ::closesocket(sock(handle_)); }

std::variant<std::shared_ptr<TcpListener>, SocketError> TcpListener::listen(const std::string& host, int port) {
    if (Status started = startNetworking(); !started.ok())
        return SocketError{SocketError::Kind::other, started.message()};
    // Tested before the casts to 16 bits below, where 65536 would turn into 0 and so into a port
    // chosen by the system.
    if (port < 0 || port > 65535) return SocketError{SocketError::Kind::other, "invalid port"};
    sockaddr_storage addr{};
    int size = 0;
    // Two views of the same storage; only the one that matches `ss_family` may be read later.
    auto* four = reinterpret_cast<sockaddr_in*>(&addr);
    auto* six = reinterpret_cast<sockaddr_in6*>(&addr);
    // The host has to be a numeric address. Names, even "localhost", are not looked up and end in
    // the error below.
    if (::inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<u_short>(port));
        size = sizeof *four;
    } else if (::inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<u_short>(port));
        size = sizeof *six;
    } else {
        return SocketError{SocketError::Kind::other, "ungültige Adresse " + host};
    }
    SOCKET s = ::socket(addr.ss_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return lastError();
    // Stops other programs from binding the same port, even with SO_REUSEADDR. It has to be set
    // before bind.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (addr.ss_family == AF_INET6) {
        // "::" takes IPv4 too; another IPv6 address only itself.
        DWORD only = IN6_IS_ADDR_UNSPECIFIED(&six->sin6_addr) ? 0 : 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(s, SOMAXCONN) != 0) {
        // Read before closesocket can replace the error code.
        SocketError err = lastError();
        ::closesocket(s);
        return err;
    }
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size);
    // Read back from the socket, since a `port` of 0 lets the system choose.
    int bound = addr.ss_family == AF_INET6 ? ntohs(six->sin6_port) : ntohs(four->sin_port);
    return std::shared_ptr<TcpListener>(new TcpListener(static_cast<std::intptr_t>(s), bound));
}

Result<std::unique_ptr<TcpConnection>, SocketError> TcpListener::accept() {
    SOCKET s = INVALID_SOCKET;
    for (;;) {
        if (closed_) return SocketError{SocketError::Kind::closed, "listener closed"};
        s = ::accept(sock(handle_), nullptr, nullptr);
        if (s != INVALID_SOCKET) break;
        // close() sets the flag before it closes the socket, so an accept that fails because of it
        // is reported as closed and not as a Winsock error.
        if (closed_) return SocketError{SocketError::Kind::closed, "listener closed"};
        // A connection reset before it was taken ends only that connection.
        if (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAEINTR) continue;
        return lastError();
    }
    makeNonBlocking(s);
    BOOL yes = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return std::make_unique<TcpConnection>(static_cast<std::intptr_t>(s));
}

// Takes one connection without blocking. The flag in the result is true when none is waiting and
// false when accept really failed.
TcpListener::Taken TcpListener::acceptWaiting() {
    // exchange returns the previous value, so only the first call switches the listener over. From
    // then on accept() on the same listener no longer blocks either.
    if (!nonBlocking_.exchange(true)) makeNonBlocking(sock(handle_));
    for (;;) {
        SOCKET s = ::accept(sock(handle_), nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAEINTR) continue;
            return {std::nullopt, wouldBlock()};
        }
        makeNonBlocking(s);
        BOOL yes = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
        auto peer = os::peerAddress(static_cast<std::intptr_t>(s));
        // The peer may be gone already, and then its address cannot be read; the connection is
        // dropped and the next one tried.
        if (!peer) {
            ::closesocket(s);
            continue;
        }
        // The handle is passed on raw, without a TcpConnection around it, so whoever takes it must
        // see to closing it.
        return {Waiting{static_cast<std::intptr_t>(s), std::move(peer->first), peer->second}, false};
    }
}

// Closing the socket wakes a blocked accept on Windows; the handle then stays
// invalid until the destructor, which must not close it twice.
void TcpListener::close() {
    // Comes first, so that an accept() woken by the closing socket finds the flag set.
    closed_ = true;
    SOCKET s = sock(handle_);
    handle_ = static_cast<std::intptr_t>(INVALID_SOCKET);
    ::closesocket(s);
}

}  // namespace quorva::platform
