#include "app/settings_api.h"

#include "app/engine.h"
#include "core/json_body.h"
#include "core/json_writer.h"

namespace quorva {

Result<Config> parseSettings(std::string_view text) {
    auto body = JsonBody::parse(text);
    if (!body.ok()) return Error{body.message()};
    Config next{"", "", 0, ""};
    Status read = body->readString("PeerName", next.PeerName);
    if (read.ok()) read = body->readString("GroupID", next.GroupID);
    if (read.ok()) read = body->readInt("Port", next.Port);
    if (read.ok()) read = body->readString("DiscoveryURL", next.DiscoveryURL);
    if (!read.ok()) return Error{read.message()};
    return next;
}

HttpAnswer handleSettings(Engine& engine, std::string_view body) {
    auto parsed = parseSettings(body);
    if (!parsed.ok()) return textAnswer(400, parsed.message());
    const Config& next = parsed.value();

    engine.settings().replace(next);
    engine.discovery().clearRegisterWithLocalIP();
    engine.log().writeLog("Einstellungen aktualisiert: Name=" + next.PeerName + ", GroupID=" + next.GroupID +
                              ", Port=" + std::to_string(next.Port), "System");
    engine.peerListener().startTCPListener();
    engine.discovery().startPollTask();
    return successAnswer();
}

HttpAnswer handleStatus(Engine& engine) {
    JsonWriter w;
    {
        // The system's lock order: listenerLock, configLock, statusLock.
        std::lock_guard listener(engine.peerListener().listenerLock());
        std::shared_lock config(engine.settings().configLock());
        std::shared_lock status(engine.discovery().statusLock());
        const Config& c = engine.settings().lockedConfig();
        w.beginObject()
            .member("DiscoveryRegistered", engine.discovery().lockedRegistered())
            .member("DiscoveryURL", c.DiscoveryURL)
            .member("Fingerprint", engine.deviceTrust().ownFingerprint())
            .member("GroupID", c.GroupID);
        if (!engine.deviceTrust().identityProblem().empty())
            w.member("KeyProblem", engine.deviceTrust().identityProblem());
        w
            .member("LocalIP", engine.addresses().localIP())
            .member("PeerName", c.PeerName)
            .member("Port", c.Port)
            .member("PublicIP", engine.addresses().publicIP())
            .member("TCPListenerActive", engine.peerListener().lockedActive())
            .endObject();
    }
    return jsonAnswer(200, w.take() + "\n");
}

std::vector<Route> settingsRoutes(Engine& engine) {
    return {
        {.path = "/api/settings", .answer = [&engine](const HttpRequest& req) { return handleSettings(engine, req.body); }},
        {.path = "/api/status", .answer = [&engine](const HttpRequest&) { return handleStatus(engine); }},
    };
}

}  // namespace quorva
