/*
 * Keeps a list of devices with their public keys, pinning a key on first contact and comparing it
 * on later ones. admit checks an incoming TLS connection and admitDialled one that this side
 * opened; neither adds a device. noteSender and noteReply do that through pin, and standingOf then
 * tells how a sender stands. The list is loaded in the constructor and rewritten whole on saving,
 * while offered keys, comparison codes and plain senders live in memory only. mutex_ guards the
 * lists; find and pin expect the caller to hold it.
 */
#include "peer/device_trust.h"

#include <simdjson.h>

#include <algorithm>
#include <ctime>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/json_recovery.h"
#include "core/json_names.h"
#include "core/json_writer.h"
#include "core/per_address.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/hash.h"
#include "platform/platform.h"

namespace quorva {
namespace {

// A list the user reads; a host that invents names cannot grow it for ever.
constexpr std::size_t maxPlainSenders = 256;
// Devices met but not verified: a host that makes a fresh key per
// connection pins at most this many, the longest unseen giving way.
constexpr std::size_t maxUnverified = 256;
// The time a device was last seen is written at most this often.
constexpr std::int64_t lastSeenSaveInterval = 3600;

struct StateRow {
    DeviceState state;
    std::string_view code;
    std::string_view word;
};
constexpr StateRow stateRows[] = {
    {DeviceState::fresh, "new", "neu"},
    {DeviceState::verified, "verified", "verifiziert"},
    {DeviceState::keyChanged, "key_changed", "Schlüssel geändert"},
    {DeviceState::disputed, "disputed", "umstritten"},
};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string toHex(const std::string& bytes) {
    return platform::hexDigits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Gives an empty string for an odd length or a digit that is not hex; parsedDevice then rejects
// the entry for its key size. "4a" gives one byte, 4 * 16 + 10 = 74.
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

// An offered key outranks the verified mark: with one waiting, a verified device is keyChanged and
// an unverified one disputed.
DeviceState stateOf(const KnownDevice& d) {
    if (!d.offeredKey.empty()) return d.verified ? DeviceState::keyChanged : DeviceState::disputed;
    return d.verified ? DeviceState::verified : DeviceState::fresh;
}

// An unknown member or one of the wrong type is skipped and leaves its field as it was. The
// position in names picks the field, so names, texts and the index checks must change together.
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
    // Automatic acceptance needs a verified device, so a file that sets it without the verified
    // mark loads with it off.
    d.autoAccept = d.autoAccept && d.verified;
    return d;
}

}  // namespace

std::string_view stableCode(DeviceState state) {
    for (const auto& row : stateRows)
        if (row.state == state) return row.code;
    return "new";
}

std::string_view germanWord(DeviceState state) {
    for (const auto& row : stateRows)
        if (row.state == state) return row.word;
    return "neu";
}

std::string spacedCode(const std::string& code) {
    return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

DeviceTrust::DeviceTrust(std::filesystem::path folder, ActivityLog& log, Broker& broker)
    : folder_(std::move(folder)), log_(log), broker_(broker) {
    load();
}

// A failure is kept as text instead of being logged here; logIdentity writes it out. Without an
// identity, ownFingerprint gives an empty string.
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
    if (identity_) log_.writeLog("Geräteschlüssel geladen. Fingerprint: " + ownFingerprint(), LogCategory::system);
    else log_.writeLog(identityProblem_, LogCategory::error);
}

std::string DeviceTrust::ownFingerprint() const {
    return identity_ ? platform::keyFingerprint(identity_->publicKey()) : std::string();
}

namespace {

// Far above any real list of devices.
constexpr std::size_t pinsFileLimit = 16 << 20;

// Accepts an entry only with a valid device UUID and a 32-byte key. device may be overwritten even
// when the result is false, so use it only on true.
bool parsedDevice(simdjson::dom::element element, KnownDevice& device) {
    simdjson::dom::object obj;
    if (element.get_object().get(obj) != simdjson::SUCCESS) return false;
    device = readDevice(obj);
    device.name = cleanPeerName(device.name);
    return isDeviceUUID(device.uuid) && device.publicKey.size() == 32;
}

}  // namespace

// A missing file is a normal first start and leaves the list empty. If the file parses as an
// array, bad entries are dropped one by one and the file stays as it is. Otherwise it goes through
// moveAside, and the devices that could be read from it are taken over.
void DeviceTrust::load() {
    auto text = platform::readWholeFile(file(), pinsFileLimit);
    if (!text.ok() && text.error().kind == platform::ReadError::Kind::missing) return;
    simdjson::dom::parser parser;
    std::vector<KnownDevice> found;
    KnownDevice device;
    simdjson::dom::array array;
    simdjson::padded_string padded(text.ok() ? std::string_view(text.value()) : std::string_view());
    // get gives an error code that is zero on success, so the negation means an array was found.
    // An empty file counts as damaged.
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
    for (auto& d : found) devices_.push_back(std::move(d));
    if (whole) return;
    std::string reason = !text.ok() ? "nicht lesbar" : text->empty() ? "leer" : "kein gültiges JSON";
    // Must run before the save below, which depends on keptAs: without a kept copy, writing the
    // list here would overwrite the only original.
    damaged_ = moveAside(file(), "Liste der bekannten Geräte .trusted_devices.json ist beschädigt (" + reason + ")",
                         "; " + std::to_string(devices_.size()) + " Geräte wurden übernommen.");
    // The kept copy holds the original; the file holds what was read of it.
    if (!damaged_->keptAs.empty()) saveAndReport();
}

// offeredKey and comparisonCode are left out. After a restart a key conflict is therefore gone
// until the other key is shown again, and an unverified device gets its code back from its next
// connection with the pinned key.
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
    return platform::replaceFileDurably(file(), w.text(), 0600);
}

