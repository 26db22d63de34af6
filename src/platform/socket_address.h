// Socket addresses as numbers and text, the same on POSIX and Windows once
// the system's headers are in: the wildcard address to bind, the port of an
// address, and the text a peer's address is shown and dialled by. Private to
// the platform folder.
#pragma once

#ifndef QUORVA_PLATFORM_INTERNAL
#error "socket_address.h belongs to the platform folder"
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorva::platform::os {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = sizeof(sockaddr_storage);

    sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    const sockaddr_in& four() const { return reinterpret_cast<const sockaddr_in&>(storage); }
    const sockaddr_in6& six() const { return reinterpret_cast<const sockaddr_in6&>(storage); }
};

// Every address of the family, on `port` (0: the system chooses).
SocketAddress anyAddress(bool ipv6, int port);
int portOf(const SocketAddress& address);
// The numeric text of the address: an IPv4 address mapped into IPv6 as the
// IPv4 one, a link-local IPv6 address with "%" and its interface when the
// interface is known.
std::string addressText(const SocketAddress& address);

// How an interface is written after "%" in a link-local address, so that
// the address can be dialled as it is ("eth0" here, the number on
// Windows); none when the interface has gone. One per system.
std::optional<std::string> scopeName(unsigned scope);

}  // namespace quorva::platform::os
