#include "platform/multicast_socket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/multicast_primitives.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace quorva::platform {

struct MulticastSocket::State {
    std::intptr_t sock = os::noSocket;   // IPv4; none when no interface has IPv4 multicast
    std::intptr_t sock6 = os::noSocket;  // IPv6 link-local; none when no interface has it
    int port = 0;
    os::Ipv4 group = 0;
    in6_addr group6{};
    std::vector<os::Ipv4> interfaces;
    std::vector<unsigned> interfaces6;  // interface indexes
    // What the machine offered when the socket opened, to see changes.
    bool loopbackOnly = false, six = false;
    std::vector<os::Ipv4> offered;
    std::vector<unsigned> offered6;
};

namespace {

// The IPv4 address of every interface that is up and has multicast (or of
// the loopback interface alone, multicast flag or not).
std::vector<os::Ipv4> multicastInterfaces(bool loopbackOnly) {
    std::vector<os::Ipv4> out;
    for (const auto& a : interfaceAddresses().value_or(std::vector<InterfaceAddress>{})) {
        bool usable = loopbackOnly ? a.loopback && a.up : a.up && a.multicast;
        if (!a.ipv4() || !usable) continue;
        os::Ipv4 address = 0;  // network byte order, as the bytes come
        std::memcpy(&address, a.bytes.data(), sizeof address);
        out.push_back(address);
    }
    return out;
}

// The index of every interface that is up, has multicast and an IPv6
// link-local address, once each.
std::vector<unsigned> linkLocalInterfaces() {
    std::vector<unsigned> out;
    for (const auto& a : interfaceAddresses().value_or(std::vector<InterfaceAddress>{}))
        if (a.up && a.multicast && a.linkLocal() && a.index != 0 &&
            std::find(out.begin(), out.end(), a.index) == out.end())
            out.push_back(a.index);
    return out;
}

void closeSocket(std::intptr_t& socket) {
    if (socket != os::noSocket) os::closeUdp(socket);
    socket = os::noSocket;
}

Status openIpv4(MulticastSocket::State& s, int port, const std::vector<os::Ipv4>& interfaces) {
    auto bound = os::openUdp(false, port);
    if (!bound.ok()) return bound.error();
    s.sock = bound->socket;
    s.port = bound->port;
    // An interface that has joined already (two addresses) or refuses is
    // left out; the others still work.
    for (os::Ipv4 itf : interfaces)
        if (os::joinGroup(s.sock, s.group, itf)) s.interfaces.push_back(itf);
    if (s.interfaces.empty()) return os::lastSocketError("IP_ADD_MEMBERSHIP");
    return {};
}

Status openIpv6(MulticastSocket::State& s, int port, const std::vector<unsigned>& interfaces) {
    auto bound = os::openUdp(true, port);
    if (!bound.ok()) return bound.error();
    s.sock6 = bound->socket;
    s.port = bound->port;
    for (unsigned index : interfaces)
        if (os::joinGroup6(s.sock6, s.group6, index)) s.interfaces6.push_back(index);
    if (s.interfaces6.empty()) return os::lastSocketError("IPV6_JOIN_GROUP");
    return {};
}

std::optional<os::Ipv4> parseIpv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

std::optional<in6_addr> parseIpv6(const std::string& text) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
    return a;
}

// The group's address on `port`; for IPv6 out of one interface.
os::SocketAddress groupAddress(os::Ipv4 group, int port) {
    os::SocketAddress to = os::anyAddress(false, port);
    reinterpret_cast<sockaddr_in&>(to.storage).sin_addr.s_addr = group;
    return to;
}

os::SocketAddress groupAddress6(const in6_addr& group, int port, unsigned interfaceIndex) {
    os::SocketAddress to = os::anyAddress(true, port);
    auto& six = reinterpret_cast<sockaddr_in6&>(to.storage);
    six.sin6_addr = group;
    six.sin6_scope_id = interfaceIndex;
    return to;
}

