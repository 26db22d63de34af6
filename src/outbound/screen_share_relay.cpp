/*
 * Passes a page's screen-share packets on to another device over a connection kept between
 * requests, so a running share does not dial for each picture. A request is parsed from JSON, its
 * target resolved, and the packet written to the kept connection or a new one; no reply is read.
 * The map of connections is guarded by screenShareLock_, while each connection has its own
 * writeGuard, so a slow write to one device does not block the map. A failed write or a
 * screenShareStop takes the connection out of the map.
 */
#include "outbound/screen_share_relay.h"

#include "core/activity_log.h"
#include "core/config.h"
#include "core/http_server.h"
#include "core/json_body.h"
#include "core/text.h"
#include "discovery/endpoint.h"
#include "outbound/secure_dial.h"
#include "peer/framing.h"

namespace quorva {
// Hands out a shared copy, so the connection lives on for this caller even when another request
// forgets it meanwhile.
std::shared_ptr<ScreenShareRelay::Connection> ScreenShareRelay::cached(const std::string& address) {
    std::lock_guard lock(screenShareLock_);
    auto it = screenShareConns_.find(address);
    return it == screenShareConns_.end() ? nullptr : it->second;
}

// Erases the entry only while it is still `conn`. When two requests fail on connection A and the
// first has already put B in its place, the second leaves B alone.
void ScreenShareRelay::forget(const std::string& address, const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(screenShareLock_);
    auto it = screenShareConns_.find(address);
    if (it != screenShareConns_.end() && it->second == conn) screenShareConns_.erase(it);
}

BasicStatus<FrameWriteError> ScreenShareRelay::write(Connection& conn, const NetworkPacket& packet) {
    std::lock_guard guard(conn.writeGuard);
    return sendPacketOverConn(*conn.socket, packet);
}

std::size_t ScreenShareRelay::cachedConnections() const {
    std::lock_guard lock(screenShareLock_);
    return screenShareConns_.size();
}

HttpAnswer ScreenShareRelay::relay(const ScreenShareRequest& request) {
    auto target = resolveDialTarget(services_.discovery, services_.addresses, request.deviceId, request.targetName,
                                    request.endpoint);
    if (target.address.empty()) return jsonError(404, "Konnte Peer-Adresse nicht auflösen");
    // A kept connection belongs to the device it was opened for.
    const std::string address = target.address;
    // Id "u-7" at address "host:port" gives "u-7|host:port"; the same address under another id
    // gets a connection of its own.
    const std::string key = target.deviceUUID + "|" + address;

    NetworkPacket packet;
    packet.Type = request.type;
    packet.DeviceName = wireName(services_.settings.read().PeerName);
    if (request.type == "screenShareFrame" && request.frame) packet.FileData = request.frame;
    packet.Status = request.status.empty() ? "pending" : request.status;
    packet.RequestID = request.sessionId;
    packet.TargetDeviceName = request.targetName;
    packet.SenderUUID = services_.deviceUUID;

    auto conn = cached(key);
    if (conn) {
        // A kept connection may have died since its last use, so a failed write here is not an
        // answer yet: the same packet goes out once more over a new connection.
        if (auto written = write(*conn, packet); !written.ok()) {
            services_.log.writeLog("Wiederverwendete Screenshare-Verbindung zu " + request.targetName +
                                       " fehlgeschlagen (" + describe(written.error()) + "). Versuche neu zu verbinden...",
                                   LogCategory::system);
            conn->socket->shutdown();
            forget(key, conn);
            conn.reset();
        }
    }
    if (!conn) {
        services_.log.writeLog("Verbinde neu mit screenshare endpoint " + request.targetName + " (" + address + ")...",
                               LogCategory::system);
        auto connected = dialSecure(services_, target, std::chrono::seconds(3));
        if (!connected.ok()) {
            const DialFailure* failed = &connected.error();
            services_.log.writeLog("Screenshare Verbindungsfehler zu " + request.targetName + " (" + address +
                                       "): " + failed->error.message, LogCategory::error);
            if (failed->refusal != DialRefusal::none)
                return jsonError(409, request.targetName + ": " + failed->error.message + " – nichts gesendet");
            // Reached, but it stopped reading: as a plain write that stalls.
            if (failed->stalledAfterConnect)
                return jsonError(500, "Fehler beim Senden der Daten nach Neuverbindung", true);
            return jsonError(504, "Konnte Peer auf " + address + " nicht erreichen: " + failed->error.message);
        }
        conn = std::make_shared<Connection>();
        conn->socket = std::move(connected.value());
        {
            // Held for the assignment only, not for the dial or the write. When two requests dial
            // the same key at once, the later entry replaces the earlier one, whose connection
            // then lasts only until its own request ends.
            std::lock_guard lock(screenShareLock_);
            screenShareConns_[key] = conn;
        }
        // This failure is final: a request writes its packet at most twice.
        if (auto written = write(*conn, packet); !written.ok()) {
            services_.log.writeLog("Screenshare Daten Senden Fehler zu " + request.targetName +
                                       " nach Neuverbindung: " + describe(written.error()), LogCategory::error);
            forget(key, conn);
            return jsonError(500, "Fehler beim Senden der Daten nach Neuverbindung", true);
        }
    }
    // Pictures are counted, not logged one by one: the log gets a line when
    // a share starts and one with the number of pictures when it ends.
    if (request.type == "screenShareFrame") {
        // Counted only after a successful write. The writeGuard is already free again at this
        // point, so the counter is atomic.
        ++conn->frames;
        return successAnswer();
    }
    services_.log.writeLog("Screenshare packet (Typ: " + packet.Type + ", Status: " + packet.Status +
                               ") erfolgreich an " + request.targetName + " (" + address + ") gesendet.", LogCategory::system);
    if (request.type == "screenShareStop") {
        // The stop packet is written before the shutdown, so it goes ahead of the close. conn
        // still holds the connection after forget(), which the count in the log line needs. A stop
        // with no kept connection dials one just to deliver itself.
        conn->socket->shutdown();
        forget(key, conn);
        services_.log.writeLog("Bildschirmübertragung an " + request.targetName + " beendet: " +
                                   std::to_string(conn->frames.load()) + " Bilder gesendet.", LogCategory::system);
    }
    return successAnswer();
}

namespace {

bool readOptional(const JsonBody& body, const char* name, std::string& out) {
    bool present = false;
    return body.readOptionalString(name, out, present).ok();
}

}  // namespace

HttpAnswer ScreenShareRelay::handleScreenShareSend(std::string_view text) {
    auto body = JsonBody::parse(text);
    ScreenShareRequest request;
    std::string frame;
    bool hasFrame = false;
    bool read = body.ok() && body->readString("endpoint", request.endpoint).ok() &&
                body->readString("targetName", request.targetName).ok() && body->readString("type", request.type).ok() &&
                body->readString("status", request.status).ok() &&
                body->readString("sessionId", request.sessionId).ok() &&
                readOptional(body.value(), "deviceId", request.deviceId) &&
                body->readOptionalString("frame", frame, hasFrame).ok();
    if (!read) return textAnswer(400, "Invalid parameters");
    if (hasFrame) request.frame = std::move(frame);
    // Endpoint and status may be empty: the endpoint is then left to the address lookup, and
    // relay() turns an empty status into "pending".
    if (request.targetName.empty() || request.type.empty() || request.sessionId.empty())
        return textAnswer(400, "Missing fields");
    return relay(request);
}

// The handler captures `this`, so the relay has to outlive the routes. The body limit is 16 << 20
// = 16777216 bytes, or 16 MiB.
std::vector<Route> ScreenShareRelay::routes() {
    return {{.path = "/api/screenshare/send",
             .methods = {"POST"},
             .methodRefusal = "Method not allowed",
             .answer = [this](const HttpRequest& req) { return handleScreenShareSend(req.body); },
             // A 4K JPEG in Base64 inside JSON.
             .bodyLimit = 16 << 20}};
}

}  // namespace quorva
