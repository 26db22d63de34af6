#include "core/http_server_body.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace quorva {

// The library splits a multipart body into parts by itself, in 4 KiB steps
// with a copy of every byte; an upload of gigabytes wants the bytes as they
// are. The library decides by the request's Content-Type, so that header is
// hidden while the body is read, and put back afterwards.
bool readRawBody(const httplib::Request& req, const httplib::ContentReader& reader, const BodyReceiver& receive) {
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Content-Type");
    std::optional<std::string> contentType;
    if (it != headers.end()) {
        contentType = it->second;
        headers.erase(it);
    }
    bool ok = reader([&](const char* data, std::size_t size) { return receive(data, size); });
    if (contentType) headers.emplace("Content-Type", *contentType);
    return ok;
}

BodyRead readLimitedBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit) {
    std::string body;
    bool tooLarge = false;
    bool ok = readRawBody(req, reader, [&](const char* data, std::size_t size) {
        tooLarge = size > limit - body.size();
        if (!tooLarge) body.append(data, size);
        return !tooLarge;
    });
    if (tooLarge) return BodyRead::tooLarge;
    if (!ok) return BodyRead::broken;
    // The request belongs to the library's connection loop, which hands it
    // to handlers as const; the body goes where the library would put it.
    auto& request = const_cast<httplib::Request&>(req);
    request.body = std::move(body);
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
        httplib::detail::parse_query_text(request.body, request.params);
    return BodyRead::complete;
}

bool announcedTooLarge(const httplib::Request& req, std::size_t limit) {
    if (!req.has_header("Content-Length")) return false;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
    return std::stoull(text) > limit;
}

}  // namespace quorva
