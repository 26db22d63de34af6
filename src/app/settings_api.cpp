#include "app/settings_api.h"

#include "app/engine.h"
#include "core/json_body.h"
#include "core/json_writer.h"

namespace quorva {

void handleSettings(Engine& engine, const httplib::Request& req, httplib::Response& res) {
    auto parsed = JsonBody::parse(req.body);
    Config next{"", "", 0, ""};
    std::optional<std::string> error;
    if (auto* body = std::get_if<JsonBody>(&parsed)) {
        if (!error) error = body->readString("PeerName", next.PeerName);
        if (!error) error = body->readString("GroupID", next.GroupID);
        if (!error) error = body->readInt("Port", next.Port);
        if (!error) error = body->readString("DiscoveryURL", next.DiscoveryURL);
    } else {
        error = std::get<std::string>(parsed);
    }
    if (error) return answerText(res, 400, *error);

    engine.settings().replace(next);
    engine.discovery().clearRegisterWithLocalIP();
    engine.log().writeLog("Einstellungen aktualisiert: Name=" + next.PeerName + ", GroupID=" + next.GroupID +
                              ", Port=" + std::to_string(next.Port), "System");
    engine.peerListener().startTCPListener();
    engine.discovery().startPollTask();
    res.status = 200;
    res.body = R"({"status":"success"})";
}

void handleStatus(Engine& engine, httplib::Response& res) {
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
            .member("GroupID", c.GroupID)
            .member("LocalIP", engine.addresses().localIP())
            .member("PeerName", c.PeerName)
            .member("Port", c.Port)
            .member("PublicIP", engine.addresses().publicIP())
            .member("TCPListenerActive", engine.peerListener().lockedActive())
            .endObject();
    }
    answerJson(res, 200, w.take() + "\n");
}

}  // namespace quorva
