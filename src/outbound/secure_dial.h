// Dialling another client: Quorva peers are met in TLS; a peer that cuts
// the first handshake (a classic client reads it as an oversized frame and
// closes) is remembered as one that speaks plain packets only, and is then
// dialled in plain packets. A peer once met in TLS never is. What the
// peer announced on the local network decides first: without "tls" it is
// dialled plain at once, with it in TLS only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "outbound/outbound_services.h"
#include "platform/socket.h"

namespace quorva {

class PeerDirectory;

enum class DialWay {
    plain,         // plain packets only
    tls,           // TLS only: a cut handshake is refused, never retried plain
    tlsThenPlain,  // TLS, and plain packets when a classic client cuts it
};

struct DialFacts {
    bool hasIdentity = false;
    bool knownEncrypted = false;  // met in TLS before
    bool knownPlain = false;      // cut a first handshake before
    // Whether its local-network announcement offers "tls"; nullopt when it
    // is known only from the discovery server (or not listed at all).
    std::optional<bool> lanOffersTls;
};

DialWay chooseDialWay(const DialFacts& facts);

// Whether the client listed at `endpoint` offers TLS in its local-network
// announcement; nullopt when no client heard there is listed at it.
std::optional<bool> lanOffersTls(const PeerDirectory& peers, const std::string& endpoint);

struct DialFailure {
    platform::SocketError error;
    // The peer took the connection but let the TLS handshake stall: it is
    // reachable and stopped reading, as a peer that stalls a plain write.
    bool stalledAfterConnect = false;
};

std::variant<std::unique_ptr<platform::TcpConnection>, DialFailure> dialSecure(OutboundServices& services,
                                                                              const std::string& endpoint,
                                                                              std::chrono::milliseconds limit);

}  // namespace quorva
