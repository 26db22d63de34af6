// HTTP plumbing: one dispatcher that looks the exact path up in the route
// table ("/" takes the rest), guards every request, and serves each
// connection on a thread of its own so that event streams and transfers that
// wait for minutes never starve other requests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace quorva {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// A POST handler that reads the body itself, piece by piece (uploads).
using UploadHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

// Request bodies larger than their route's limit are refused with 413
// before they are read.
inline constexpr std::size_t defaultBodyLimit = 4 << 20;

class RouteTable {
public:
    void add(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }
    void setBodyLimit(const std::string& path, std::size_t limit) { bodyLimits_[path] = limit; }
    // The limit of `path`'s body (defaultBodyLimit unless set).
    std::size_t bodyLimit(const std::string& path) const;
    // The largest limit of any route.
    std::size_t largestBodyLimit() const;
    // `post` serves POST and reads the body as it arrives; `other` serves
    // every other method.
    void addUpload(std::string path, HttpHandler other, UploadHandler post) {
        uploads_[path] = std::move(post);
        add(std::move(path), std::move(other));
    }
    // The handler of `path`, else the one of "/".
    const HttpHandler* find(const std::string& path) const;
    const std::map<std::string, UploadHandler>& uploads() const { return uploads_; }

private:
    std::map<std::string, HttpHandler> routes_;
    std::map<std::string, UploadHandler> uploads_;
    std::map<std::string, std::size_t> bodyLimits_;
};

// Refusal text (status 403) for a request that does not come from this
// machine's own pages or tools; nullopt when it may pass.
std::optional<std::string> checkRequestOrigin(const httplib::Request& req);
bool isLocalHostHeader(const std::string& host);

// Plain-text answer with a closing line break, as every error answer has.
void answerText(httplib::Response& res, int status, std::string_view text);
// JSON answer; `json` is sent as it is.
void answerJson(httplib::Response& res, int status, std::string json);

class HttpServer {
public:
    // `log` receives the server's own trouble (message, category).
    explicit HttpServer(RouteTable routes, std::function<void(const std::string&, const std::string&)> log = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the first free port of [first, last] on `host`.
    std::optional<int> bindFirstFree(const std::string& host, int first, int last);
    // Serves on a thread of its own; `onFailure` runs when serving ends
    // other than through stop().
    void start(std::function<void()> onFailure);
    void stop();

private:
    RouteTable routes_;
    std::function<void(const std::string&, const std::string&)> log_;
    std::atomic<std::intptr_t> listenSocket_{-1};
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace quorva
