// Windows side of the multicast socket: Winsock, one socket option at a time.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/multicast_primitives.h"

namespace quorva::platform::os {
namespace {

SOCKET handleOf(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

// Passes the address and size of `value` as they are, so its type must be the one Winsock expects
// for the option; hence the explicit BOOL{...} and DWORD{...} at the calls.
template <typename Option>
bool setOption(SOCKET sock, int level, int name, const Option& value) {
    return ::setsockopt(sock, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// On Windows SO_REUSEADDR alone lets several programs share the port.
void setOptions(SOCKET sock, bool ipv6) {
    setOption(sock, SOL_SOCKET, SO_REUSEADDR, BOOL{TRUE});
    if (!ipv6) {
        // Loopback lets programs on this machine receive the datagrams too; a TTL of 1 keeps them
        // from being forwarded by routers.
        setOption(sock, IPPROTO_IP, IP_MULTICAST_LOOP, DWORD{1});
        setOption(sock, IPPROTO_IP, IP_MULTICAST_TTL, DWORD{1});
        return;
    }
    // IPv4 has a socket of its own on the same port.
    setOption(sock, IPPROTO_IPV6, IPV6_V6ONLY, DWORD{1});
    setOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, DWORD{1});
    setOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, DWORD{1});
}

}  // namespace

Error lastSocketError(const std::string& what) {
    return Error{what + ": Winsock-Fehler " + std::to_string(WSAGetLastError())};
}

Result<BoundSocket> openUdp(bool ipv6, int port) {
    SOCKET sock = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) return lastSocketError(ipv6 ? "WSASocket (IPv6)" : "WSASocket");
    // Has to come before bind, which is where port sharing and IPV6_V6ONLY take effect.
    setOptions(sock, ipv6);
    SocketAddress addr = anyAddress(ipv6, port);
    if (::bind(sock, addr.raw(), addr.size) != 0) {
        // The text is built before closesocket, which may replace the last Winsock error.
        Error failed = lastSocketError((ipv6 ? "bind [::]:" : "bind ") + std::to_string(port));
        ::closesocket(sock);
        return failed;
    }
    ::getsockname(sock, addr.raw(), &addr.size);
    // With port 0 the system picks one at bind; the address read back by getsockname tells the
    // caller which.
    return BoundSocket{static_cast<std::intptr_t>(sock), portOf(addr)};
}

void closeUdp(std::intptr_t socket) { ::closesocket(handleOf(socket)); }

// Both addresses go into the structure unchanged, so they must already be in network byte order.
bool joinGroup(std::intptr_t socket, Ipv4 group, Ipv4 interfaceAddress) {
    ip_mreq join{};
    join.imr_multiaddr.s_addr = group;
    join.imr_interface.s_addr = interfaceAddress;
    return setOption(handleOf(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, join);
}

// IPv6 names the interface by its index instead of an address; 0 leaves the choice to the system.
bool joinGroup6(std::intptr_t socket, const in6_addr& group, unsigned interfaceIndex) {
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = group;
    join.ipv6mr_interface = interfaceIndex;
    return setOption(handleOf(socket), IPPROTO_IPV6, IPV6_JOIN_GROUP, join);
}

// Selects the interface for outgoing multicast only; what the socket receives depends on the
// groups it joined.
bool sendOutOf(std::intptr_t socket, Ipv4 interfaceAddress) {
    in_addr itf{};
    itf.s_addr = interfaceAddress;
    return setOption(handleOf(socket), IPPROTO_IP, IP_MULTICAST_IF, itf);
}

bool sendOutOf6(std::intptr_t socket, unsigned interfaceIndex) {
    return setOption(handleOf(socket), IPPROTO_IPV6, IPV6_MULTICAST_IF, DWORD{interfaceIndex});
}

// True means that the system took the whole datagram, not that it arrived.
bool sendDatagram(std::intptr_t socket, const SocketAddress& to, std::string_view bytes) {
    return ::sendto(handleOf(socket), bytes.data(), static_cast<int>(bytes.size()), 0,
                    reinterpret_cast<const sockaddr*>(&to.storage), to.size) == static_cast<int>(bytes.size());
}

// WSAPoll takes only valid sockets.
std::vector<std::intptr_t> readable(std::span<const std::intptr_t> sockets, std::chrono::milliseconds wait) {
    std::vector<WSAPOLLFD> polled;
    for (std::intptr_t s : sockets)
        if (s != noSocket) polled.push_back(WSAPOLLFD{handleOf(s), POLLRDNORM, 0});
    std::vector<std::intptr_t> out;
    // With nothing to poll this returns at once instead of waiting. A timeout and a failed poll
    // look the same to the caller: an empty list.
    if (polled.empty() || ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(wait.count())) <= 0)
        return out;
    // Keeps the order of `sockets`. A socket that reports only an error or hang-up is not listed.
    for (const WSAPOLLFD& p : polled)
        if (p.revents & POLLRDNORM) out.push_back(static_cast<std::intptr_t>(p.fd));
    return out;
}

std::optional<RawDatagram> readDatagram(std::intptr_t socket, std::span<char> buffer) {
    RawDatagram got;
    int n = ::recvfrom(handleOf(socket), buffer.data(), static_cast<int>(buffer.size()), 0, got.from.raw(), &got.from.size);
    // A datagram larger than the buffer fails with WSAEMSGSIZE; it is
    // reported as cut, with the part that was read.
    got.truncated = n < 0 && WSAGetLastError() == WSAEMSGSIZE;
    if (n < 0 && !got.truncated) return std::nullopt;
    // When a datagram is cut, recvfrom returns an error instead of a length, but the buffer is
    // full, so its size is the length. An `n` of 0 is a valid, empty datagram.
    got.size = got.truncated ? buffer.size() : static_cast<std::size_t>(n);
    return got;
}

}  // namespace quorva::platform::os
