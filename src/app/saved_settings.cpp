/*
 * Keeps the user's settings in a JSON file and in step with the live record. At start, load fills
 * both the saved and the live record from the file or the defaults; later edits go through change,
 * which applies them to both and rewrites the file. One mutex covers these steps, and until load
 * has set the folder nothing reaches the disk.
 */
#include "app/saved_settings.h"

#include <cstdio>

#include "app/settings_api.h"
#include "core/activity_log.h"
#include "core/damaged_files.h"
#include "core/json_body.h"
#include "core/json_writer.h"
#include "platform/durable_file.h"

namespace quorva {
namespace {

constexpr const char* fileName = ".settings.json";

// Every setting must be in the file: a file missing one was not written by
// this program.
Status requireMembers(std::string_view text) {
    auto body = JsonBody::parse(text);
    if (!body.ok()) return Error{"kein JSON-Objekt"};
    for (const char* name : {"PeerName", "GroupID", "DiscoveryURL"}) {
        std::string ignored;
        bool present = false;
        // A member of the wrong kind fails the read and is passed over here; readSettingsBody
        // rejects it afterwards with its own message.
        if (body->readOptionalString(name, ignored, present).ok() && !present)
            return Error{std::string(name) + " fehlt"};
    }
    // Port 0 is a valid setting, so -1 has to mark a port that was not read.
    std::int64_t port = -1;
    if (body->readInt("Port", port).ok() && port == -1) return Error{"Port fehlt"};
    return {};
}

}  // namespace

std::string settingsFileJson(const Config& c) {
    std::string out = "{\n  \"PeerName\": ";
    appendJsonString(out, c.PeerName);
    out += ",\n  \"GroupID\": ";
    appendJsonString(out, c.GroupID);
    out += ",\n  \"Port\": " + std::to_string(c.Port) + ",\n  \"DiscoveryURL\": ";
    appendJsonString(out, c.DiscoveryURL);
    out += ",\n  \"LocalDiscovery\": ";
    out += c.LocalDiscovery ? "true" : "false";
    out += "\n}\n";
    return out;
}

Result<Config> parseSettingsFile(std::string_view text, const Config& defaults) {
    if (Status complete = requireMembers(text); !complete.ok()) return Error{complete.message()};
    auto body = readSettingsBody(text);
    if (!body.ok()) return Error{body.message()};
    // Starting from the defaults gives applySettingsBody a LocalDiscovery value to keep when the
    // file has none.
    Config config = defaults;
    applySettingsBody(body.value(), config);
    return config;
}

std::filesystem::path SavedSettings::file() const {
    std::lock_guard lock(lock_);
    // Before load the path stays empty instead of becoming a bare file name in the working
    // directory.
    return folder_.empty() ? folder_ : folder_ / fileName;
}

void SavedSettings::load(const std::filesystem::path& folder, const Config& defaults) {
    std::lock_guard lock(lock_);
    folder_ = folder;
    // Set before the file is read, so every failure below ends with the defaults in both records.
    saved_ = defaults;
    auto text = platform::readWholeFile(folder_ / fileName, fileSizeLimit);
    if (text.ok()) {
        if (auto parsed = parseSettingsFile(text.value(), defaults); parsed.ok()) saved_ = parsed.value();
        else keepAside(parsed.message());
    } else if (text.error().kind != platform::ReadError::Kind::missing) {
        keepAside(text.error().kind == platform::ReadError::Kind::tooLarge ? "zu groß" : "nicht lesbar");
    }
    live_.replace(saved_);
}

void SavedSettings::keepAside(const std::string& reason) {
    damaged_.keepAside(folder_ / fileName, std::string("Einstellungsdatei ") + fileName + " ist beschädigt (" + reason + ")",
                       "; es gelten die Standardeinstellungen.");
}

// The edit runs once on each record, because their ports may differ: with 9000 saved and 9001
// live, an edit of PeerName alone leaves both ports as they are. It runs under the lock, so it
// must not call back into this object.
void SavedSettings::change(const std::function<void(Config&)>& edit) {
    std::lock_guard lock(lock_);
    live_.update(edit);
    edit(saved_);
    if (folder_.empty()) return;
    Status written = platform::replaceFileDurably(folder_ / fileName, settingsFileJson(saved_), 0644);
    if (!written.ok())
        log_.writeLog("Fehler beim Speichern der Einstellungen: " + written.message(), LogCategory::error);
}

}  // namespace quorva