// A failed save is only logged. The change stays in memory and goes out with the next save that
// succeeds, as the whole list is written.
void DeviceTrust::saveAndReport() const {
    if (Status saved = save(); !saved.ok())
        log_.writeLog("Fehler beim Speichern der bekannten Geräte: " + saved.message(), LogCategory::error);
}

// Returns the first match. The pointer leads into devices_, so use it only while mutex_ is held
// and before pin changes the list.
KnownDevice* DeviceTrust::find(const std::string& uuid) {
    for (auto& d : devices_)
        if (equalFold(d.uuid, uuid)) return &d;
    return nullptr;
}

const KnownDevice* DeviceTrust::find(const std::string& uuid) const {
    return const_cast<DeviceTrust*>(this)->find(uuid);
}

// Adds the device unverified, with the key it just showed and no name or endpoint; the callers
// fill in what they know and save. Needs mutex_ held, a TLS peer on conn and a UUID not yet
// listed.
KnownDevice& DeviceTrust::pin(const platform::TcpConnection& conn, const std::string& uuid) {
    std::size_t unverified = 0;
    auto oldest = devices_.end();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->verified) continue;
        ++unverified;
        if (oldest == devices_.end() || it->lastSeen < oldest->lastSeen) oldest = it;
    }
    // oldest points to an entry here, since unverified ones were counted. With 256 of them one
    // goes and the new one makes 256 again; verified devices are not evicted.
    if (unverified >= maxUnverified) devices_.erase(oldest);
    const auto* peer = conn.tlsPeer();
    devices_.push_back(KnownDevice{uuid, "", peer->publicKey, "", false, false, now(),
                                   conn.comparisonCode().value_or(""), ""});
    log_.writeLog("Neues Gerät " + uuid + " über TLS verbunden. Fingerprint: " +
                      platform::keyFingerprint(peer->publicKey) + ", Vergleichscode: " +
                      spacedCode(devices_.back().comparisonCode), LogCategory::system);
    return devices_.back();
}

// Records the differing key and warns the user. lock must be held on entry and is released inside,
// so known may be changed or gone afterwards and callers must not touch it again. That is also why
// its fields are copied before the unlock.
void DeviceTrust::otherKeyShown(std::unique_lock<std::mutex>& lock, KnownDevice& known, const std::string& key,
                                const std::string& host) {
    // Nothing is stored: the pinned key stays until the user decides.
    bool first = known.offeredKey != key;
    // Only the latest offered key is kept. A repeat of it stays silent, but keys A, B, A shown in
    // turn warn three times.
    known.offeredKey = key;
    const bool verified = known.verified;
    const std::string uuid = known.uuid, name = known.name.empty() ? known.uuid : known.name;
    const std::string pinnedPrint = platform::keyFingerprint(known.publicKey);
    lock.unlock();
    if (!first) return;
    const std::string print = platform::keyFingerprint(key);
    JsonWriter w;
    w.beginObject().member("uuid", uuid).member("name", name).member("fingerprint", print);
    if (verified) {
        log_.writeLog("WARNUNG: Gerät '" + name + "' (" + uuid + ") meldet sich von " + host +
                          " mit einem anderen Schlüssel (" + print +
                          "). Verbindung abgelehnt. Falls das Gerät neu eingerichtet wurde: \"Gerät vergessen\".",
                      LogCategory::warning);
        w.member("message", "Schlüssel von '" + name + "' hat sich geändert – Verbindung abgelehnt").endObject();
        broker_.Broadcast("device_key_changed", w.text());
        return;
    }
    log_.writeLog("WARNUNG: Für Gerät '" + name + "' (" + uuid + ") sind zwei Schlüssel bekannt: der erste, " +
                      "unbestätigte (" + pinnedPrint + ") und nun von " + host + " ein anderer (" + print +
                      "). Unter \"Geräte\" wählen, welcher Schlüssel gilt.", LogCategory::warning);
    w.member("message", "Für '" + name + "' sind zwei Schlüssel bekannt – welchen Schlüssel behalten?").endObject();
    broker_.Broadcast("device_warning", w.text());
}

