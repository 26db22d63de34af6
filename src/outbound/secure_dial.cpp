#include "outbound/secure_dial.h"

#include <algorithm>

#include "core/activity_log.h"
#include "core/text.h"
#include "discovery/lan_announcement.h"
#include "discovery/peer_directory.h"
#include "peer/device_trust.h"
#include "peer/framing.h"

namespace quorva {
namespace {

using Dialled = std::variant<std::unique_ptr<platform::TcpConnection>, DialFailure>;

DialFailure refused(const std::string& why) { return {{platform::SocketError::Kind::other, why}}; }

Dialled asDialled(std::variant<std::unique_ptr<platform::TcpConnection>, platform::SocketError> plain) {
    if (auto* err = std::get_if<platform::SocketError>(&plain)) return DialFailure{std::move(*err)};
    return std::move(std::get<std::unique_ptr<platform::TcpConnection>>(plain));
}

}  // namespace

DialWay chooseDialWay(const DialFacts& facts) {
    if (!facts.hasIdentity) return DialWay::plain;
    // Never a silent downgrade, whatever an announcement says.
    if (facts.knownEncrypted) return DialWay::tls;
    if (facts.lanOffersTls) return *facts.lanOffersTls ? DialWay::tls : DialWay::plain;
    return facts.knownPlain ? DialWay::plain : DialWay::tlsThenPlain;
}

std::optional<bool> lanOffersTls(const PeerDirectory& peers, const std::string& endpoint) {
    std::optional<bool> offers;
    std::string host;
    int port = 0;
    if (!splitEndpoint(endpoint, host, port)) return offers;
    peers.withPeers([&](const std::vector<DiscoveredPeer>& list) {
        for (const auto& peer : list) {
            if (!peer.LanCapabilities || peer.IP != host || peer.Port != port) continue;
            const auto& caps = *peer.LanCapabilities;
            offers = std::find(caps.begin(), caps.end(), lanTlsCapability) != caps.end();
            return;
        }
    });
    return offers;
}

Dialled dialSecure(OutboundServices& services, const std::string& endpoint, std::chrono::milliseconds limit) {
    DeviceTrust& trust = services.trust;
    const auto* identity = trust.identity();
    DialWay way = chooseDialWay({identity != nullptr, trust.knownEncrypted(endpoint), trust.knownPlain(endpoint),
                                 lanOffersTls(services.discovery, endpoint)});
    auto dialled = asDialled(dialPeer(endpoint, limit));
    if (way == DialWay::plain || std::holds_alternative<DialFailure>(dialled)) return dialled;

    auto& conn = std::get<std::unique_ptr<platform::TcpConnection>>(dialled);
    auto err = conn->startTls(*identity, platform::TlsRole::client, platform::Clock::now() + services.tlsHandshakeTimeout);
    if (!err) {
        if (!trust.admit(*conn, endpoint)) return refused("Schlüssel des Geräts hat sich geändert");
        return dialled;
    }
    // A peer that closes on the handshake speaks plain packets, unless it
    // has spoken TLS before or announces TLS: then someone is cutting the
    // handshake, and a plain retry would hand them the transfer.
    if (err->kind == platform::SocketError::Kind::timeout)
        return DialFailure{{err->kind, "TLS-Handshake ohne Antwort: " + clipText(err->message)}, true};
    if (err->kind != platform::SocketError::Kind::closed)
        return refused("TLS-Handshake fehlgeschlagen: " + clipText(err->message));
    if (way == DialWay::tls) {
        services.log.writeLog("TLS-Handshake mit " + endpoint +
                                  " abgebrochen; das Gerät spricht TLS, daher kein unverschlüsselter Versuch",
                              "Warning");
        return refused("TLS-Handshake abgebrochen");
    }
    trust.notePlain(endpoint);
    services.log.writeLog("Peer auf " + endpoint + " spricht kein TLS; Verbindung unverschlüsselt", "Warning");
    return asDialled(dialPeer(endpoint, limit));
}

}  // namespace quorva
