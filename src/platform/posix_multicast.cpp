#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/multicast_socket.h"

namespace quorva::platform {

struct MulticastSocket::State {
    int fd = -1;
    int port = 0;
    in_addr group{};
    std::vector<in_addr> interfaces;
};

namespace {

Error errnoError(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// The IPv4 address of every interface that is up and has multicast (or of
// the loopback interface alone).
std::vector<in_addr> multicastInterfaces(bool loopbackOnly) {
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        bool loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        bool usable = loopbackOnly ? loopback && (it->ifa_flags & IFF_UP)
                                   : (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_MULTICAST);
        if (usable) out.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

MulticastSocket::MulticastSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

MulticastSocket::~MulticastSocket() {
    if (state_ && state_->fd >= 0) ::close(state_->fd);
}

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastGroup& group) {
    auto state = std::make_unique<State>();
    if (::inet_pton(AF_INET, group.address.c_str(), &state->group) != 1)
        return Error{"ungültige Multicast-Gruppe " + group.address};
    auto interfaces = multicastInterfaces(group.loopbackOnly);
    if (interfaces.empty()) return Error{"keine Netzwerkschnittstelle mit Multicast"};
    state->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (state->fd < 0) return errnoError("socket");
    std::unique_ptr<MulticastSocket> sock(new MulticastSocket(std::move(state)));
    State& s = *sock->state_;
    int yes = 1, no = 0;
    // Several programs on one machine each hear the group.
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#ifdef SO_REUSEPORT
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
#endif
#ifdef IP_MULTICAST_ALL
    // Only the groups this socket joined, not every group of the machine.
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_ALL, &no, sizeof no);
#endif
    (void)no;
    unsigned char loop = 1, ttl = 1;
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(group.port));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errnoError("bind " + std::to_string(group.port));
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
    return sock;
}

int MulticastSocket::port() const { return state_->port; }

std::size_t MulticastSocket::interfaceCount() const { return state_->interfaces.size(); }

std::size_t MulticastSocket::sendToGroup(std::string_view bytes) {
    State& s = *state_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = s.group;
    to.sin_port = htons(static_cast<std::uint16_t>(s.port));
    std::size_t sent = 0;
    for (const in_addr& itf : s.interfaces) {
        if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) != 0) continue;
        if (::sendto(s.fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(bytes.size()))
            ++sent;
    }
    return sent;
}

std::optional<ReceivedDatagram> MulticastSocket::receive(std::span<char> buffer, std::chrono::milliseconds wait) {
    pollfd p{state_->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(state_->fd, &msg, MSG_DONTWAIT);
    if (n < 0 || from.sin_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return ReceivedDatagram{text, static_cast<std::size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0};
}

}  // namespace quorva::platform
