#include "outbound/secure_dial.h"

#include "core/activity_log.h"
#include "core/text.h"
#include "peer/device_trust.h"
#include "peer/framing.h"

namespace quorva {
namespace {

using Dialled = std::variant<std::unique_ptr<platform::TcpConnection>, platform::SocketError>;

platform::SocketError refused(const std::string& why) { return {platform::SocketError::Kind::other, why}; }

}  // namespace

Dialled dialSecure(OutboundServices& services, const std::string& endpoint, std::chrono::milliseconds limit) {
    DeviceTrust& trust = services.trust;
    const auto* identity = trust.identity();
    bool plainOnly = trust.knownPlain(endpoint) && !trust.knownEncrypted(endpoint);
    auto dialled = dialPeer(endpoint, limit);
    if (!identity || plainOnly || std::holds_alternative<platform::SocketError>(dialled)) return dialled;

    auto& conn = std::get<std::unique_ptr<platform::TcpConnection>>(dialled);
    auto err = conn->startTls(*identity, platform::TlsRole::client, platform::Clock::now() + services.tlsHandshakeTimeout);
    if (!err) {
        if (!trust.admit(*conn, endpoint)) return refused("Schlüssel des Geräts hat sich geändert");
        return dialled;
    }
    // A peer that closes on the handshake speaks plain packets, unless it
    // has spoken TLS before: then someone is cutting the handshake, and a
    // plain retry would hand them the transfer.
    if (err->kind != platform::SocketError::Kind::closed)
        return refused("TLS-Handshake fehlgeschlagen: " + clipText(err->message));
    if (trust.knownEncrypted(endpoint)) {
        services.log.writeLog("TLS-Handshake mit " + endpoint +
                                  " abgebrochen; das Gerät sprach zuvor TLS, daher kein unverschlüsselter Versuch",
                              "Warning");
        return refused("TLS-Handshake abgebrochen");
    }
    trust.notePlain(endpoint);
    services.log.writeLog("Peer auf " + endpoint + " spricht kein TLS; Verbindung unverschlüsselt", "Warning");
    return dialPeer(endpoint, limit);
}

}  // namespace quorva