// Plain connections and unknown devices pass, the latter without being pinned yet. A known device
// that shows another key is refused if verified but let through if unverified; noteSender then
// leaves its entry alone, and the choice of key stays with the user.
bool DeviceTrust::admit(const platform::TcpConnection& conn) {
    const auto* peer = conn.tlsPeer();
    if (!peer) return true;
    const std::string host = hostOfEndpoint(conn.remoteAddress());
    if (!isDeviceUUID(peer->deviceUUID) || peer->publicKey.size() != 32) {
        log_.writeLog("TLS-Verbindung mit " + host + " abgelehnt: Zertifikat nennt kein Gerät", LogCategory::warning);
        return false;
    }
    std::unique_lock lock(mutex_);
    KnownDevice* known = find(peer->deviceUUID);
    if (!known) return true;
    if (known->publicKey == peer->publicKey) {
        known->lastSeen = now();
        // The code matters until the device is verified, as listJson leaves it empty afterwards.
        // It is not in the file, so after a restart it is fetched here.
        if (!known->verified && known->comparisonCode.empty())
            known->comparisonCode = conn.comparisonCode().value_or("");
        return true;
    }
    // Read before the call, because otherKeyShown gives up the lock and known may not be used
    // after it.
    bool verified = known->verified;
    otherKeyShown(lock, *known, peer->publicKey, host);
    return !verified;
}

// Checks the certificate, then the expected UUID (an empty deviceUUID accepts whichever device
// answers), then the pinned key. It is stricter than admit: an unverified device with another key
// is refused too, as keyConflict. While an offered key waits, an unverified device is refused even
// with its pinned key, but a verified one still goes through.
DialRefusal DeviceTrust::admitDialled(const platform::TcpConnection& conn, const std::string& deviceUUID,
                                      const std::string& endpoint) {
    const auto* peer = conn.tlsPeer();
    if (!peer) return DialRefusal::none;
    if (!isDeviceUUID(peer->deviceUUID) || peer->publicKey.size() != 32) {
        log_.writeLog("TLS-Verbindung mit " + endpoint + " abgelehnt: Zertifikat nennt kein Gerät", LogCategory::warning);
        return DialRefusal::noDevice;
    }
    if (!deviceUUID.empty() && !equalFold(deviceUUID, peer->deviceUUID)) {
        log_.writeLog("Auf " + endpoint + " meldet sich ein anderes Gerät (" + peer->deviceUUID + ") als " +
                          clipText(deviceUUID) + "; nichts gesendet", LogCategory::warning);
        return DialRefusal::otherDevice;
    }
    std::unique_lock lock(mutex_);
    KnownDevice* known = find(peer->deviceUUID);
    if (!known) return DialRefusal::none;
    if (known->publicKey != peer->publicKey) {
        bool verified = known->verified;
        otherKeyShown(lock, *known, peer->publicKey, hostOfEndpoint(endpoint));
        return verified ? DialRefusal::keyMismatch : DialRefusal::keyConflict;
    }
    // Its own key, but another one is waiting for the user's choice.
    if (!known->offeredKey.empty()) return known->verified ? DialRefusal::none : DialRefusal::keyConflict;
    known->lastSeen = now();
    if (!known->verified && known->comparisonCode.empty()) known->comparisonCode = conn.comparisonCode().value_or("");
    return DialRefusal::none;
}

