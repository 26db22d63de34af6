#include "peer/device_trust.h"

#include <simdjson.h>

#include <ctime>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/file_replace.h"
#include "core/json_recovery.h"
#include "core/json_names.h"
#include "core/json_writer.h"
#include "core/per_address.h"
#include "core/text.h"
#include "platform/hash.h"
#include "platform/durable_file.h"
#include "platform/platform.h"

namespace quorva {
namespace {

constexpr const char* stateNew = "neu";
constexpr const char* stateVerified = "verifiziert";
constexpr const char* stateKeyChanged = "Schlüssel geändert";
// A list the user reads; a host that invents names cannot grow it for ever.
constexpr std::size_t maxPlainSenders = 256;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string toHex(const std::string& bytes) {
    return platform::hexDigits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string fromHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    if (hex.size() % 2) return {};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

const char* stateOf(const KnownDevice& d) {
    if (!d.offeredKey.empty()) return stateKeyChanged;
    return d.verified ? stateVerified : stateNew;
}

KnownDevice readDevice(simdjson::dom::object obj) {
    static constexpr std::string_view names[] = {"uuid",     "name",       "publicKey", "endpoint",
                                                 "verified", "autoAccept", "lastSeen"};
    KnownDevice d;
    for (auto member : obj) {
        auto index = memberIndex(member.key, names);
        if (!index) continue;
        std::string_view s;
        bool b = false;
        std::int64_t n = 0;
        std::string* texts[] = {&d.uuid, &d.name, nullptr, &d.endpoint};
        if (*index < 4 && member.value.get_string().get(s) == simdjson::SUCCESS) {
            if (*index == 2) d.publicKey = fromHex(s);
            else *texts[*index] = std::string(s);
        }
        if (*index == 4 && member.value.get_bool().get(b) == simdjson::SUCCESS) d.verified = b;
        if (*index == 5 && member.value.get_bool().get(b) == simdjson::SUCCESS) d.autoAccept = b;
        if (*index == 6 && member.value.get_int64().get(n) == simdjson::SUCCESS) d.lastSeen = n;
    }
    d.autoAccept = d.autoAccept && d.verified;
    return d;
}

}  // namespace

std::string spacedCode(const std::string& code) {
    return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

DeviceTrust::DeviceTrust(std::filesystem::path folder, ActivityLog& log, Broker& broker)
    : folder_(std::move(folder)), log_(log), broker_(broker) {
    load();
}

void DeviceTrust::loadIdentity(const std::string& deviceUUID) {
    auto loaded = platform::TlsIdentity::loadOrCreate(folder_, deviceUUID);
    if (!loaded.ok()) {
        identityProblem_ = "Geräteschlüssel nicht lesbar (" + loaded.message() +
                           "); Verbindungen bleiben unverschlüsselt, bis die Datei repariert oder entfernt ist.";
        return;
    }
    identity_ = loaded.value();
}

void DeviceTrust::logIdentity() const {
    if (identity_) log_.writeLog("Geräteschlüssel geladen. Fingerprint: " + ownFingerprint(), "System");
    else log_.writeLog(identityProblem_, "Error");
}

std::string DeviceTrust::ownFingerprint() const {
    return identity_ ? platform::keyFingerprint(identity_->publicKey()) : std::string();
}

namespace {

// Far above any real list of devices.
constexpr std::size_t pinsFileLimit = 16 << 20;

bool parsedDevice(simdjson::dom::element element, KnownDevice& device) {
    simdjson::dom::object obj;
    if (element.get_object().get(obj) != simdjson::SUCCESS) return false;
    device = readDevice(obj);
    return !device.uuid.empty() && device.publicKey.size() == 32;
}

}  // namespace

void DeviceTrust::load() {
    auto text = platform::readWholeFile(file(), pinsFileLimit);
    if (!text.ok() && text.error().kind == platform::ReadError::Kind::missing) return;
    simdjson::dom::parser parser;
    std::vector<KnownDevice> found;
    KnownDevice device;
    simdjson::dom::array array;
    simdjson::padded_string padded(text.ok() ? std::string_view(text.value()) : std::string_view());
    bool whole = text.ok() && !parser.parse(padded).get_array().get(array);
    if (whole) {
        for (auto element : array)
            if (parsedDevice(element, device)) found.push_back(device);
    } else if (text.ok()) {
        // A damaged list keeps every device that can still be read: a pin
        // lost here would open trust on first use again for that device.
        for (auto object : wholeObjects(text.value())) {
            simdjson::padded_string one(object);
            simdjson::dom::element element;
            if (!parser.parse(one).get(element) && parsedDevice(element, device))
                found.push_back(device);
        }
    }
    for (auto& d : found) {
        if (!d.endpoint.empty()) encryptedEndpoints_.insert(d.endpoint);
        devices_.push_back(std::move(d));
    }
    if (whole) return;
    std::string reason = !text.ok() ? "nicht lesbar" : text->empty() ? "leer" : "kein gültiges JSON";
    damaged_ = moveAside(file(), "Liste der bekannten Geräte .trusted_devices.json ist beschädigt (" + reason + ")",
                         "; " + std::to_string(devices_.size()) + " Geräte wurden übernommen.");
    // The kept copy holds the original; the file holds what was read of it.
    if (!damaged_->keptAs.empty()) saveAndReport();
}

Status DeviceTrust::save() const {
    JsonWriter w;
    w.beginArray();
    for (const auto& d : devices_)
        w.beginObject()
            .member("uuid", d.uuid)
            .member("name", d.name)
            .member("publicKey", toHex(d.publicKey))
            .member("endpoint", d.endpoint)
            .member("verified", d.verified)
            .member("autoAccept", d.autoAccept)
            .member("lastSeen", d.lastSeen)
            .endObject();
    w.endArray();
    // Flushed before it replaces the old list: a pin must survive a power cut.
    return replaceFile(file(), w.text(), 0600);
}

void DeviceTrust::saveAndReport() const {
    if (Status saved = save(); !saved.ok())
        log_.writeLog("Fehler beim Speichern der bekannten Geräte: " + saved.message(), "Error");
}

KnownDevice* DeviceTrust::find(const std::string& uuid) {
    for (auto& d : devices_)
        if (d.uuid == uuid) return &d;
    return nullptr;
}

const KnownDevice* DeviceTrust::find(const std::string& uuid) const {
    return const_cast<DeviceTrust*>(this)->find(uuid);
}

bool DeviceTrust::admit(const platform::TcpConnection& conn, const std::string& endpoint) {
    const auto* peer = conn.tlsPeer();
    if (!peer) return true;
    const std::string host = hostOfEndpoint(conn.remoteAddress());
    if (peer->deviceUUID.empty() || peer->publicKey.size() != 32) {
        log_.writeLog("TLS-Verbindung mit " + host + " abgelehnt: Zertifikat nennt kein Gerät", "Warning");
        return false;
    }
    std::string uuid = clipText(peer->deviceUUID);
    std::unique_lock lock(mutex_);
    KnownDevice* known = find(uuid);
    if (known && known->publicKey != peer->publicKey) {
        // Nothing is stored: the pinned key stays until the user forgets the device.
        bool first = known->offeredKey != peer->publicKey;
        known->offeredKey = peer->publicKey;
        std::string name = known->name;
        lock.unlock();
        if (first) {
            log_.writeLog("WARNUNG: Gerät '" + name + "' (" + uuid + ") meldet sich von " + host +
                              " mit einem anderen Schlüssel (" + platform::keyFingerprint(peer->publicKey) +
                              "). Verbindung abgelehnt. Falls das Gerät neu eingerichtet wurde: \"Gerät vergessen\".",
                          "Warning");
            JsonWriter w;
            w.beginObject()
                .member("uuid", uuid)
                .member("name", name)
                .member("fingerprint", platform::keyFingerprint(peer->publicKey))
                .member("message", "Schlüssel von '" + name + "' hat sich geändert – Verbindung abgelehnt")
                .endObject();
            broker_.Broadcast("device_key_changed", w.text());
        } else {
            log_.writeLog("Verbindung von " + host + " abgelehnt: Schlüssel von " + uuid + " passt nicht", "Warning");
        }
        return false;
    }
    if (!known) {
        devices_.push_back(KnownDevice{uuid, "", peer->publicKey, endpoint, false, false, now(), "", ""});
        known = &devices_.back();
        known->comparisonCode = conn.comparisonCode().value_or("");
        log_.writeLog("Neues Gerät " + uuid + " über TLS verbunden. Fingerprint: " +
                          platform::keyFingerprint(peer->publicKey) + ", Vergleichscode: " +
                          spacedCode(known->comparisonCode), "System");
    }
    known->lastSeen = now();
    if (!endpoint.empty()) known->endpoint = endpoint;
    if (!endpoint.empty()) encryptedEndpoints_.insert(endpoint);
    // While the device is new, the code of this session is the one to compare.
    if (!known->verified) known->comparisonCode = conn.comparisonCode().value_or(known->comparisonCode);
    saveAndReport();
    return true;
}

bool DeviceTrust::senderMatches(const platform::TcpConnection& conn, const std::optional<std::string>& senderUUID) {
    const auto* peer = conn.tlsPeer();
    return !peer || !senderUUID || senderUUID->empty() || clipText(*senderUUID) == clipText(peer->deviceUUID);
}

void DeviceTrust::noteSender(const platform::TcpConnection& conn, const std::string& name,
                             const std::optional<std::string>& senderUUID) {
    std::lock_guard lock(mutex_);
    if (const auto* peer = conn.tlsPeer()) {
        KnownDevice* d = find(clipText(peer->deviceUUID));
        if (d && d->name != name) {
            d->name = name;
            saveAndReport();
        }
        return;
    }
    std::string key = senderUUID && !senderUUID->empty() ? clipText(*senderUUID) : "";
    if (plainSenders_.size() >= maxPlainSenders && !plainSenders_.count(key + "|" + name)) return;
    plainSenders_[key + "|" + name] = {hostOfEndpoint(conn.remoteAddress()), now()};
}

SenderStanding DeviceTrust::standingOf(const platform::TcpConnection& conn) const {
    const auto* peer = conn.tlsPeer();
    if (!peer) return {};
    std::lock_guard lock(mutex_);
    const KnownDevice* d = find(clipText(peer->deviceUUID));
    if (!d) return {true, stateNew, false};
    return {true, stateOf(*d), d->autoAccept && d->offeredKey.empty()};
}

bool DeviceTrust::knownEncrypted(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    return encryptedEndpoints_.count(endpoint) > 0;
}

bool DeviceTrust::knownPlain(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    return plainEndpoints_.count(endpoint) > 0;
}

void DeviceTrust::notePlain(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    if (plainEndpoints_.size() < maxPlainSenders) plainEndpoints_.insert(endpoint);
}

std::string DeviceTrust::listJson() const {
    std::lock_guard lock(mutex_);
    JsonWriter w;
    w.beginArray();
    for (const auto& d : devices_) {
        w.beginObject()
            .member("uuid", d.uuid)
            .member("name", d.name)
            .member("fingerprint", platform::keyFingerprint(d.publicKey))
            .member("state", stateOf(d))
            .member("lastSeen", d.lastSeen)
            .member("endpoint", d.endpoint)
            .member("auto_accept", d.autoAccept)
            .member("encrypted", true)
            .member("comparisonCode", d.verified ? std::string() : spacedCode(d.comparisonCode));
        if (!d.offeredKey.empty()) w.member("offeredFingerprint", platform::keyFingerprint(d.offeredKey));
        w.endObject();
    }
    for (const auto& [key, seen] : plainSenders_) {
        auto bar = key.find('|');
        w.beginObject()
            .member("uuid", key.substr(0, bar))
            .member("name", key.substr(bar + 1))
            .member("fingerprint", "")
            .member("state", "unverschlüsselt")
            .member("lastSeen", seen.second)
            .member("endpoint", seen.first)
            .member("auto_accept", false)
            .member("encrypted", false)
            .endObject();
    }
    for (const auto& endpoint : plainEndpoints_)
        w.beginObject()
            .member("uuid", "")
            .member("name", "")
            .member("fingerprint", "")
            .member("state", "unverschlüsselt")
            .member("lastSeen", std::int64_t{0})
            .member("endpoint", endpoint)
            .member("auto_accept", false)
            .member("encrypted", false)
            .endObject();
    w.endArray();
    return w.text();
}

DeviceTrust::Change DeviceTrust::verify(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    KnownDevice* d = find(uuid);
    if (!d) return Change::unknown;
    if (!d->offeredKey.empty()) return Change::notVerified;
    d->verified = true;
    saveAndReport();
    log_.writeLog("Gerät '" + d->name + "' (" + uuid + ") als verifiziert markiert", "System");
    return Change::done;
}

DeviceTrust::Change DeviceTrust::forget(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->uuid != uuid) continue;
        log_.writeLog("Gerät '" + it->name + "' (" + uuid + ") vergessen; der nächste Kontakt gilt als neu", "System");
        devices_.erase(it);
        saveAndReport();
        return Change::done;
    }
    return Change::unknown;
}

DeviceTrust::Change DeviceTrust::setAutoAccept(const std::string& uuid, bool on) {
    std::lock_guard lock(mutex_);
    KnownDevice* d = find(uuid);
    if (!d) return Change::unknown;
    if (on && (!d->verified || !d->offeredKey.empty())) return Change::notVerified;
    d->autoAccept = on;
    saveAndReport();
    log_.writeLog(std::string("Automatisch annehmen für '") + d->name + "' " + (on ? "eingeschaltet" : "ausgeschaltet"),
                  "System");
    return Change::done;
}

}  // namespace quorva
