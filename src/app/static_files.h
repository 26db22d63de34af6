#pragma once

#include <httplib.h>

#include <string_view>

namespace quorva {

// Serves the built-in web files by name; "/" is index.html; others 404.
void serveWebAsset(const httplib::Request& req, httplib::Response& res);

// True when the built-in files hold a page to serve.
bool webAssetsAvailable();

std::string_view contentTypeForName(std::string_view name);

}  // namespace quorva
