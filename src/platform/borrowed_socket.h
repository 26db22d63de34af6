// Single steps on a socket that another library opened and will close
// (cpp-httplib's accepted connections): read or send what can move now, wait
// until it can, and name both ends. Nothing here closes the socket or keeps
// a deadline; the caller decides how long to wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/socket.h"

namespace quorva::platform {

// One attempt to move bytes: how many moved (0 on a read: the stream
// ended), or that nothing can move without waiting, or the error.
struct SocketStep {
    std::size_t count = 0;
    bool wouldBlock = false;
    std::optional<SocketError> error;
};

class BorrowedSocket {
public:
    explicit BorrowedSocket(std::intptr_t handle) : handle_(handle) {}

    // Reads what is there, waiting for data only when the socket blocks.
    SocketStep receiveSome(void* data, std::size_t size) const;
    // Sends what fits now; never waits.
    SocketStep sendSome(const void* data, std::size_t size) const;
    // Waits up to `milliseconds` (< 0: without limit) until the socket can be
    // read (or written); a `timeout` error when the time ran out.
    std::optional<SocketError> waitUntilReady(bool forWrite, int milliseconds) const;
    // The numeric address and the port of the other side, and of this side.
    std::optional<std::pair<std::string, int>> peerAddress() const;
    std::optional<std::pair<std::string, int>> localAddress() const;

private:
    std::intptr_t handle_;
};

}  // namespace quorva::platform
