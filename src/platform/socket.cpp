// The loops of TcpConnection, the same on every OS; they move bytes through
// the primitives of socket_primitives.h and keep the deadlines.
#include "platform/socket.h"

#include "platform/socket_primitives.h"
#include "platform/tls_session.h"

namespace quorva::platform {
// Works out the time left anew at each call, so several waits in one read or write share a single
// deadline. Once it has passed, the wait is 0 ms: the socket is still checked once, and data
// already there is accepted.
std::optional<SocketError> TcpConnection::waitFor(bool forWrite, const Deadline& deadline) {
    return os::waitUntilReady(handle_, forWrite, os::millisecondsLeft(deadline));
}

// Fills the buffer piece by piece: for 10 bytes of which 4 arrive first, p moves on by 4 and the
// next round asks for 6. With a session the first loop does all the work and leaves size at 0, so
// the second never mixes raw bytes in. After an error the buffer may be partly filled, and the
// bytes taken are gone from the stream.
std::optional<SocketError> TcpConnection::readExactly(void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (tls_ && size > 0) {
        auto moved = tls_->readSome(p, size, readDeadline_);
        if (!moved.ok()) return moved.error();
        std::size_t count = moved.value();
        if (count == 0) return SocketError{SocketError::Kind::closed, "EOF"};
        p += count;
        size -= count;
    }
    while (size > 0) {
        // Without a deadline a blocking read waits by itself.
        if (readDeadline_)
            if (auto err = waitFor(false, readDeadline_)) return err;
        auto moved = os::receiveSome(handle_, p, size);
        if (moved.error) return moved.error;
        // Happens on a non-blocking socket, or when a reported readiness came to nothing. Waiting
        // here, even without a deadline, keeps the loop from spinning.
        if (moved.wouldBlock) {
            if (auto err = waitFor(false, readDeadline_)) return err;
            continue;
        }
        if (moved.count == 0) return SocketError{SocketError::Kind::closed, "EOF"};
        p += moved.count;
        size -= moved.count;
    }
    return std::nullopt;
}

Result<std::size_t, SocketError> TcpConnection::readSome(void* out, std::size_t size) {
    if (tls_) return tls_->readSome(out, size, readDeadline_);
    for (;;) {
        if (readDeadline_)
            if (auto err = waitFor(false, readDeadline_)) return *err;
        auto moved = os::receiveSome(handle_, out, size);
        if (moved.error) return *moved.error;
        if (!moved.wouldBlock) return moved.count;
        if (auto err = waitFor(false, readDeadline_)) return *err;
    }
}

// Sends only what fits at a time and waits in between, so a peer that
// stopped reading ends the write at its deadline.
std::optional<SocketError> TcpConnection::writeAll(const void* data, std::size_t size) {
    if (tls_) return tls_->writeAll(data, size, writeDeadline_);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // Tries to send before waiting, so the deadline is looked at only when the socket takes
        // nothing more. On an error, part of the data may already be on its way, and the caller
        // does not learn how much.
        auto moved = os::sendSome(handle_, p, size);
        if (moved.error) return moved.error;
        if (moved.wouldBlock) {
            if (auto err = waitFor(true, writeDeadline_)) return err;
            continue;
        }
        p += moved.count;
        size -= moved.count;
    }
    return std::nullopt;
}

bool TcpConnection::readable(std::chrono::milliseconds wait) {
    if (tls_) return tls_->readable(static_cast<int>(wait.count()));
    // An empty result from the wait means ready; a timeout and a failed poll both come out as
    // false.
    return !os::waitUntilReady(handle_, false, static_cast<int>(wait.count()));
}

// Looks at the socket itself and not at the session, so before startTls() it can examine the first
// byte and leave it for the handshake.
Result<std::uint8_t, SocketError> TcpConnection::peekByte() {
    for (;;) {
        if (auto err = waitFor(false, readDeadline_)) return *err;
        std::uint8_t first = 0;
        auto moved = os::peekSome(handle_, &first, 1);
        if (moved.error) return *moved.error;
        if (moved.wouldBlock) continue;
        if (moved.count == 0) return SocketError{SocketError::Kind::closed, "EOF"};
        return first;
    }
}

std::optional<SocketError> TcpConnection::startTls(const TlsIdentity& identity, TlsRole role, Deadline deadline) {
    auto started = TlsSession::handshake(handle_, identity, role, deadline);
    if (!started.ok()) return started.error();
    // Hands the session over to the pointer that deletes through EndSession. A failed handshake
    // returns earlier and leaves tls_ unchanged.
    tls_.reset(started.value().release());
    return std::nullopt;
}

const TlsPeer* TcpConnection::tlsPeer() const { return tls_ ? &tls_->peer() : nullptr; }

std::optional<std::string> TcpConnection::comparisonCode() const {
    return tls_ ? tls_->comparisonCode() : std::nullopt;
}

// Defined here because the header only declares TlsSession, and deleting it needs the full type.
void TcpConnection::EndSession::operator()(TlsSession* session) const { delete session; }

std::string TcpConnection::remoteAddress() const {
    auto peer = os::peerAddress(handle_);
    if (!peer) return "?";
    const auto& [address, port] = *peer;
    // IPv6 addresses go in square brackets.
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

}  // namespace quorva::platform
