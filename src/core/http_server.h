// HTTP plumbing: one dispatcher that looks the exact path up in the route
// table ("/" takes the rest), guards every request, and serves each
// connection on a thread of its own so that event streams and transfers that
// wait for minutes never starve other requests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_answer.h"
#include "core/http_stream.h"
#include "core/log_category.h"

namespace quorva {

// Handlers whose answer is written piece by piece (event streams, files) or
// whose request body is read as it arrives (uploads) get the request's parts
// and a StreamResponse (http_stream.h); every other handler returns an
// HttpAnswer.
using AnswerHandler = std::function<HttpAnswer(const HttpRequest&)>;
using StreamHandler = std::function<void(const StreamRequest&, StreamResponse&)>;
using UploadHandler = std::function<void(const StreamRequest&, StreamResponse&, const BodyReader&)>;

// Request bodies larger than their route's limit are refused with 413:
// before they are read when their length is announced, else (chunked) as
// soon as they pass the limit.
inline constexpr std::size_t defaultBodyLimit = 4 << 20;

// One row of the route table. Exactly one of answer, stream and upload is
// set; an upload serves POST only.
struct Route {
    std::string path{};
    std::vector<std::string> methods{};  // empty: every method
    std::string methodRefusal{};         // the 405 text for the other methods
    AnswerHandler answer{};
    StreamHandler stream{};
    UploadHandler upload{};
    std::size_t bodyLimit = defaultBodyLimit;

    bool allows(const std::string& method) const;
};

class RouteTable {
public:
    void add(Route route);
    void add(std::vector<Route> routes);
    // The route of `path`, else the one of "/".
    const Route* find(const std::string& path) const;
    // The body limit of `path`'s route.
    std::size_t bodyLimit(const std::string& path) const;
    // The largest limit of any route.
    std::size_t largestBodyLimit() const;
    const std::map<std::string, Route>& routes() const { return routes_; }

private:
    std::map<std::string, Route> routes_;
};

class HttpServer {
public:
    // `log` receives the server's own trouble (message, category).
    explicit HttpServer(RouteTable routes, std::function<void(const std::string&, LogCategory)> log = {});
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
    struct Library;  // the HTTP library's server, seen only by http_server.cpp

    RouteTable routes_;
    std::function<void(const std::string&, LogCategory)> log_;
    std::atomic<std::intptr_t> listenSocket_{-1};
    std::unique_ptr<Library> library_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace quorva
