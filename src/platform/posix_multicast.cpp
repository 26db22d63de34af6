#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/multicast_socket.h"

namespace quorva::platform {

struct MulticastSocket::State {
    int fd = -1;   // IPv4; -1 when no interface has IPv4 multicast
    int fd6 = -1;  // IPv6 link-local; -1 when none has it
    int port = 0;
    in_addr group{};
    in6_addr group6{};
    std::vector<in_addr> interfaces;
    std::vector<unsigned> interfaces6;  // interface indexes
    // What the machine offered when the socket opened, to see changes.
    bool loopbackOnly = false, six = false;
    std::vector<in_addr> offered;
    std::vector<unsigned> offered6;
};

namespace {

Error errnoError(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

bool usable(const ifaddrs* it, bool loopbackOnly) {
    bool loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    return loopbackOnly ? loopback && (it->ifa_flags & IFF_UP)
                        : (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_MULTICAST);
}

// The IPv4 address of every interface that is up and has multicast (or of
// the loopback interface alone).
std::vector<in_addr> multicastInterfaces(bool loopbackOnly) {
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (usable(it, loopbackOnly)) out.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
    }
    ::freeifaddrs(list);
    return out;
}

// The index of every interface that is up, has multicast and an IPv6
// link-local address, once each.
std::vector<unsigned> linkLocalInterfaces() {
    std::vector<unsigned> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET6 || !usable(it, false)) continue;
        if (!IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr)) continue;
        unsigned index = ::if_nametoindex(it->ifa_name);
        if (index != 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    ::freeifaddrs(list);
    return out;
}

// Several programs on one machine each hear the group.
void sharePort(int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#ifdef SO_REUSEPORT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
#endif
}

Status openIpv4(MulticastSocket::State& s, int port, const std::vector<in_addr>& interfaces) {
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return errnoError("socket");
    sharePort(s.fd);
#ifdef IP_MULTICAST_ALL
    // Only the groups this socket joined, not every group of the machine.
    int no = 0;
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_ALL, &no, sizeof no);
#endif
    unsigned char loop = 1, ttl = 1;
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errnoError("bind " + std::to_string(port));
    socklen_t len = sizeof addr;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    for (const in_addr& itf : interfaces) {
        ip_mreq join{};
        join.imr_multiaddr = s.group;
        join.imr_interface = itf;
        // An interface that has joined already (two addresses) or refuses is
        // left out; the others still work.
        if (::setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) s.interfaces.push_back(itf);
    }
    if (s.interfaces.empty()) return errnoError("IP_ADD_MEMBERSHIP");
    return {};
}

// On the port the IPv4 socket has (or the group's when there is none).
Status openIpv6(MulticastSocket::State& s, int port, const std::vector<unsigned>& interfaces) {
    s.fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd6 < 0) return errnoError("socket (IPv6)");
    sharePort(s.fd6);
    int yes = 1, hops = 1;
    // IPv4 has a socket of its own on the same port.
    ::setsockopt(s.fd6, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
#ifdef IPV6_MULTICAST_ALL
    int no = 0;
    ::setsockopt(s.fd6, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &no, sizeof no);
#endif
    unsigned loop = 1;
    ::setsockopt(s.fd6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s.fd6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.fd6, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errnoError("bind [::]:" + std::to_string(port));
    socklen_t len = sizeof addr;
    ::getsockname(s.fd6, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin6_port);
    for (unsigned index : interfaces) {
        ipv6_mreq join{};
        join.ipv6mr_multiaddr = s.group6;
        join.ipv6mr_interface = index;
        if (::setsockopt(s.fd6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0) s.interfaces6.push_back(index);
    }
    if (s.interfaces6.empty()) return errnoError("IPV6_JOIN_GROUP");
    return {};
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool sendAll(int fd, std::string_view bytes, const sockaddr* to, socklen_t size) {
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, to, size) == static_cast<ssize_t>(bytes.size());
}

std::optional<ReceivedDatagram> readOne(int fd, std::span<char> buffer) {
    sockaddr_storage from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
        address = text;
    } else if (from.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(from);
        // No client sends from no address or from a group.
        if (IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr) || IN6_IS_ADDR_MULTICAST(&six.sin6_addr)) return std::nullopt;
        ::inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
        address = text;
        // A link-local address means nothing without its interface.
        char name[IF_NAMESIZE] = {};
        if (IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr)) {
            if (six.sin6_scope_id == 0 || !::if_indextoname(six.sin6_scope_id, name)) return std::nullopt;
            address += std::string("%") + name;
        }
    } else {
        return std::nullopt;
    }
    return ReceivedDatagram{address, static_cast<std::size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0};
}

}  // namespace

