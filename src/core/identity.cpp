#include "core/identity.h"

#include "core/activity_log.h"
#include "core/damaged_files.h"
#include "platform/durable_file.h"
#include "platform/http_client.h"
#include "platform/tls.h"

#include <array>

namespace quorva {

std::string trimWhitespace(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(space);
    return std::string(text.substr(begin, end - begin + 1));
}

std::string generateUUID() {
    std::array<std::uint8_t, 16> b{};
    if (!platform::secureRandomBytes(b)) return "zentari-default-uuid";
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

namespace {

constexpr const char* idFileName = ".device_uuid";
constexpr std::size_t idFileLimit = 4096;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The start of a UUID's text form and shorter than a whole one: an
// identifier cut by a crash. Hand-written short names (no "-" after eight
// digits) still count as identifiers.
bool looksCut(std::string_view id) {
    if (id.size() >= 36 || id.size() < 9) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !isHex(id[i])) return false;
    }
    return true;
}

// Why the file's text cannot be this device's identifier; empty when it can.
std::string damageOf(std::string_view id, const std::optional<std::string>& certified) {
    if (id.empty()) return "leer";
    for (char c : id)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "unlesbare Zeichen";
    if (looksCut(id) || (certified && *certified != id && certified->starts_with(id))) return "abgeschnitten";
    return {};
}

std::string freshIdentifier(const std::optional<std::string>& certified, std::string& consequence) {
    if (certified) {
        consequence = "; die Geräte-ID " + *certified + " wurde aus dem Zertifikat wiederhergestellt.";
        return *certified;
    }
    std::string fresh = generateUUID();
    consequence = "; eine neue Geräte-ID " + fresh + " wurde erzeugt, andere Geräte sehen dieses Gerät als neu.";
    return fresh;
}

}  // namespace

std::string loadOrCreateDeviceUUID(const std::filesystem::path& storageFolder, DamagedFiles& damaged,
                                   ActivityLog& log) {
    auto file = storageFolder / idFileName;
    auto read = platform::readWholeFile(file, idFileLimit);
    // The certificate names the identifier too, as long as the key is intact.
    auto certified = platform::storedDeviceId(storageFolder);
    std::string id, consequence;
    if (read.ok()) {
        id = trimWhitespace(read.value());
        std::string damage = damageOf(id, certified);
        if (damage.empty()) return id;
        id = freshIdentifier(certified, consequence);
        damaged.keepAside(file, std::string("Geräte-ID-Datei ") + idFileName + " ist beschädigt (" + damage + ")",
                          consequence);
    } else if (read.error().kind != platform::ReadError::Kind::missing) {
        id = freshIdentifier(certified, consequence);
        damaged.keepAside(file, std::string("Geräte-ID-Datei ") + idFileName + " ist nicht lesbar", consequence);
    } else {
        id = freshIdentifier(certified, consequence);
        // A missing file beside a key is a lost identifier, not a first start.
        if (certified) log.writeLog(std::string("Geräte-ID-Datei ") + idFileName + " fehlt" + consequence, LogCategory::warning);
    }
    // Without the file the identifier lasts until the program ends; the next
    // start makes a new one, as it would for a first start.
    if (Status written = platform::replaceFileDurably(file, id, 0644); !written.ok())
        log.writeLog("Fehler beim Speichern der Geräte-ID: " + written.message(), LogCategory::error);
    return id;
}

std::string chooseLocalIP(const std::optional<std::vector<platform::InterfaceAddress>>& addresses) {
    if (!addresses) return "127.0.0.1";
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    for (const auto& a : *addresses) {
        if (!a.hasNetmask || a.loopback) continue;
        const std::uint8_t* v4 = nullptr;
        if (a.bytes.size() == 4) {
            v4 = a.bytes.data();
        } else if (a.bytes.size() == 16 && std::equal(mappedPrefix, mappedPrefix + 12, a.bytes.begin())) {
            v4 = a.bytes.data() + 12;
        }
        if (!v4) continue;
        if (v4[0] == 127) continue;  // an IPv4-mapped loopback address is loopback as well
        return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
               std::to_string(v4[3]);
    }
    return "127.0.0.1";
}

std::string findLocalIP() { return chooseLocalIP(platform::interfaceAddresses()); }

std::string fetchPublicIP(const std::string& lookupURL, std::chrono::milliseconds limit) {
    platform::HttpClientRequest request;
    request.url = lookupURL;
    request.timeout = limit;
    // The answer is one address; anything much longer is not an answer.
    request.maxBody = 4096;
    auto response = platform::httpRequest(request);
    return response.ok() ? trimWhitespace(response->body) : std::string();
}

}  // namespace quorva

