// Windows side of the multicast socket (Winsock, interfaces from
// GetAdaptersAddresses), to the interface of multicast_socket.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "platform/multicast_socket.h"

namespace quorva::platform {

struct MulticastSocket::State {
    SOCKET sock = INVALID_SOCKET;   // IPv4; invalid when no adapter has IPv4 multicast
    SOCKET sock6 = INVALID_SOCKET;  // IPv6 link-local; invalid when none has it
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

Error winsockError(const std::string& what) { return Error{what + ": Winsock-Fehler " + std::to_string(WSAGetLastError())}; }

bool startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Every adapter of `family` that is up and has multicast (or the loopback
// adapter alone), with its addresses.
template <typename Visit>
void forAdapters(ULONG family, bool loopbackOnly, Visit visit) {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc != ERROR_BUFFER_OVERFLOW) break;
        buffer.resize(size);
    }
    if (rc != NO_ERROR) return;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        bool up = adapter->OperStatus == IfOperStatusUp;
        bool multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
        if (!(loopbackOnly ? loopback && up : up && multicast)) continue;
        visit(*adapter);
    }
}

// The IPv4 address of every adapter that is up and has multicast (or of the
// loopback adapter alone).
std::vector<in_addr> multicastInterfaces(bool loopbackOnly) {
    std::vector<in_addr> out;
    forAdapters(AF_INET, loopbackOnly, [&](const IP_ADAPTER_ADDRESSES& adapter) {
        for (auto* u = adapter.FirstUnicastAddress; u; u = u->Next)
            if (u->Address.lpSockaddr->sa_family == AF_INET)
                out.push_back(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
    });
    return out;
}

// The IPv6 index of every adapter that is up, has multicast and an IPv6
// link-local address.
std::vector<unsigned> linkLocalInterfaces() {
    std::vector<unsigned> out;
    forAdapters(AF_INET6, false, [&](const IP_ADAPTER_ADDRESSES& adapter) {
        for (auto* u = adapter.FirstUnicastAddress; u; u = u->Next) {
            if (u->Address.lpSockaddr->sa_family != AF_INET6) continue;
            const auto* six = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
            unsigned index = adapter.Ipv6IfIndex;
            if (IN6_IS_ADDR_LINKLOCAL(&six->sin6_addr) && index != 0 &&
                std::find(out.begin(), out.end(), index) == out.end())
                out.push_back(index);
        }
    });
    return out;
}

SOCKET udpSocket(int family) {
    SOCKET sock = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) return sock;
    // On Windows SO_REUSEADDR alone lets several programs share the port.
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    return sock;
}

void closeSock(SOCKET& sock) {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    sock = INVALID_SOCKET;
}

Status openIpv4(MulticastSocket::State& s, int port, const std::vector<in_addr>& interfaces) {
    s.sock = udpSocket(AF_INET);
    if (s.sock == INVALID_SOCKET) return winsockError("WSASocket");
    DWORD loop = 1, ttl = 1;
    ::setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), sizeof loop);
    ::setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::bind(s.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return winsockError("bind " + std::to_string(port));
    int len = sizeof addr;
    ::getsockname(s.sock, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    for (const in_addr& itf : interfaces) {
        ip_mreq join{};
        join.imr_multiaddr = s.group;
        join.imr_interface = itf;
        if (::setsockopt(s.sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&join), sizeof join) == 0)
            s.interfaces.push_back(itf);
    }
    if (s.interfaces.empty()) return winsockError("IP_ADD_MEMBERSHIP");
    return {};
}

