#include "app/static_files.h"

#include "app/web_assets.h"
#include "core/http_server.h"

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

void serveWebAsset(const httplib::Request& req, httplib::Response& res) {
    std::string_view name = req.path;
    if (name == "/") name = "/index.html";
    name.remove_prefix(1);
    for (const auto& asset : webAssets()) {
        if (asset.name != name) continue;
        res.status = 200;
        res.set_content(asset.content.data(), asset.content.size(), std::string(contentTypeForName(name)).c_str());
        return;
    }
    answerText(res, 404, "404 page not found");
}

}  // namespace quorva
