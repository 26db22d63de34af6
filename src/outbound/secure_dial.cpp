/*
 * Opens a connection to a device and settles for each of its addresses whether TLS or plain
 * packets are spoken. dialSecure() walks the addresses; dialOne() gathers the facts about one,
 * lets chooseDialWay() pick the way, then dials and runs the handshake. What a dial learns, a
 * proven key or a peer that speaks plain packets, goes to DeviceTrust and shapes later dials. A
 * failure carries its kind along, so that callers can tell a wrong device from an unreachable one.
 */
#include "outbound/secure_dial.h"

#include <algorithm>

#include "core/activity_log.h"
#include "core/text.h"
#include "discovery/lan_announcement.h"
#include "discovery/peer_directory.h"
#include "peer/framing.h"

namespace quorva {
namespace {

// The `false` is stalledAfterConnect; ownKeyMissing keeps its default and is set afterwards where
// it applies.
DialFailure refused(const std::string& why, DialRefusal refusal = DialRefusal::none) {
    return {{platform::SocketError::Kind::other, why}, false, refusal};
}

struct RefusalRow {
    DialRefusal refusal;
    const char* text;
};
constexpr RefusalRow refusalTexts[] = {
    {DialRefusal::noDevice, "Zertifikat nennt kein Gerät"},
    {DialRefusal::otherDevice, "ein anderes Gerät meldet sich"},
    {DialRefusal::keyMismatch, "Schlüssel des Geräts hat sich geändert"},
    {DialRefusal::keyConflict, "zwei Schlüssel für das Gerät bekannt"},
};

const char* refusalText(DialRefusal refusal) {
    for (const auto& row : refusalTexts)
        if (row.refusal == refusal) return row.text;
    return "";
}

// The target's addresses without repeats; where a pinned device last
// proved its key comes first.
std::vector<std::string> addressesOf(const DeviceTrust& trust, const DialTarget& target) {
    std::vector<std::string> all{target.address};
    for (const auto& other : target.fallbacks)
        if (std::find(all.begin(), all.end(), other) == all.end()) all.push_back(other);
    if (target.deviceUUID.empty()) return all;
    auto proven = std::find(all.begin(), all.end(), trust.provenEndpoint(target.deviceUUID));
    // Moves the proven address to the front and keeps the order of the rest: [a, b, c] with c
    // proven becomes [c, a, b]. A proven endpoint outside the target's own list is not added.
    if (proven != all.end()) std::rotate(all.begin(), proven, proven + 1);
    return all;
}

Dialled dialOne(OutboundServices& services, const DialTarget& target, const std::string& address,
                std::chrono::milliseconds limit) {
    DeviceTrust& trust = services.trust;
    const auto* identity = trust.identity();
    const bool named = !target.deviceUUID.empty();
    // What a peer speaks belongs to the device; only a send that names none
    // goes by the address.
    const std::string plainKey = named ? target.deviceUUID : address;
    DialWay way = chooseDialWay({identity != nullptr,
                                 named ? trust.isPinned(target.deviceUUID) : trust.knownEncryptedAt(address),
                                 trust.knownPlain(plainKey), lanOffersTls(services.discovery, address),
                                 target.disputed});
    if (way == DialWay::none) {
        auto failure = refused("eigener Geräteschlüssel fehlt; das Gerät wird nur verschlüsselt erreicht");
        failure.ownKeyMissing = true;
        return failure;
    }
    auto dialled = dialPeer(address, limit);
    if (!dialled.ok()) return DialFailure{dialled.error()};
    if (way == DialWay::plain) return std::move(dialled.value());

    auto& conn = dialled.value();
    // identity is not null here: without a key chooseDialWay() gives only plain or none, and both
    // have returned above. The handshake has its own timeout on top of `limit`.
    auto err = conn->startTls(*identity, platform::TlsRole::client, platform::Clock::now() + services.tlsHandshakeTimeout);
    if (!err) {
        DialRefusal refusal = trust.admitDialled(*conn, target.deviceUUID, address);
        if (refusal != DialRefusal::none) return refused(refusalText(refusal), refusal);
        return std::move(conn);
    }
    // A peer that closes on the handshake speaks plain packets, unless it
    // has spoken TLS before or announces TLS: then someone is cutting the
    // handshake, and a plain retry would hand them the transfer.
    if (err->kind == platform::SocketError::Kind::timeout)
        return DialFailure{{err->kind, "TLS-Handshake ohne Antwort: " + clipText(err->message)}, true};
    // Only a close can mean a classic client; with the timeout handled above, any other handshake
    // error is refused and the peer is not noted as plain.
    if (err->kind != platform::SocketError::Kind::closed)
        return refused("TLS-Handshake fehlgeschlagen: " + clipText(err->message));
    if (way == DialWay::tls) {
        services.log.writeLog("TLS-Handshake mit " + address +
                                  " abgebrochen; das Gerät spricht TLS, daher kein unverschlüsselter Versuch",
                              LogCategory::warning);
        return refused("TLS-Handshake abgebrochen");
    }
    // Only tlsThenPlain gets this far. The note is made before the second dial, so it is made even
    // when that dial fails.
    trust.notePlain(plainKey, address);
    services.log.writeLog("Peer auf " + address + " spricht kein TLS; Verbindung unverschlüsselt", LogCategory::warning);
    auto retried = dialPeer(address, limit);
    if (!retried.ok()) return DialFailure{retried.error()};
    return std::move(retried.value());
}

}  // namespace

DialWay chooseDialWay(const DialFacts& facts) {
    // Never a silent downgrade, whatever an announcement says.
    if (facts.knownEncrypted) return facts.hasIdentity ? DialWay::tls : DialWay::none;
    if (!facts.hasIdentity) return DialWay::plain;
    // Tested before the announcement: a disputed id whose announcement lacks TLS is still dialled
    // in TLS.
    if (facts.disputed) return DialWay::tls;
    // The announcement outranks knownPlain: a device that once cut a handshake but now offers TLS
    // is dialled in TLS. With a key and no other fact, the last line gives tlsThenPlain.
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
            // Leaves the callback, so the first entry with capabilities at this endpoint decides;
            // entries without them were skipped.
            return;
        }
    });
    return offers;
}

Dialled dialSecure(OutboundServices& services, const DialTarget& target, std::chrono::milliseconds limit) {
    std::optional<DialFailure> first, refusal;
    for (const auto& address : addressesOf(services.trust, target)) {
        auto dialled = dialOne(services, target, address, limit);
        if (dialled.ok()) return dialled;
        const DialFailure* failed = &dialled.error();
        // Keeps the first refusal apart from the first failure: when address a times out and b
        // shows the wrong key, the caller is told about b's key.
        if (failed->refusal != DialRefusal::none && !refusal) refusal = *failed;
        if (!first) first = *failed;
    }
    if (refusal) return std::move(*refusal);
    return first ? std::move(*first) : refused("keine Adresse");
}

}  // namespace quorva