MulticastSocket::MulticastSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

MulticastSocket::~MulticastSocket() {
    if (!state_) return;
    closeFd(state_->fd);
    closeFd(state_->fd6);
}

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastGroup& group) {
    auto state = std::make_unique<State>();
    if (::inet_pton(AF_INET, group.address.c_str(), &state->group) != 1)
        return Error{"ungültige Multicast-Gruppe " + group.address};
    bool six = !group.address6.empty() && !group.loopbackOnly;
    if (six && ::inet_pton(AF_INET6, group.address6.c_str(), &state->group6) != 1)
        return Error{"ungültige Multicast-Gruppe " + group.address6};
    auto interfaces = multicastInterfaces(group.loopbackOnly);
    auto interfaces6 = six ? linkLocalInterfaces() : std::vector<unsigned>{};
    if (interfaces.empty() && interfaces6.empty()) return Error{"keine Netzwerkschnittstelle mit Multicast"};
    std::unique_ptr<MulticastSocket> sock(new MulticastSocket(std::move(state)));
    State& s = *sock->state_;
    s.loopbackOnly = group.loopbackOnly;
    s.six = six;
    s.offered = interfaces;
    s.offered6 = interfaces6;
    Status four = interfaces.empty() ? Status(Error{"keine Schnittstelle mit IPv4-Multicast"})
                                     : openIpv4(s, group.port, interfaces);
    if (!four.ok()) {
        closeFd(s.fd);
        s.interfaces.clear();
        if (interfaces6.empty()) return four.error();
    }
    if (interfaces6.empty()) return sock;
    // The same port as IPv4, so a peer listens for both on one number.
    Status sixOpened = openIpv6(s, four.ok() ? s.port : group.port, interfaces6);
    if (!sixOpened.ok()) {
        closeFd(s.fd6);
        s.interfaces6.clear();
        if (!four.ok()) return sixOpened.error();
    }
    return sock;
}

int MulticastSocket::port() const { return state_->port; }

std::size_t MulticastSocket::interfaceCount() const { return state_->interfaces.size(); }

std::size_t MulticastSocket::interfaceCount6() const { return state_->interfaces6.size(); }

bool MulticastSocket::interfacesChanged() const {
    const State& s = *state_;
    auto now = multicastInterfaces(s.loopbackOnly);
    bool same = std::equal(now.begin(), now.end(), s.offered.begin(), s.offered.end(),
                           [](const in_addr& x, const in_addr& y) { return x.s_addr == y.s_addr; });
    return !same || (s.six && linkLocalInterfaces() != s.offered6);
}

std::size_t MulticastSocket::sendToGroup(std::string_view bytes) {
    State& s = *state_;
    std::size_t sent = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = s.group;
    to.sin_port = htons(static_cast<std::uint16_t>(s.port));
    for (const in_addr& itf : s.interfaces) {
        if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) != 0) continue;
        if (sendAll(s.fd, bytes, reinterpret_cast<sockaddr*>(&to), sizeof to)) ++sent;
    }
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = s.group6;
    to6.sin6_port = htons(static_cast<std::uint16_t>(s.port));
    for (unsigned index : s.interfaces6) {
        if (::setsockopt(s.fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) continue;
        to6.sin6_scope_id = index;
        if (sendAll(s.fd6, bytes, reinterpret_cast<sockaddr*>(&to6), sizeof to6)) ++sent;
    }
    return sent;
}

std::optional<ReceivedDatagram> MulticastSocket::receive(std::span<char> buffer, std::chrono::milliseconds wait) {
    pollfd p[2] = {{state_->fd, POLLIN, 0}, {state_->fd6, POLLIN, 0}};  // a negative fd is skipped
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    for (const pollfd& ready : p)
        if (ready.fd >= 0 && (ready.revents & POLLIN))
            if (auto got = readOne(ready.fd, buffer)) return got;
    return std::nullopt;
}

}  // namespace quorva::platform
