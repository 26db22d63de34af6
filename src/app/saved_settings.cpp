#include "app/saved_settings.h"

#include <cstdio>

#include "app/settings_api.h"
#include "core/activity_log.h"
#include "core/file_replace.h"
#include "core/json_body.h"
#include "core/json_writer.h"
#include "platform/platform.h"

namespace quorva {
namespace {

constexpr const char* fileName = ".settings.json";
constexpr const char* keptName = ".settings.json.defekt";
// Beyond this many kept copies the damaged file stays where it is.
constexpr int keptCopyLimit = 1000;

// Every setting must be in the file: a file missing one was not written by
// this program.
Status requireMembers(std::string_view text) {
    auto body = JsonBody::parse(text);
    if (!body.ok()) return Error{"kein JSON-Objekt"};
    for (const char* name : {"PeerName", "GroupID", "DiscoveryURL"}) {
        std::string ignored;
        bool present = false;
        if (body->readOptionalString(name, ignored, present).ok() && !present)
            return Error{std::string(name) + " fehlt"};
    }
    std::int64_t port = -1;
    if (body->readInt("Port", port).ok() && port == -1) return Error{"Port fehlt"};
    return {};
}

enum class Reading { missing, read, failed };

Reading readLimited(const std::filesystem::path& file, std::string& out, std::string& failure) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return Reading::missing;
    std::FILE* in = platform::openForReading(file);
    if (!in) {
        failure = "nicht lesbar";
        return Reading::failed;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0 && out.size() <= SavedSettings::fileSizeLimit)
        out.append(buffer, n);
    const bool broken = std::ferror(in) != 0;
    std::fclose(in);
    if (broken) failure = "nicht lesbar";
    else if (out.size() > SavedSettings::fileSizeLimit) failure = "zu groß";
    return failure.empty() ? Reading::read : Reading::failed;
}

// The first free name for a kept copy; empty when there is none.
std::filesystem::path freeKeptName(const std::filesystem::path& folder) {
    for (int i = 0; i <= keptCopyLimit; ++i) {
        std::string name = keptName;
        if (i > 0) name.append(".").append(std::to_string(i));
        auto candidate = folder / name;
        std::error_code ec;
        auto status = std::filesystem::symlink_status(candidate, ec);
        if (status.type() == std::filesystem::file_type::not_found) return candidate;
    }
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
    Config config = defaults;
    applySettingsBody(body.value(), config);
    return config;
}

std::filesystem::path SavedSettings::file() const {
    std::lock_guard lock(lock_);
    return folder_.empty() ? folder_ : folder_ / fileName;
}

void SavedSettings::load(const std::filesystem::path& folder, const Config& defaults) {
    std::lock_guard lock(lock_);
    folder_ = folder;
    saved_ = defaults;
    std::string text, failure;
    switch (readLimited(folder_ / fileName, text, failure)) {
        case Reading::missing: break;
        case Reading::failed: keepAside(failure); break;
        case Reading::read:
            if (auto parsed = parseSettingsFile(text, defaults); parsed.ok()) saved_ = parsed.value();
            else keepAside(parsed.message());
            break;
    }
    live_.replace(saved_);
}

void SavedSettings::keepAside(const std::string& reason) {
    const std::string start = std::string("Einstellungsdatei ") + fileName + " ist beschädigt (" + reason + ")";
    const std::string end = "; es gelten die Standardeinstellungen.";
    auto kept = freeKeptName(folder_);
    std::error_code ec;
    if (kept.empty()) ec = std::make_error_code(std::errc::file_exists);
    else std::filesystem::rename(folder_ / fileName, kept, ec);
    if (ec) log_.writeLog(start + " und konnte nicht beiseitegelegt werden: " + ec.message() + end, "Warning");
    else log_.writeLog(start + " und wurde als " + kept.filename().string() + " beiseitegelegt" + end, "Warning");
}

void SavedSettings::change(const std::function<void(Config&)>& edit) {
    std::lock_guard lock(lock_);
    live_.update(edit);
    edit(saved_);
    if (folder_.empty()) return;
    if (Status written = replaceFile(folder_ / fileName, settingsFileJson(saved_), 0644); !written.ok())
        log_.writeLog("Fehler beim Speichern der Einstellungen: " + written.message(), "Error");
}

}  // namespace quorva
