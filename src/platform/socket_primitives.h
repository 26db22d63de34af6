// The per-OS pieces under TcpConnection and BorrowedSocket (posix_socket.cpp,
// windows_socket.cpp); the loops over them are written once in socket.cpp.
// Private to the platform folder: the other folders use socket.h and
// borrowed_socket.h.
#pragma once

#ifndef QUORVA_PLATFORM_INTERNAL
#error "socket_primitives.h belongs to the platform folder; include platform/borrowed_socket.h instead"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/borrowed_socket.h"
#include "platform/socket.h"

namespace quorva::platform::os {

// What is left until `deadline` for a poll: -1 without one, never below 0.
inline int millisecondsLeft(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

using Transfer = SocketStep;

// Reads what is there, waiting for data only when the socket blocks.
Transfer receiveSome(std::intptr_t handle, void* data, std::size_t size);
// Reads what is there without taking it; never waits.
Transfer peekSome(std::intptr_t handle, void* data, std::size_t size);
// Makes every later read and write on the socket return at once.
void setNonBlocking(std::intptr_t handle);
// Sends what fits now; never waits.
Transfer sendSome(std::intptr_t handle, const void* data, std::size_t size);
// Waits until the socket can be read (or written); `milliseconds` < 0 waits
// without limit. A `timeout` error when the time ran out.
std::optional<SocketError> waitUntilReady(std::intptr_t handle, bool forWrite, int milliseconds);
// The numeric address and the port of the other side, and of this side.
std::optional<std::pair<std::string, int>> peerAddress(std::intptr_t handle);
std::optional<std::pair<std::string, int>> localAddress(std::intptr_t handle);

}  // namespace quorva::platform::os
