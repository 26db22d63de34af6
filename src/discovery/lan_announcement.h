// The datagram a client multicasts on the local network: who it is, where
// its TCP port is and what it can do beyond the plain packets. "announce"
// tells it; "query" tells it too and asks everyone to announce themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorva {

inline constexpr const char* lanProtocolName = "quorva-lan";
inline constexpr std::int64_t lanProtocolVersion = 1;
// Larger datagrams are not read at all.
inline constexpr std::size_t maxLanDatagram = 1024;
// An administratively scoped group and a port of its own, next to the
// default TCP port.
inline constexpr const char* lanGroupAddress = "239.255.77.77";
// The link-local IPv6 group beside it, on the same port.
inline constexpr const char* lanGroupAddress6 = "ff02::7177:7661";
inline constexpr int lanDiscoveryPort = 12346;
// What this client offers beyond the described packets: streamed files,
// and TLS on its TCP port when it has a usable device key.
inline constexpr const char* lanTlsCapability = "tls";
std::vector<std::string> lanCapabilities(bool hasIdentity);

struct LanAnnouncement {
    enum class Kind { announce, query };
    Kind kind = Kind::announce;
    std::string deviceUUID;
    std::string name;  // the wire name
    std::string group;
    std::uint16_t port = 0;
    std::vector<std::string> capabilities;

    bool operator==(const LanAnnouncement&) const = default;
};

// Why a datagram was not read.
enum class LanDatagramFault { tooLarge, notJson, wrongProtocol, wrongVersion, badFields };

// The datagram, or an Error when it would not fit into maxLanDatagram
// (a very long group name). The name is cut like every peer text.
Result<std::string> encodeAnnouncement(const LanAnnouncement& announcement);
// Reads a datagram strictly: every field present with the right kind, the
// protocol name and version exact; the name comes back cut.
Result<LanAnnouncement, LanDatagramFault> decodeAnnouncement(std::string_view datagram);

// German words for the log.
const char* describeFault(LanDatagramFault fault);

}  // namespace quorva
