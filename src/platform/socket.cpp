// The loops of TcpConnection, the same on every OS; they move bytes through
// the primitives of socket_primitives.h and keep the deadlines.
#include "platform/socket.h"

#include "platform/socket_primitives.h"

namespace quorva::platform {
std::optional<SocketError> TcpConnection::waitFor(bool forWrite, const Deadline& deadline) {
    return os::waitUntilReady(handle_, forWrite, os::millisecondsLeft(deadline));
}

std::optional<SocketError> TcpConnection::readExactly(void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        // Without a deadline a blocking read waits by itself.
        if (readDeadline_)
            if (auto err = waitFor(false, readDeadline_)) return err;
        auto moved = os::receiveSome(handle_, p, size);
        if (moved.error) return moved.error;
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

std::variant<std::size_t, SocketError> TcpConnection::readSome(void* out, std::size_t size) {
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
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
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
    return !os::waitUntilReady(handle_, false, static_cast<int>(wait.count()));
}

std::string TcpConnection::remoteAddress() const {
    auto peer = os::peerAddress(handle_);
    if (!peer) return "?";
    const auto& [address, port] = *peer;
    // IPv6 addresses go in square brackets.
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

}  // namespace quorva::platform