Status openIpv6(MulticastSocket::State& s, int port, const std::vector<unsigned>& interfaces) {
    s.sock6 = udpSocket(AF_INET6);
    if (s.sock6 == INVALID_SOCKET) return winsockError("WSASocket (IPv6)");
    DWORD yes = 1, loop = 1, hops = 1;
    // IPv4 has a socket of its own on the same port.
    ::setsockopt(s.sock6, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
    ::setsockopt(s.sock6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), sizeof loop);
    ::setsockopt(s.sock6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, reinterpret_cast<const char*>(&hops), sizeof hops);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<u_short>(port));
    if (::bind(s.sock6, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return winsockError("bind [::]:" + std::to_string(port));
    int len = sizeof addr;
    ::getsockname(s.sock6, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin6_port);
    for (unsigned index : interfaces) {
        ipv6_mreq join{};
        join.ipv6mr_multiaddr = s.group6;
        join.ipv6mr_interface = index;
        if (::setsockopt(s.sock6, IPPROTO_IPV6, IPV6_JOIN_GROUP, reinterpret_cast<const char*>(&join), sizeof join) == 0)
            s.interfaces6.push_back(index);
    }
    if (s.interfaces6.empty()) return winsockError("IPV6_JOIN_GROUP");
    return {};
}

bool sendAll(SOCKET sock, std::string_view bytes, const sockaddr* to, int size) {
    return ::sendto(sock, bytes.data(), static_cast<int>(bytes.size()), 0, to, size) == static_cast<int>(bytes.size());
}

std::optional<ReceivedDatagram> readOne(SOCKET sock, std::span<char> buffer) {
    sockaddr_storage from{};
    int fromLen = sizeof from;
    int n = ::recvfrom(sock, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from),
                       &fromLen);
    // A datagram larger than the buffer fails with WSAEMSGSIZE; it is
    // reported as cut, with the part that was read.
    bool truncated = n < 0 && WSAGetLastError() == WSAEMSGSIZE;
    if (n < 0 && !truncated) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
        address = text;
    } else if (from.ss_family == AF_INET6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(&from);
        // No client sends from no address or from a group.
        if (IN6_IS_ADDR_UNSPECIFIED(&six->sin6_addr) || IN6_IS_ADDR_MULTICAST(&six->sin6_addr)) return std::nullopt;
        ::inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
        address = text;
        // A link-local address means nothing without its interface; Windows
        // names it by its number, which getaddrinfo takes back.
        if (IN6_IS_ADDR_LINKLOCAL(&six->sin6_addr)) {
            if (six->sin6_scope_id == 0) return std::nullopt;
            address += "%" + std::to_string(six->sin6_scope_id);
        }
    } else {
        return std::nullopt;
    }
    return ReceivedDatagram{address, truncated ? buffer.size() : static_cast<std::size_t>(n), truncated};
}

}  // namespace

MulticastSocket::MulticastSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

MulticastSocket::~MulticastSocket() {
    if (!state_) return;
    closeSock(state_->sock);
    closeSock(state_->sock6);
}

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastGroup& group) {
    if (!startWinsock()) return Error{"Winsock nicht verfügbar"};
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
        closeSock(s.sock);
        s.interfaces.clear();
        if (interfaces6.empty()) return four.error();
    }
    if (interfaces6.empty()) return sock;
    // The same port as IPv4, so a peer listens for both on one number.
    Status sixOpened = openIpv6(s, four.ok() ? s.port : group.port, interfaces6);
    if (!sixOpened.ok()) {
        closeSock(s.sock6);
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
    to.sin_port = htons(static_cast<u_short>(s.port));
    for (const in_addr& itf : s.interfaces) {
        if (::setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&itf), sizeof itf) != 0)
            continue;
        if (sendAll(s.sock, bytes, reinterpret_cast<sockaddr*>(&to), sizeof to)) ++sent;
    }
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = s.group6;
    to6.sin6_port = htons(static_cast<u_short>(s.port));
    for (unsigned index : s.interfaces6) {
        DWORD itf = index;
        if (::setsockopt(s.sock6, IPPROTO_IPV6, IPV6_MULTICAST_IF, reinterpret_cast<const char*>(&itf), sizeof itf) != 0)
            continue;
        to6.sin6_scope_id = index;
        if (sendAll(s.sock6, bytes, reinterpret_cast<sockaddr*>(&to6), sizeof to6)) ++sent;
    }
    return sent;
}

std::optional<ReceivedDatagram> MulticastSocket::receive(std::span<char> buffer, std::chrono::milliseconds wait) {
    // WSAPoll takes only valid sockets.
    WSAPOLLFD p[2];
    ULONG count = 0;
    for (SOCKET sock : {state_->sock, state_->sock6})
        if (sock != INVALID_SOCKET) p[count++] = WSAPOLLFD{sock, POLLRDNORM, 0};
    if (count == 0 || ::WSAPoll(p, count, static_cast<INT>(wait.count())) <= 0) return std::nullopt;
    for (ULONG i = 0; i < count; ++i)
        if (p[i].revents & POLLRDNORM)
            if (auto got = readOne(p[i].fd, buffer)) return got;
    return std::nullopt;
}

}  // namespace quorva::platform
