#include "app/static_files.h"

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
    return "application/octet-stream";
}

bool webAssetsAvailable() {
    for (const auto& asset : webAssets())
        if (asset.name == "index.html") return true;
    return false;
}

HttpAnswer serveWebAsset(std::string_view name) {
    if (name == "/") name = "/index.html";
    if (!name.empty()) name.remove_prefix(1);
    for (const auto& asset : webAssets())
        if (asset.name == name) return {200, std::string(contentTypeForName(name)), std::string(asset.content), {}};
    return textAnswer(404, "404 page not found");
}

std::vector<Route> webAssetRoutes() {
    return {{.path = "/", .answer = [](const HttpRequest& req) { return serveWebAsset(req.path); }}};
}

}  // namespace quorva