// The address a datagram came from as it is dialled; none for a source no
// client sends from, or a link-local one whose interface is unknown.
std::optional<std::string> sourceAddress(const os::SocketAddress& from) {
    if (from.family() == AF_INET) return os::addressText(from);
    if (from.family() != AF_INET6) return std::nullopt;
    const sockaddr_in6& six = from.six();
    if (IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr) || IN6_IS_ADDR_MULTICAST(&six.sin6_addr)) return std::nullopt;
    // A link-local address means nothing without its interface.
    if (IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr) && (six.sin6_scope_id == 0 || !os::scopeName(six.sin6_scope_id)))
        return std::nullopt;
    return os::addressText(from);
}

}  // namespace

MulticastSocket::MulticastSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

MulticastSocket::~MulticastSocket() {
    if (!state_) return;
    closeSocket(state_->sock);
    closeSocket(state_->sock6);
}

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastGroup& group) {
    if (auto started = startNetworking(); !started.ok()) return started.error();
    auto group4 = parseIpv4(group.address);
    if (!group4) return Error{"ungültige Multicast-Gruppe " + group.address};
    const bool six = !group.address6.empty() && !group.loopbackOnly;
    auto group6 = six ? parseIpv6(group.address6) : in6_addr{};
    if (!group6) return Error{"ungültige Multicast-Gruppe " + group.address6};
    auto interfaces = multicastInterfaces(group.loopbackOnly);
    auto interfaces6 = six ? linkLocalInterfaces() : std::vector<unsigned>{};
    if (interfaces.empty() && interfaces6.empty()) return Error{"keine Netzwerkschnittstelle mit Multicast"};
    std::unique_ptr<MulticastSocket> sock(new MulticastSocket(std::make_unique<State>()));
    State& s = *sock->state_;
    s.group = *group4;
    s.group6 = *group6;
    s.loopbackOnly = group.loopbackOnly;
    s.six = six;
    s.offered = interfaces;
    s.offered6 = interfaces6;
    Status four = interfaces.empty() ? Status(Error{"keine Schnittstelle mit IPv4-Multicast"})
                                     : openIpv4(s, group.port, interfaces);
    if (!four.ok()) {
        closeSocket(s.sock);
        s.interfaces.clear();
        if (interfaces6.empty()) return four.error();
    }
    if (interfaces6.empty()) return sock;
    // The same port as IPv4, so a peer listens for both on one number.
    Status sixOpened = openIpv6(s, four.ok() ? s.port : group.port, interfaces6);
    if (!sixOpened.ok()) {
        closeSocket(s.sock6);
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
    return multicastInterfaces(s.loopbackOnly) != s.offered || (s.six && linkLocalInterfaces() != s.offered6);
}

std::size_t MulticastSocket::sendToGroup(std::string_view bytes) {
    const State& s = *state_;
    std::size_t sent = 0;
    const auto to = groupAddress(s.group, s.port);
    for (os::Ipv4 itf : s.interfaces)
        if (os::sendOutOf(s.sock, itf) && os::sendDatagram(s.sock, to, bytes)) ++sent;
    for (unsigned index : s.interfaces6)
        if (os::sendOutOf6(s.sock6, index) && os::sendDatagram(s.sock6, groupAddress6(s.group6, s.port, index), bytes))
            ++sent;
    return sent;
}

std::optional<ReceivedDatagram> MulticastSocket::receive(std::span<char> buffer, std::chrono::milliseconds wait) {
    const std::intptr_t sockets[] = {state_->sock, state_->sock6};
    for (std::intptr_t ready : os::readable(sockets, wait)) {
        auto got = os::readDatagram(ready, buffer);
        if (!got) continue;
        if (auto from = sourceAddress(got->from)) return ReceivedDatagram{*from, got->size, got->truncated};
    }
    return std::nullopt;
}

}  // namespace quorva::platform
