#pragma once

#include <string_view>
#include <vector>

#include "core/http_server.h"

namespace quorva {

// Serves the built-in web files by name; "/" is index.html; others 404.
// `version` is the address's "v" value; a request whose If-None-Match names
// the file's tag gets a 304 without the file.
HttpAnswer serveWebAsset(std::string_view path, std::string_view version = {}, std::string_view ifNoneMatch = {});

std::vector<Route> webAssetRoutes();

// True when the built-in files hold a page to serve.
bool webAssetsAvailable();

std::string_view contentTypeForName(std::string_view name);

}  // namespace quorva
