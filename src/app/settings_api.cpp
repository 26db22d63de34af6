/*
 * Reads, checks and applies settings given as JSON, and reports the program's state to the
 * browser. The text becomes a SettingsBody in readSettingsBody, and applySettingsBody lays that
 * over a Config; the saved file takes the same path. A settings request stores the new values
 * first and only then sets the listener and discovery going, while the status answer is put
 * together from what the separate subsystems report.
 */
#include "app/settings_api.h"

#include "app/engine.h"
#include "core/json_body.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace quorva {
namespace {

// Longer texts are no name, group or address anyone typed.
constexpr std::size_t settingsTextLimit = 1024;
constexpr std::size_t offeredNameLimit = 63;

Status checkValues(const Config& c) {
    if (c.Port < 0 || c.Port > 65535) return Error{"Ungültiger Port: erlaubt sind 0 bis 65535"};
    const std::pair<const char*, const std::string*> texts[] = {
        {"PeerName", &c.PeerName}, {"GroupID", &c.GroupID}, {"DiscoveryURL", &c.DiscoveryURL}};
    // The limit counts bytes, not characters: 1024 bytes pass and 1025 fail, so a text made only
    // of "ü", two bytes each in UTF-8, may hold 512 of them.
    for (const auto& [name, text] : texts)
        if (text->size() > settingsTextLimit)
            return Error{std::string(name) + " ist zu lang: höchstens " + std::to_string(settingsTextLimit) +
                         " Bytes"};
    return {};
}

}  // namespace

Result<SettingsBody> readSettingsBody(std::string_view text) {
    auto body = JsonBody::parse(text);
    if (!body.ok()) return Error{body.message()};
    SettingsBody out;
    Config& next = out.values;
    // Blank values rather than the current settings, since this function knows no current record;
    // LocalDiscovery is not listed and keeps the default of Config.
    next = Config{"", "", 0, ""};
    Status read = body->readString("PeerName", next.PeerName);
    // The first failure stops the chain, so a body with a bad GroupID and a bad Port is answered
    // with the GroupID message alone.
    if (read.ok()) read = body->readString("GroupID", next.GroupID);
    if (read.ok()) read = body->readInt("Port", next.Port);
    if (read.ok()) read = body->readString("DiscoveryURL", next.DiscoveryURL);
    if (!read.ok()) return Error{read.message()};
    // A member of null counts as left out, like the other members.
    if (!body->readOptionalBool("LocalDiscovery", next.LocalDiscovery, out.localDiscoveryGiven).ok())
        return Error{"LocalDiscovery muss true oder false sein"};
    if (Status checked = checkValues(next); !checked.ok()) return Error{checked.message()};
    return out;
}

Result<Config> parseSettings(std::string_view text) {
    auto body = readSettingsBody(text);
    if (!body.ok()) return Error{body.message()};
    return body->values;
}

void applySettingsBody(const SettingsBody& body, Config& current) {
    // Saved first because the next line overwrites the whole record, including a LocalDiscovery
    // the body never mentioned.
    const bool kept = current.LocalDiscovery;
    current = body.values;
    if (!body.localDiscoveryGiven) current.LocalDiscovery = kept;
}

std::string offeredPeerName(std::string_view hostName) {
    // Cleaned before measuring, so removed characters do not count towards the limit.
    std::string name = replaceControlCharacters(hostName, "");
    if (name.size() <= offeredNameLimit) return name;
    // name[end] is the first byte to be cut off, and it exists because the name is longer than the
    // limit. With 62 ASCII letters followed by "ü", byte 63 is a continuation byte, so end steps
    // back to 62 and the whole "ü" goes; with 64 ASCII letters, end stays at 63.
    std::size_t end = offeredNameLimit;
    // No character is split: step back over UTF-8 continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

HttpAnswer handleSettings(Engine& engine, std::string_view body) {
    auto parsed = readSettingsBody(body);
    if (!parsed.ok()) return textAnswer(400, parsed.message());
    const Config& next = parsed->values;

    // Runs for the live and the saved record in turn, so a body without LocalDiscovery keeps each
    // record's own value. The calls below are passed no settings, so the new values must be in
    // place before them.
    engine.savedSettings().change([&](Config& c) { applySettingsBody(parsed.value(), c); });
    engine.discovery().clearRegisterWithLocalIP();
    engine.log().writeLog("Einstellungen aktualisiert: Name=" + next.PeerName + ", GroupID=" + next.GroupID +
                              ", Port=" + std::to_string(next.Port), LogCategory::system);
    engine.peerListener().startTCPListener();
    engine.discovery().startPollTask();
    engine.lanDiscovery().settingsChanged();
    return successAnswer();
}

// Other methods get a 405 before anything is marked, so merely fetching the address does not
// dismiss the report.
HttpAnswer handleDamagedRead(Engine& engine, const std::string& method) {
    if (method != "POST") return textAnswer(405, "Method not allowed");
    engine.damagedFiles().markRead();
    return successAnswer();
}

HttpAnswer handleStatus(Engine& engine) {
    const std::string hostName = offeredPeerName(platform::hostName());
    // Each subsystem answers for its own part under its own lock.
    const Config c = engine.settings().read();
    JsonWriter w;
    w.beginObject()
        .member("DiscoveryRegistered", engine.discovery().discoveryRegistered())
        .member("DiscoveryURL", c.DiscoveryURL)
        .member("Fingerprint", engine.deviceTrust().ownFingerprint())
        .member("GroupID", c.GroupID)
        .member("HostName", hostName);
    // Present only when there is a problem, so a reader must treat a missing KeyProblem as none.
    if (!engine.deviceTrust().identityProblem().empty())
        w.member("KeyProblem", engine.deviceTrust().identityProblem());
    w.member("LocalDiscovery", c.LocalDiscovery)
        .member("LocalDiscoveryActive", engine.lanDiscovery().active())
        .member("LocalIP", engine.addresses().localIP())
        .member("PeerName", c.PeerName)
        .member("Port", c.Port)
        .member("PublicIP", engine.addresses().publicIP())
        .member("TCPListenerActive", engine.peerListener().active());
    // Files kept aside as damaged, until the user has read of them.
    if (auto damaged = engine.damagedFiles().unread(); !damaged.empty()) {
        w.key("DamagedFiles").beginArray();
        // Each entry is already JSON text and goes in raw; adding it as a string would quote it a
        // second time.
        for (const auto& d : damaged) w.raw(damagedFileJson(d));
        w.endArray();
    }
    w.endObject();
    return jsonAnswer(200, w.take() + "\n");
}

// The handlers capture the engine by reference, so it must live as long as the routes are in use.
std::vector<Route> settingsRoutes(Engine& engine) {
    return {
        {.path = "/api/settings", .answer = [&engine](const HttpRequest& req) { return handleSettings(engine, req.body); }},
        {.path = "/api/status", .answer = [&engine](const HttpRequest&) { return handleStatus(engine); }},
        {.path = "/api/damaged-files/read", .answer = [&engine](const HttpRequest& req) { return handleDamagedRead(engine, req.method); }},
    };
}

}  // namespace quorva
