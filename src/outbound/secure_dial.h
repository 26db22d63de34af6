// Dialling a device. Quorva peers are met in TLS; a peer that cuts the
// first handshake (a classic client reads it as an oversized frame and
// closes) is remembered as one that speaks plain packets only, and is then
// dialled in plain packets. A pinned device is met in TLS only and must
// show its pinned key under its own id, at whichever of its addresses it
// answers so; nothing else gets the send, and no announcement can make it
// plain. A device that is not pinned yet is dialled as its local-network
// announcement says ("tls" or not), in TLS only while its id is disputed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "discovery/endpoint.h"
#include "outbound/outbound_services.h"
#include "peer/device_trust.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace quorva {

class PeerDirectory;

enum class DialWay {
    plain,         // plain packets only
    tls,           // TLS only: a cut handshake is refused, never retried plain
    tlsThenPlain,  // TLS, and plain packets when a classic client cuts it
    none,          // TLS only, and this device has no key: not dialled
};

struct DialFacts {
    bool hasIdentity = false;
    bool knownEncrypted = false;  // a pinned device (or, unnamed, met in TLS there)
    bool knownPlain = false;      // cut a first handshake before
    // Whether its local-network announcement offers "tls"; nullopt when it
    // is known only from the discovery server (or not listed at all).
    std::optional<bool> lanOffersTls;
    bool disputed = false;  // several addresses claim its id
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
    // It answered, but not as the device the send names.
    DialRefusal refusal = DialRefusal::none;
    // The device is met in TLS only, and this device's own key is unreadable.
    bool ownKeyMissing = false;
};

using Dialled = Result<std::unique_ptr<platform::TcpConnection>, DialFailure>;

// Dials the target's addresses in turn (where a pinned device last proved
// its key first) until one answers as the device. Of the failures, one
// that says the device did not prove itself wins.
Dialled dialSecure(OutboundServices& services, const DialTarget& target, std::chrono::milliseconds limit);

}  // namespace quorva
