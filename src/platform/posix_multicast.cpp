// POSIX side of the multicast socket: one socket option at a time.
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/multicast_primitives.h"

namespace quorva::platform::os {
namespace {

// The size passed to the kernel follows from the type of value, so the caller must give exactly
// the type the option expects, such as unsigned char, int or a struct.
template <typename Option>
bool setOption(int fd, int level, int name, const Option& value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Several programs on one machine each hear the group; a socket hears only
// the groups it joined itself, not every group of the machine.
void setOptions(int fd, bool ipv6) {
    // The reuse options take effect only if they are set before bind.
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef SO_REUSEPORT
    setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
#endif
    if (!ipv6) {
#ifdef IP_MULTICAST_ALL
        setOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
        setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(1));
        // A TTL of 1 keeps the packets on the local network, as routers do not pass them on.
        setOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(1));
        return;
    }
    // IPv4 has a socket of its own on the same port.
    setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
#ifdef IPV6_MULTICAST_ALL
    setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#endif
    setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1u);
    setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1);
}

}  // namespace

// Reads errno, so it must be called right after the failed call.
Error lastSocketError(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// Returns a bound UDP socket that the caller has to release with closeUdp. Failing options are
// ignored; only socket and bind end in an error.
Result<BoundSocket> openUdp(bool ipv6, int port) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return lastSocketError(ipv6 ? "socket (IPv6)" : "socket");
    setOptions(fd, ipv6);
    SocketAddress addr = anyAddress(ipv6, port);
    if (::bind(fd, addr.raw(), addr.size) != 0) {
        // The error is built before close, which may change errno.
        Error failed = lastSocketError((ipv6 ? "bind [::]:" : "bind ") + std::to_string(port));
        ::close(fd);
        return failed;
    }
    ::getsockname(fd, addr.raw(), &addr.size);
    // The address was read back from the socket, so port 0 comes out as the port the system chose.
    return BoundSocket{fd, portOf(addr)};
}

void closeUdp(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

// Both addresses go into the structs unchanged and so must already be in network byte order. The
// membership holds for this one interface; further interfaces need a call each.
bool joinGroup(std::intptr_t socket, Ipv4 group, Ipv4 interfaceAddress) {
    ip_mreq join{};
    join.imr_multiaddr.s_addr = group;
    join.imr_interface.s_addr = interfaceAddress;
    return setOption(static_cast<int>(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, join);
}

// IPv6 names the interface by its number instead of an address; 0 leaves the choice to the system.
bool joinGroup6(std::intptr_t socket, const in6_addr& group, unsigned interfaceIndex) {
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = group;
    join.ipv6mr_interface = interfaceIndex;
    return setOption(static_cast<int>(socket), IPPROTO_IPV6, IPV6_JOIN_GROUP, join);
}

// Sets the interface for later multicast sends and stays in force until the next call, so it has
// to come before sendDatagram.
bool sendOutOf(std::intptr_t socket, Ipv4 interfaceAddress) {
    in_addr itf{};
    itf.s_addr = interfaceAddress;
    return setOption(static_cast<int>(socket), IPPROTO_IP, IP_MULTICAST_IF, itf);
}

bool sendOutOf6(std::intptr_t socket, unsigned interfaceIndex) {
    return setOption(static_cast<int>(socket), IPPROTO_IPV6, IPV6_MULTICAST_IF, interfaceIndex);
}

// Does not wait: with a full send buffer the result is false and the datagram is not sent.
bool sendDatagram(std::intptr_t socket, const SocketAddress& to, std::string_view bytes) {
    return ::sendto(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to.storage), to.size) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::intptr_t> readable(std::span<const std::intptr_t> sockets, std::chrono::milliseconds wait) {
    std::vector<pollfd> polled;
    for (std::intptr_t s : sockets)
        if (s != noSocket) polled.push_back(pollfd{static_cast<int>(s), POLLIN, 0});
    std::vector<std::intptr_t> out;
    // A timeout, a poll error and a list without open sockets all give an empty result; with no
    // open sockets it returns at once instead of waiting.
    if (polled.empty() || ::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) <= 0) return out;
    for (const pollfd& p : polled)
        if (p.revents & POLLIN) out.push_back(p.fd);
    return out;
}

// Fetches one datagram without waiting; nullopt means that none was there or that the read failed.
// An empty datagram is a valid result with size 0.
std::optional<RawDatagram> readDatagram(std::intptr_t socket, std::span<char> buffer) {
    RawDatagram got;
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &got.from.storage;
    // On the way in this is the room for the sender's address; recvmsg replaces it with the length
    // used, which is copied back below.
    msg.msg_namelen = got.from.size;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(static_cast<int>(socket), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    got.from.size = msg.msg_namelen;
    got.size = static_cast<std::size_t>(n);
    // A datagram larger than the buffer is cut and its rest is lost: 2000 bytes into a buffer of
    // 1500 give size 1500 and truncated set.
    got.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return got;
}

}  // namespace quorva::platform::os
