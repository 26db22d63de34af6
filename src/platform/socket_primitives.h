// The per-OS pieces under TcpConnection (posix_socket.cpp,
// windows_socket.cpp); the loops over them are written once in socket.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace quorva::platform::os {

// What is left until `deadline` for a poll: -1 without one, never below 0.
inline int millisecondsLeft(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// One attempt to move bytes: how many moved (0 on a read: the stream
// ended), or that nothing can move without waiting, or the error.
struct Transfer {
    std::size_t count = 0;
    bool wouldBlock = false;
    std::optional<SocketError> error;
};

// Reads what is there, waiting for data only when the socket blocks.
Transfer receiveSome(std::intptr_t handle, void* data, std::size_t size);
// Sends what fits now; never waits.
Transfer sendSome(std::intptr_t handle, const void* data, std::size_t size);
// Waits until the socket can be read (or written); `milliseconds` < 0 waits
// without limit. A `timeout` error when the time ran out.
std::optional<SocketError> waitUntilReady(std::intptr_t handle, bool forWrite, int milliseconds);
// The numeric address and the port of the other side, and of this side.
std::optional<std::pair<std::string, int>> peerAddress(std::intptr_t handle);
std::optional<std::pair<std::string, int>> localAddress(std::intptr_t handle);

}  // namespace quorva::platform::os
