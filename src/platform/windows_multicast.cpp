// Windows side of the multicast socket (Winsock, interfaces from
// GetAdaptersAddresses), to the interface of multicast_socket.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/multicast_socket.h"

namespace quorva::platform {

struct MulticastSocket::State {
    SOCKET sock = INVALID_SOCKET;
    int port = 0;
    in_addr group{};
    std::vector<in_addr> interfaces;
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

// The IPv4 address of every adapter that is up and has multicast (or of the
// loopback adapter alone).
std::vector<in_addr> multicastInterfaces(bool loopbackOnly) {
    std::vector<in_addr> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc != ERROR_BUFFER_OVERFLOW) break;
        buffer.resize(size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        bool up = adapter->OperStatus == IfOperStatusUp;
        bool multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
        if (!(loopbackOnly ? loopback && up : up && multicast)) continue;
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next)
            if (u->Address.lpSockaddr->sa_family == AF_INET)
                out.push_back(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
    }
    return out;
}

}  // namespace

MulticastSocket::MulticastSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

MulticastSocket::~MulticastSocket() {
    if (state_ && state_->sock != INVALID_SOCKET) ::closesocket(state_->sock);
}

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastGroup& group) {
    if (!startWinsock()) return Error{"Winsock nicht verfügbar"};
    auto state = std::make_unique<State>();
    if (::inet_pton(AF_INET, group.address.c_str(), &state->group) != 1)
        return Error{"ungültige Multicast-Gruppe " + group.address};
    auto interfaces = multicastInterfaces(group.loopbackOnly);
    if (interfaces.empty()) return Error{"keine Netzwerkschnittstelle mit Multicast"};
    state->sock = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (state->sock == INVALID_SOCKET) return winsockError("WSASocket");
    std::unique_ptr<MulticastSocket> sock(new MulticastSocket(std::move(state)));
    State& s = *sock->state_;
    // On Windows SO_REUSEADDR alone lets several programs share the port.
    BOOL yes = TRUE;
    ::setsockopt(s.sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    DWORD loop = 1, ttl = 1;
    ::setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), sizeof loop);
    ::setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<u_short>(group.port));
    if (::bind(s.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return winsockError("bind " + std::to_string(group.port));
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
    return sock;
}

int MulticastSocket::port() const { return state_->port; }

std::size_t MulticastSocket::interfaceCount() const { return state_->interfaces.size(); }

std::size_t MulticastSocket::sendToGroup(std::string_view bytes) {
    State& s = *state_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = s.group;
    to.sin_port = htons(static_cast<u_short>(s.port));
    std::size_t sent = 0;
    for (const in_addr& itf : s.interfaces) {
        if (::setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&itf), sizeof itf) != 0)
            continue;
        if (::sendto(s.sock, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) == static_cast<int>(bytes.size()))
            ++sent;
    }
    return sent;
}

std::optional<ReceivedDatagram> MulticastSocket::receive(std::span<char> buffer, std::chrono::milliseconds wait) {
    WSAPOLLFD p{state_->sock, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<INT>(wait.count())) <= 0) return std::nullopt;
    sockaddr_in from{};
    int fromLen = sizeof from;
    int n = ::recvfrom(state_->sock, buffer.data(), static_cast<int>(buffer.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A datagram larger than the buffer fails with WSAEMSGSIZE; it is
    // reported as cut, with the part that was read.
    bool truncated = n < 0 && WSAGetLastError() == WSAEMSGSIZE;
    if ((n < 0 && !truncated) || from.sin_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return ReceivedDatagram{text, truncated ? buffer.size() : static_cast<std::size_t>(n), truncated};
}

}  // namespace quorva::platform
