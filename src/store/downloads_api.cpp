/*
 * Lists the storage folder as JSON, streams one of its files to the browser, or hands a file's
 * path to the reveal callback. A requested name is first cut down to a single path element by
 * requestedFileName and then checked by resolvedInFolder, and both steps must pass before a path
 * is used. A download sets its own headers first and then leaves status, range handling and body
 * to serveFile, while the other handlers return a finished HttpAnswer. The handlers keep no state
 * between requests; downloadsRoutes binds the folder, the log and the callback to them.
 */
#include "store/downloads_api.h"

#include <algorithm>

#include "core/activity_log.h"
#include "core/http_server.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "platform/percent_encoding.h"
#include "platform/platform.h"
#include "store/content_type.h"
#include "store/file_server.h"
#include "store/inside_folder.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

std::int64_t unixSeconds(fs::file_time_type t) {
    // file_clock may count from a different epoch than Unix time, so the value goes through the
    // system clock before seconds are taken from it.
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// The path of the requested file when it exists as a file in the folder.
std::optional<fs::path> existingFile(const fs::path& folder, const std::string& name) {
    auto path = resolvedInFolder(folder, name);
    std::error_code ec;
    if (!path || fs::is_directory(*path, ec)) return std::nullopt;
    return path;
}

}  // namespace

Result<std::vector<DownloadedFile>> listDownloads(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Error{"open " + folder.string() + ": " + ec.message()};
    std::vector<DownloadedFile> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Error{"readdirent " + folder.string() + ": " + ec.message()};
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code entryError;
        // Errors from here on concern a single entry, such as a file deleted since the folder was
        // read; that entry is skipped and the listing goes on.
        if (it->is_directory(entryError)) continue;
        auto size = it->file_size(entryError);
        if (entryError) continue;
        auto time = it->last_write_time(entryError);
        if (entryError) continue;
        files.push_back({name, static_cast<std::int64_t>(size), unixSeconds(time)});
    }
    // Directory order is unspecified, so the sort makes the answer stable. It compares bytes,
    // which puts "Zoo.txt" before "apple.txt".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return files;
}

std::optional<std::string> requestedFileName(std::string_view name) {
    std::string text(name);
    // The drive prefix has no separator of its own, so it must go before the last element is
    // taken: "C:report.pdf" becomes "report.pdf". The cast matters because isalpha is undefined
    // for negative char values, which UTF-8 bytes can be.
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) text.erase(0, 2);
    text = lastPathElement(text);
    // A NUL would cut the name short at the OS boundary.
    if (text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

std::string contentDisposition(const std::string& name) {
    std::string quoted;
    for (char c : name) {
        // A bare quote would end the quoted string early, so a"b.txt is sent as
        // filename="a\"b.txt".
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" + platform::percentEncode(name, "-_.~$&+:=@");
}

HttpAnswer handleDownloadsList(const fs::path& folder) {
    auto listed = listDownloads(folder);
    if (!listed.ok()) return textAnswer(500, listed.message());
    const auto& files = listed.value();
    // An empty folder is answered with null rather than [], so a client has to accept both null
    // and an array.
    if (files.empty()) return jsonAnswer(200, "null\n");
    JsonWriter w;
    w.beginArray();
    for (const auto& f : files) w.beginObject().member("Name", f.Name).member("Size", f.Size).member("Time", f.Time).endObject();
    w.endArray();
    return jsonAnswer(200, w.take() + "\n");
}

void handleFileDownload(const fs::path& folder, ActivityLog& log, const StreamRequest& req, StreamResponse& res) {
    std::string raw = req.param("name");
    if (raw.empty()) {
        log.writeLog("HTTP Download: Fehlender Dateiname in der Anfrage", LogCategory::error);
        return answerText(res, 400, "Fehlender Dateiname");
    }
    auto name = requestedFileName(raw);
    // A name that requestedFileName refuses never reaches the disk. It gets the same 404 as a
    // missing file or a folder, and the log then shows the raw text.
    auto path = name ? existingFile(folder, *name) : std::nullopt;
    if (!path) {
        log.writeLog("HTTP Download: Datei nicht gefunden: " + name.value_or(raw), LogCategory::error);
        return answerText(res, 404, "Datei nicht gefunden");
    }
    // Only the exact text "true" selects the preview. It omits Content-Disposition, so the browser
    // may display the file, and allows a minute of caching; a download must be revalidated each
    // time, which serveFile can answer with 304.
    if (req.param("inline") == "true") {
        res.setHeader("Cache-Control", "private, max-age=60");
        log.writeLog("HTTP Vorschau: Serviere Datei '" + *name + "' inline an Web-Client...", LogCategory::system);
    } else {
        res.setHeader("Cache-Control", "private, no-cache, must-revalidate");
        res.setHeader("Content-Disposition", contentDisposition(*name));
        log.writeLog("HTTP Download: Serviere Datei '" + *name + "' an Web-Client...", LogCategory::system);
    }
    // Received files come from other machines: an HTML or SVG file opened
    // here must not run script with this page's rights. PDFs keep the
    // browser's viewer, which a sandbox would block.
    if (contentTypeByExtension(*name) != "application/pdf") res.setHeader("Content-Security-Policy", "sandbox");
    serveFile(req, res, *path);
}

HttpAnswer handleRevealFile(const fs::path& folder, ActivityLog& log, const RevealFunction& reveal,
                            const std::string& raw) {
    if (raw.empty()) {
        log.writeLog("HTTP Reveal: Fehlender Dateiname in der Anfrage", LogCategory::error);
        return textAnswer(400, "Fehlender Dateiname");
    }
    auto name = requestedFileName(raw);
    std::optional<fs::path> path;
    // resolvedInFolder serves only as the check; the callback gets the folder joined with the
    // name, not the resolved path. Unlike existingFile, this does not refuse a subfolder.
    if (name && resolvedInFolder(folder, *name)) path = folder / platform::pathFromUtf8(*name);
    if (!path) {
        log.writeLog("HTTP Reveal: Datei nicht gefunden: " + name.value_or(raw), LogCategory::error);
        return textAnswer(404, "Datei nicht gefunden");
    }
    log.writeLog("HTTP Reveal: Öffne Datei '" + *name + "' im System-Explorer...", LogCategory::system);
    if (Status shown = reveal(*path); !shown.ok()) {
        log.writeLog("HTTP Reveal: Fehler beim Öffnen von '" + *name + "': " + shown.message(), LogCategory::error);
        return textAnswer(500, "Fehler beim Öffnen: " + shown.message());
    }
    return {200, "text/plain; charset=utf-8", "OK", {}};
}

// Each handler owns a copy of the folder path but holds the log by reference, so the log must
// outlive the routes.
std::vector<Route> downloadsRoutes(const fs::path& folder, ActivityLog& log, RevealFunction reveal) {
    return {
        {.path = "/api/downloads", .answer = [folder](const HttpRequest&) { return handleDownloadsList(folder); }},
        {.path = "/api/download/file",
         .stream = [folder, &log](const StreamRequest& req, StreamResponse& res) {
             handleFileDownload(folder, log, req, res);
         }},
        {.path = "/api/reveal",
         .methods = {"POST"},
         .methodRefusal = "Methode nicht erlaubt",
         .answer = [folder, &log, reveal = std::move(reveal)](const HttpRequest& req) {
             return handleRevealFile(folder, log, reveal, req.param("name"));
         }},
    };
}

}  // namespace quorva