// True also when there is nothing to compare, as on a plain connection or without a sender UUID.
// Both sides go through clipText so that they are cut alike.
bool DeviceTrust::senderMatches(const platform::TcpConnection& conn, const std::optional<std::string>& senderUUID) {
    const auto* peer = conn.tlsPeer();
    return !peer || !senderUUID || senderUUID->empty() || clipText(*senderUUID) == clipText(peer->deviceUUID);
}

// A TLS sender is pinned on first contact and later refreshed only if its key matches; a new pin
// or a changed name is saved at once. A plain sender proves nothing, so it goes into
// plainSenders_, and claiming the UUID of a listed device marks it as an impersonator.
void DeviceTrust::noteSender(const platform::TcpConnection& conn, const std::string& name,
                             const std::optional<std::string>& senderUUID) {
    const std::string shown = cleanPeerName(name);
    std::lock_guard lock(mutex_);
    if (const auto* peer = conn.tlsPeer()) {
        KnownDevice* d = find(peer->deviceUUID);
        const bool fresh = !d;
        if (fresh) d = &pin(conn, peer->deviceUUID);
        else if (d->publicKey != peer->publicKey) return;  // a disputed key names nothing
        bool changed = fresh || d->name != shown || d->lastSeen + lastSeenSaveInterval < now();
        d->name = shown;
        d->lastSeen = now();
        if (changed) saveAndReport();
        return;
    }
    std::string uuid = senderUUID ? clipText(*senderUUID) : "";
    const KnownDevice* claimed = uuid.empty() ? nullptr : find(uuid);
    std::string key = uuid + "|" + shown;
    if (plainSenders_.size() >= maxPlainSenders && !plainSenders_.count(key)) return;
    // A new key gets an empty entry here, so impersonates is empty at first and the warning is
    // logged. Later messages under the same key find it set and stay silent.
    auto& sender = plainSenders_[key];
    if (claimed && sender.impersonates.empty())
        log_.writeLog("WARNUNG: " + hostOfEndpoint(conn.remoteAddress()) + " sendet unverschlüsselt und gibt sich als '" +
                          claimed->name + "' (" + uuid + ") aus", LogCategory::warning);
    // Falls back to the UUID for a device without a name, because an empty impersonates means an
    // ordinary plain sender.
    sender = {hostOfEndpoint(conn.remoteAddress()), now(), claimed ? claimed->name.empty() ? uuid : claimed->name : ""};
}

// Works like noteSender for a TLS peer but records the endpoint as well. That happens only after
// the key matched or was just pinned, which provenEndpoint and knownEncryptedAt rely on.
void DeviceTrust::noteReply(const platform::TcpConnection& conn, const std::string& name,
                            const std::string& endpoint) {
    const auto* peer = conn.tlsPeer();
    if (!peer) return;
    std::lock_guard lock(mutex_);
    KnownDevice* d = find(peer->deviceUUID);
    bool fresh = !d;
    if (fresh) d = &pin(conn, peer->deviceUUID);
    else if (d->publicKey != peer->publicKey) return;
    const std::string shown = cleanPeerName(name);
    bool changed = fresh || d->endpoint != endpoint || d->name != shown || d->lastSeen + lastSeenSaveInterval < now();
    d->endpoint = endpoint;
    d->name = shown;
    d->lastSeen = now();
    if (changed) saveAndReport();
}

// Over TLS the device is looked up by UUID and its key is not compared here, so admit has to run
// first: it records a different key as offeredKey, which changes the state. On a plain connection
// the UUID is only a claim, and a listed one fills impersonates.
SenderStanding DeviceTrust::standingOf(const platform::TcpConnection& conn,
                                       const std::optional<std::string>& senderUUID) const {
    const auto* peer = conn.tlsPeer();
    std::lock_guard lock(mutex_);
    if (!peer) {
        const KnownDevice* claimed = senderUUID && !senderUUID->empty() ? find(clipText(*senderUUID)) : nullptr;
        SenderStanding plain;
        if (claimed) plain.impersonates = claimed->name.empty() ? claimed->uuid : claimed->name;
        return plain;
    }
    const KnownDevice* d = find(peer->deviceUUID);
    if (!d) return {true, DeviceState::fresh, false, ""};
    DeviceState state = stateOf(*d);
    // The stored autoAccept stays set when a verified device shows another key; it has no effect
    // while the state is keyChanged.
    return {true, state, d->autoAccept && state == DeviceState::verified, ""};
}

bool DeviceTrust::isPinned(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    return find(uuid) != nullptr;
}

