// One accepted connection: the socket, who it comes from, and the per-OS
// step the socket class does not offer (ending one direction).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"

namespace quorva::relay {

struct RelayLink {
    std::unique_ptr<platform::TcpConnection> connection;  // owns and closes the socket
    std::intptr_t handle = 0;
    std::string address;   // numeric
    std::string limitKey;  // the address as limits count it (IPv6 by /64)
};

// Tells the other side that no more bytes come (the end of one direction of
// a session), while bytes from it may still arrive. half_close_*.cpp.
void endSending(std::intptr_t handle);

}  // namespace quorva::relay
