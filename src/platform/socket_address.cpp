/*
 * Builds wildcard addresses for binding and turns the addresses the system reports into numeric
 * text and a port. One storage block holds either family, and the family field decides through
 * which structure it is read. The lookups for this side and the other side share one template and
 * differ only in the system call passed to it.
 */
#include "platform/socket_address.h"

#include "platform/socket_primitives.h"

namespace quorva::platform::os {

SocketAddress anyAddress(bool ipv6, int port) {
    SocketAddress a;
    const auto netPort = htons(static_cast<std::uint16_t>(port));
    if (ipv6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(a.storage);
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_any;
        six.sin6_port = netPort;
        // Narrows the length from the whole storage to the structure in use, the length that
        // belongs to this family.
        a.size = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(a.storage);
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(INADDR_ANY);
        four.sin_port = netPort;
        a.size = sizeof four;
    }
    return a;
}

int portOf(const SocketAddress& address) {
    // Ports are stored in network byte order. Any family other than AF_INET6 is read as IPv4.
    return ntohs(address.family() == AF_INET6 ? address.six().sin6_port : address.four().sin_port);
}

std::string addressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        ::inet_ntop(AF_INET, &address.four().sin_addr, text, sizeof text);
        return text;
    }
    // Anything but AF_INET is read as IPv6 from here on. In a mapped address the IPv4 part is
    // bytes 12 to 15 of the 16.
    const sockaddr_in6& six = address.six();
    // An IPv4 peer of a socket that takes both families: its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
        ::inet_ntop(AF_INET, &six.sin6_addr.s6_addr[12], text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
    std::string shown = text;
    // A link-local address means nothing without its interface.
    if (IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr) && six.sin6_scope_id != 0)
        if (auto scope = scopeName(six.sin6_scope_id)) shown += "%" + *scope;
    return shown;
}

namespace {

// getpeername or getsockname, as numeric address and port; `Native` is the
// system's socket type.
template <typename Native, typename Length>
std::optional<std::pair<std::string, int>> socketAddress(int (*name)(Native, sockaddr*, Length*),
                                                         std::intptr_t handle) {
    // size goes in as the room available and comes back as the length used. Native and Length are
    // deduced from the function passed, which lets the cast fit each system's socket type.
    SocketAddress addr;
    if (name(static_cast<Native>(handle), addr.raw(), &addr.size) != 0) return std::nullopt;
    return std::make_pair(addressText(addr), portOf(addr));
}

}  // namespace

std::optional<std::pair<std::string, int>> peerAddress(std::intptr_t handle) {
    return socketAddress(::getpeername, handle);
}

std::optional<std::pair<std::string, int>> localAddress(std::intptr_t handle) {
    return socketAddress(::getsockname, handle);
}

}  // namespace quorva::platform::os
