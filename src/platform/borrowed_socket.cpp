// The same on every OS: the steps go to the per-OS primitives.
#include "platform/borrowed_socket.h"

#include "platform/socket_primitives.h"

namespace quorva::platform {

// Const although bytes move: the object holds just the handle, and the stream's state lives in the
// OS. The caller must see that the socket stays open during the call.
SocketStep BorrowedSocket::receiveSome(void* data, std::size_t size) const {
    return os::receiveSome(handle_, data, size);
}

SocketStep BorrowedSocket::sendSome(const void* data, std::size_t size) const {
    return os::sendSome(handle_, data, size);
}

// Waits for one direction per call; false means readable.
std::optional<SocketError> BorrowedSocket::waitUntilReady(bool forWrite, int milliseconds) const {
    return os::waitUntilReady(handle_, forWrite, milliseconds);
}

std::optional<std::pair<std::string, int>> BorrowedSocket::peerAddress() const { return os::peerAddress(handle_); }

std::optional<std::pair<std::string, int>> BorrowedSocket::localAddress() const { return os::localAddress(handle_); }

}  // namespace quorva::platform
