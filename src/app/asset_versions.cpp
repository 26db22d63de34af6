/*
 * Rewrites a page so that its quoted addresses of built-in files carry the file's digest, then
 * inserts an import map that does the same for module imports. Both steps look files up in
 * webAssets() and build addresses with versionedAddress(), so a page and its modules agree on one
 * address per file.
 */
#include "app/asset_versions.h"

#include "app/web_assets.h"

namespace quorva {
namespace {

const WebAsset* findAsset(std::string_view name) {
    for (const auto& asset : webAssets())
        if (asset.name == name) return &asset;
    return nullptr;
}

std::string versionedAddress(const WebAsset& asset) {
    std::string address = "/";
    address.append(asset.name).append("?v=").append(asset.digest);
    return address;
}

std::string importMap() {
    std::string map = "<script type=\"importmap\">{\"imports\":{";
    bool first = true;
    for (const auto& asset : webAssets()) {
        // Only scripts can be imported as modules, so other assets stay out. An entry reads
        // "/app.js":"/app.js?v=<digest>".
        if (!asset.name.ends_with(".js")) continue;
        if (!first) map += ",";
        first = false;
        map.append("\"/").append(asset.name).append("\":\"").append(versionedAddress(asset)).append("\"");
    }
    return map + "}}</script>\n";
}

// Rewrites each "..." whose text before any '?' names a built-in file.
std::string versionAddresses(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 1024);
    std::size_t at = 0;
    for (;;) {
        std::size_t open = html.find("\"/", at);
        std::size_t close = open == std::string_view::npos ? open : html.find('"', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view address = html.substr(open + 2, close - open - 2);
        // For "/app.js?v=old" the address is app.js?v=old and the name looked up is app.js, so an
        // outdated version is replaced rather than extended. Without a '?' the whole address is
        // the name.
        const WebAsset* asset = findAsset(address.substr(0, address.find('?')));
        out.append(html.substr(at, open + 1 - at));
        if (asset) {
            out.append(versionedAddress(*asset));
        } else {
            out.push_back('/');
            out.append(address);
        }
        out.push_back('"');
        at = close + 1;
    }
    out.append(html.substr(at));
    return out;
}

}  // namespace

std::string versionedPage(std::string_view html) {
    std::string page = versionAddresses(html);
    // npos is the largest value, so min() picks whichever tag comes first and yields npos only
    // when the page has neither; then no map is inserted.
    std::size_t firstModule = std::min(page.find("<link rel=\"modulepreload\""), page.find("<script type=\"module\""));
    if (firstModule != std::string::npos) page.insert(firstModule, importMap());
    return page;
}

std::string_view assetDigest(std::string_view name) {
    const WebAsset* asset = findAsset(name);
    return asset ? asset->digest : std::string_view();
}

}  // namespace quorva