// Empty when the device is unknown, when no reply from it has been noted, or when keepKey has
// replaced its key.
std::string DeviceTrust::provenEndpoint(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    const KnownDevice* d = find(uuid);
    return d ? d->endpoint : std::string();
}

bool DeviceTrust::knownEncryptedAt(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(), [&](const KnownDevice& d) { return d.endpoint == endpoint; });
}

bool DeviceTrust::knownPlain(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return plainPeers_.count(key) > 0;
}

void DeviceTrust::notePlain(const std::string& key, const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    if (plainPeers_.size() >= maxPlainSenders) return;
    plainPeers_.insert(key);
    plainEndpoints_[key] = endpoint;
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
            .member("state", stableCode(stateOf(d)))
            .member("lastSeen", d.lastSeen)
            .member("endpoint", d.endpoint)
            .member("auto_accept", d.autoAccept)
            .member("encrypted", true)
            .member("comparisonCode", d.verified ? std::string() : spacedCode(d.comparisonCode));
        if (!d.offeredKey.empty()) w.member("offeredFingerprint", platform::keyFingerprint(d.offeredKey));
        w.endObject();
    }
    auto plainRow = [&](const std::string& uuid, const std::string& name, std::int64_t lastSeen,
                        const std::string& endpoint, const std::string& impersonates) {
        // An impostor is listed under the name it claims, never as the device.
        w.beginObject()
            .member("uuid", impersonates.empty() ? uuid : std::string())
            .member("name", name)
            .member("fingerprint", "")
            .member("state", impersonates.empty() ? "plain" : "impersonation")
            .member("lastSeen", lastSeen)
            .member("endpoint", endpoint)
            .member("auto_accept", false)
            .member("encrypted", false);
        if (!impersonates.empty()) w.member("claimedUuid", uuid).member("claimedName", impersonates);
        w.endObject();
    };
    for (const auto& [key, sender] : plainSenders_) {
        // The key is "uuid|name" as built in noteSender. Splitting at the first bar keeps bars in
        // the name: "u1|a|b" gives "u1" and "a|b".
        auto bar = key.find('|');
        plainRow(key.substr(0, bar), key.substr(bar + 1), sender.lastSeen, sender.address, sender.impersonates);
    }
    for (const auto& [key, endpoint] : plainEndpoints_) plainRow("", "", 0, endpoint, "");
    w.endArray();
    return w.text();
}

// Refused while another key is offered, because it would be unclear which one the user confirmed.
// For an unverified device keepKey settles that first.
DeviceTrust::Change DeviceTrust::verify(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    KnownDevice* d = find(uuid);
    if (!d) return Change::unknown;
    if (!d->offeredKey.empty()) return Change::notVerified;
    d->verified = true;
    saveAndReport();
    log_.writeLog("Gerät '" + d->name + "' (" + uuid + ") als verifiziert markiert", LogCategory::system);
    return Change::done;
}

// Drops the pin with its verified and autoAccept marks, so the key shown at the next contact can
// be pinned. A keyChanged device needs this, as both verify and keepKey refuse it.
DeviceTrust::Change DeviceTrust::forget(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->uuid != uuid) continue;
        log_.writeLog("Gerät '" + it->name + "' (" + uuid + ") vergessen; der nächste Kontakt gilt als neu", LogCategory::system);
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
                  LogCategory::system);
    return Change::done;
}

// Settles a conflict on an unverified device by the chosen fingerprint. The offered one replaces
// the pinned key, and the pinned one just drops the offer. One that fits neither, such as an offer
// since replaced by a later one, changes nothing and gives unknown. The device stays unverified.
DeviceTrust::Change DeviceTrust::keepKey(const std::string& uuid, const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    KnownDevice* d = find(uuid);
    if (!d) return Change::unknown;
    if (d->verified || d->offeredKey.empty()) return Change::notVerified;
    if (fingerprint == platform::keyFingerprint(d->offeredKey)) {
        d->publicKey = d->offeredKey;
        d->comparisonCode.clear();  // the next connection with this key brings its code
        // The address was noted with the old key, so provenEndpoint must not give it out for the
        // new one.
        d->endpoint.clear();
    } else if (fingerprint != platform::keyFingerprint(d->publicKey)) {
        return Change::unknown;
    }
    d->offeredKey.clear();
    saveAndReport();
    log_.writeLog("Für Gerät '" + d->name + "' (" + d->uuid + ") gilt nun der Schlüssel " + fingerprint +
                      " (noch nicht verifiziert)", LogCategory::system);
    return Change::done;
}

}  // namespace quorva
