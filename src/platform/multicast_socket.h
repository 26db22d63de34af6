// UDP multicast on the local network: one IPv4 socket bound to the group's
// port, joined to the group on every interface that is up and has
// multicast, sending to the group on each of them; beside it one IPv6
// socket on the same port, joined to a link-local group on every such
// interface that has an IPv6 link-local address. Datagrams come back with
// the address they really came from (an IPv6 link-local one with its
// interface: "fe80::1%eth0", dialable as it is). The socket may share its port with
// other programs on the same machine, so all of them hear the group.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorva::platform {

struct MulticastGroup {
    std::string address;  // IPv4 group, e.g. "239.255.77.77"
    int port = 0;         // 0: the OS chooses (tests that must hear nobody else)
    // Only the loopback interface, multicast flag or not: tests on one
    // machine that must not reach its network.
    bool loopbackOnly = false;
    // IPv6 link-local group, e.g. "ff02::7177:7661"; empty: IPv4 only. Not
    // with loopbackOnly (loopback has no link-local address).
    std::string address6;
};

struct ReceivedDatagram {
    std::string from;        // numeric source address ("fe80::1%eth0" for IPv6 link-local)
    std::size_t size = 0;    // bytes in the buffer
    bool truncated = false;  // the datagram was larger than the buffer
};

class MulticastSocket {
public:
    ~MulticastSocket();
    MulticastSocket(const MulticastSocket&) = delete;
    MulticastSocket& operator=(const MulticastSocket&) = delete;

    // Binds and joins; an Error when no interface could join either group.
    static Result<std::unique_ptr<MulticastSocket>> open(const MulticastGroup& group);

    int port() const;
    // The interfaces that joined the IPv4 group, and those that joined the
    // IPv6 one.
    std::size_t interfaceCount() const;
    std::size_t interfaceCount6() const;
    // Whether the machine's interfaces that could join differ from those
    // it had when the socket opened (one came up, went away or changed
    // its address).
    bool interfacesChanged() const;
    // Sends `bytes` to the groups once on every joined interface; how many
    // sends succeeded.
    std::size_t sendToGroup(std::string_view bytes);
    // Waits up to `wait` for one datagram and reads it into `buffer`;
    // nullopt when none came (or the read failed).
    std::optional<ReceivedDatagram> receive(std::span<char> buffer, std::chrono::milliseconds wait);

    struct State;

private:
    explicit MulticastSocket(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorva::platform
