// "/api/downloads", "/api/download/file" and "/api/reveal": the storage
// folder for the browser. Every request names a file by its bare name and
// never reaches a file outside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "core/http_server.h"
#include "platform/error.h"

namespace quorva {

class ActivityLog;

struct DownloadedFile {
    std::string Name;
    std::int64_t Size = 0;
    std::int64_t Time = 0;
};

// The files of the folder, sorted by name, hidden entries and folders left
// out; or the OS's error message.
Result<std::vector<DownloadedFile>> listDownloads(const std::filesystem::path& folder);

// The final element of a requested name ("/" and "\" separate, a drive
// prefix goes); nullopt for ".", ".." or nothing.
std::optional<std::string> requestedFileName(std::string_view name);

// filename="..."; filename*=UTF-8''... for a download.
std::string contentDisposition(const std::string& name);

using RevealFunction = std::function<Status(const std::filesystem::path&)>;

HttpAnswer handleDownloadsList(const std::filesystem::path& folder);
// Streams the file named by the "name" parameter (ranges, conditional requests).
void handleFileDownload(const std::filesystem::path& folder, ActivityLog& log, const StreamRequest& req,
                        StreamResponse& res);
HttpAnswer handleRevealFile(const std::filesystem::path& folder, ActivityLog& log, const RevealFunction& reveal,
                            const std::string& rawName);

std::vector<Route> downloadsRoutes(const std::filesystem::path& folder, ActivityLog& log, RevealFunction reveal);

}  // namespace quorva
