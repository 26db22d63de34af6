#include "app/static_files.h"

#include "app/asset_versions.h"
#include "app/web_assets.h"

namespace quorva {

std::string_view contentTypeForName(std::string_view name) {
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".csv") return "text/csv; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".otf") return "font/otf";
    if (ext == ".ttf") return "font/ttf";
    return "application/octet-stream";
}

bool webAssetsAvailable() {
    for (const auto& asset : webAssets())
        if (asset.name == "index.html") return true;
    return false;
}

namespace {

// Whether an If-None-Match list ("a", W/"b", or *) names `etag`.
bool namesTag(std::string_view list, std::string_view etag) {
    if (list == "*") return true;
    for (std::size_t at = list.find(etag); at != std::string_view::npos; at = list.find(etag, at + 1)) {
        std::size_t end = at + etag.size();
        bool startsItem = at == 0 || list[at - 1] == ' ' || list[at - 1] == ',' || list[at - 1] == '/';
        bool endsItem = end == list.size() || list[end] == ',' || list[end] == ' ';
        if (startsItem && endsItem) return true;
    }
    return false;
}

}  // namespace

// A versioned address (one that names the file's digest) never changes
// its content: the browser keeps it for a year without asking. Any other
// address is kept but checked each time, which costs a short 304 instead
// of the file. Pages name their files by versioned addresses.
HttpAnswer serveWebAsset(std::string_view name, std::string_view version, std::string_view ifNoneMatch) {
    if (name == "/") name = "/index.html";
    if (!name.empty()) name.remove_prefix(1);
    for (const auto& asset : webAssets()) {
        if (asset.name != name) continue;
        // A page names the others by their digests, so it changes with them.
        bool page = name.ends_with(".html");
        std::string etag = "\"";
        etag.append(page ? webAssetsDigest() : asset.digest).push_back('"');
        HttpAnswer answer{200, std::string(contentTypeForName(name)), {}, {}};
        if (namesTag(ifNoneMatch, etag)) answer.status = 304;
        else answer.body = page ? versionedPage(asset.content) : std::string(asset.content);
        bool lasting = !page && version == asset.digest;
        return answer.header("ETag", etag).header("Cache-Control", lasting ? "max-age=31536000, immutable" : "no-cache");
    }
    return textAnswer(404, "404 page not found");
}

std::vector<Route> webAssetRoutes() {
    return {{.path = "/", .answer = [](const HttpRequest& req) { return serveWebAsset(req.path, req.param("v"), req.ifNoneMatch); }}};
}

}  // namespace quorva
