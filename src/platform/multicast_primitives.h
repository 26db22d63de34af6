// The per-OS pieces under MulticastSocket (posix_multicast.cpp,
// windows_multicast.cpp): UDP sockets and their options, one datagram in
// and out. Choosing the interfaces (from platform.h's one interface list), opening both sockets on one
// port, sending on every interface and the rules for a datagram's source
// are written once in multicast_socket.cpp. Private to the platform folder:
// the other folders use multicast_socket.h.
#pragma once

#ifndef QUORVA_PLATFORM_INTERNAL
#error "multicast_primitives.h belongs to the platform folder; include platform/multicast_socket.h instead"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/socket_address.h"

namespace quorva::platform::os {

// An IPv4 address as the system keeps it (network byte order).
using Ipv4 = std::uint32_t;

// No socket (-1 here, INVALID_SOCKET on Windows).
inline constexpr std::intptr_t noSocket = -1;

// The last socket call's failure, named after `what`.
Error lastSocketError(const std::string& what);

struct BoundSocket {
    std::intptr_t socket = noSocket;
    int port = 0;
};
// A UDP socket bound to `port` (0: the system chooses) on every address,
// sharing the port with other programs, its multicast looped back to this
// machine and kept to the link; an IPv6 one takes IPv6 alone.
Result<BoundSocket> openUdp(bool ipv6, int port);
void closeUdp(std::intptr_t socket);

// Joins the group on one interface; false when the interface refuses.
bool joinGroup(std::intptr_t socket, Ipv4 group, Ipv4 interfaceAddress);
bool joinGroup6(std::intptr_t socket, const in6_addr& group, unsigned interfaceIndex);
// The interface the next datagrams to a group leave by.
bool sendOutOf(std::intptr_t socket, Ipv4 interfaceAddress);
bool sendOutOf6(std::intptr_t socket, unsigned interfaceIndex);
// Sends `bytes` whole as one datagram, without waiting.
bool sendDatagram(std::intptr_t socket, const SocketAddress& to, std::string_view bytes);

// Waits up to `wait` until one of `sockets` (noSocket ones left out) can be
// read; those that can.
std::vector<std::intptr_t> readable(std::span<const std::intptr_t> sockets, std::chrono::milliseconds wait);

// One datagram as it came: where from, and how much of it the buffer holds.
struct RawDatagram {
    SocketAddress from;
    std::size_t size = 0;
    bool truncated = false;  // larger than the buffer
};
// Reads one datagram without waiting; none when there was none or the read
// failed.
std::optional<RawDatagram> readDatagram(std::intptr_t socket, std::span<char> buffer);

}  // namespace quorva::platform::os
