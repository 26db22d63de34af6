#include "core/http_server.h"

#include "core/connection_threads.h"
#include "core/json_writer.h"
#include "platform/platform.h"

#include <algorithm>
#include <system_error>

namespace quorva {
namespace {

using LogFunction = std::function<void(const std::string&, const std::string&)>;

// One thread per connection; shutdown waits until every connection is done.
// The library hands over a task that owns the socket, so running it is the
// only way to close the socket cleanly: when the OS refuses a new thread, the
// connection is served by a standby thread made at the start instead.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(const LogFunction& log) : threads_(options(log)) {}

    void enqueue(std::function<void()> fn) override { threads_.run({}, std::move(fn)); }
    void shutdown() override { threads_.waitIdle(); }

private:
    static ConnectionThreads::Options options(const LogFunction& log) {
        ConnectionThreads::Options o;
        o.withoutThread = ConnectionThreads::WithoutThread::standby;
        o.noThread = [log](const std::system_error& e) {
            if (log) log(std::string("Kein Thread für neue HTTP-Verbindung verfügbar (") + e.what() +
                             "); sie wird nachrangig bedient", "Error");
        };
        return o;
    }

    ConnectionThreads threads_;
};

constexpr int listenBacklog = 128;

std::string lowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The host part of a Host header: "[::1]:8080" gives "::1", "a:1" gives "a".
std::string hostWithoutPort(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return {};
        auto rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return {};
        return host.substr(1, close - 1);
    }
    auto colon = host.find(':');
    if (colon == std::string::npos) return host;
    if (host.find(':', colon + 1) != std::string::npos) return {};
    if (colon + 1 == host.size()) return {};
    return host.substr(0, colon);
}

// Dotted-decimal IPv4 text to its first byte, if it is a valid address.
std::optional<int> ipv4FirstByte(std::string_view text) {
    int parts = 0, first = -1;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(i, end - i);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
        int value = std::stoi(std::string(part));
        if (value > 255) return std::nullopt;
        if (parts++ == 0) first = value;
        i = end + 1;
    }
    if (parts != 4) return std::nullopt;
    return first;
}

bool isLoopbackAddress(const std::string& name) {
    if (auto first = ipv4FirstByte(name)) return *first == 127;
    if (name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
    if (name.rfind("::ffff:", 0) == 0) return ipv4FirstByte(std::string_view(name).substr(7)) == 127;
    return false;
}

}  // namespace

bool Route::allows(const std::string& method) const {
    if (upload) return method == "POST";
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

void RouteTable::add(Route route) {
    std::string path = route.path;
    routes_[path] = std::move(route);
}

void RouteTable::add(std::vector<Route> routes) {
    for (auto& route : routes) add(std::move(route));
}

const Route* RouteTable::find(const std::string& path) const {
    auto it = routes_.find(path);
    if (it == routes_.end()) it = routes_.find("/");
    return it == routes_.end() ? nullptr : &it->second;
}

std::size_t RouteTable::bodyLimit(const std::string& path) const {
    const Route* route = find(path);
    return route ? route->bodyLimit : defaultBodyLimit;
}

std::size_t RouteTable::largestBodyLimit() const {
    std::size_t largest = defaultBodyLimit;
    for (const auto& [path, route] : routes_) largest = std::max(largest, route.bodyLimit);
    return largest;
}

bool isLocalHostHeader(const std::string& header) {
    std::string host = lowerCase(hostWithoutPort(header));
    if (host.empty()) return false;
    if (isLoopbackAddress(host)) return true;
    if (host.back() == '.') host.pop_back();
    constexpr std::string_view suffix = ".localhost";
    return host == "localhost" ||
           (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::optional<std::string> checkRequestOrigin(const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    if (!isLocalHostHeader(host))
        return "Zugriff verweigert: Diese Oberfläche ist nur über localhost erreichbar.";
    if (req.path.rfind("/api/", 0) != 0) return std::nullopt;
    if (req.has_header("Sec-Fetch-Site")) {
        auto site = lowerCase(req.get_header_value("Sec-Fetch-Site"));
        if (site == "same-origin" || site == "none") return std::nullopt;
        return "Zugriff verweigert: Anfragen fremder Webseiten sind nicht erlaubt.";
    }
    if (req.has_header("Origin")) {
        if (lowerCase(req.get_header_value("Origin")) == "http://" + lowerCase(host)) return std::nullopt;
        return "Zugriff verweigert: Anfragen fremder Webseiten sind nicht erlaubt.";
    }
    return std::nullopt;
}

void answerText(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    std::string body(text);
    body += '\n';
    res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void answerJson(httplib::Response& res, int status, std::string json) {
    res.status = status;
    res.set_content(std::move(json), "application/json");
}

void writeAnswer(httplib::Response& res, HttpAnswer answer) {
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(std::move(answer.body), answer.contentType);
}

HttpAnswer textAnswer(int status, std::string_view text) {
    HttpAnswer answer{status, "text/plain; charset=utf-8", std::string(text), {}};
    answer.body += '\n';
    return answer;
}

HttpAnswer jsonAnswer(int status, std::string json) { return {status, "application/json", std::move(json), {}}; }

HttpAnswer jsonError(int status, std::string_view message, bool lineBreak) {
    JsonWriter w;
    w.beginObject().member("error", message).endObject();
    return jsonAnswer(status, lineBreak ? w.take() + "\n" : w.take());
}

HttpAnswer successAnswer() { return jsonAnswer(200, R"({"status":"success"})"); }

namespace {

HttpRequest requestParts(const httplib::Request& req) {
    HttpRequest parts{req.method, req.path, req.body, {}, req.get_header_value("If-None-Match")};
    for (const auto& [name, value] : req.params) parts.params.try_emplace(name, value);
    return parts;
}

void answerTooLarge(httplib::Response& res) {
    answerText(res, 413, "Anfrage zu groß");
    // The rest of the body is never read, so the connection cannot carry
    // another request.
    res.set_header("Connection", "close");
}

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

// How reading a dispatched route's body ended.
enum class BodyRead { complete, tooLarge, broken };

// A chunked body, or one that runs until the connection ends, announces no
// length that could be refused before it is read: it is read as it arrives
// and reading stops as soon as it passes the route's limit.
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

// A body announced longer than the route allows.
bool announcedTooLarge(const httplib::Request& req, std::size_t limit) {
    if (!req.has_header("Content-Length")) return false;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
    return std::stoull(text) > limit;
}

}  // namespace

HttpServer::HttpServer(RouteTable routes, LogFunction log) : routes_(std::move(routes)), log_(std::move(log)) {
    server_.new_task_queue = [this] { return new ThreadPerConnection(log_); };
    // A body with a length beyond its route's limit is refused before it is
    // read (below, before routing); bodies without a length are read by
    // readLimitedBody. The library's own limit is the largest route limit,
    // so that it never stops an upload.
    server_.set_payload_max_length(routes_.largestBodyLimit());
    server_.set_default_headers({{"X-Frame-Options", "SAMEORIGIN"}, {"X-Content-Type-Options", "nosniff"}});
    server_.set_keep_alive_timeout(2);
    // Event frames are small writes that must leave at once; without this,
    // Nagle's algorithm holds each one until the browser's delayed ACK.
    server_.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let two
    // servers share a port; the port search needs a refusal instead.
    server_.set_socket_options([this](socket_t sock) {
        platform::configureListeningSocket(sock);
        listenSocket_ = static_cast<std::intptr_t>(sock);
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (auto refusal = checkRequestOrigin(req)) {
            answerText(res, 403, *refusal);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (announcedTooLarge(req, routes_.bodyLimit(req.path))) {
            answerTooLarge(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        const Route* route = routes_.find(req.path);
        if (!route) return answerText(res, 404, "404 page not found");
        if (!route->allows(req.method)) return answerText(res, 405, route->methodRefusal);
        if (route->stream) return route->stream(req, res);
        if (route->answer) return writeAnswer(res, route->answer(requestParts(req)));
    };
    // Every method with a body: the body is read here, within the limit of
    // the route that will use it. A request no route takes is answered
    // without reading its body (an upload route's limit is meant for its
    // upload only).
    auto dispatchWithBody = [this, dispatch](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
        const Route* route = routes_.find(req.path);
        if (!route || !route->allows(req.method)) {
            res.set_header("Connection", "close");
            return dispatch(req, res);
        }
        switch (readLimitedBody(req, reader, route->bodyLimit)) {
            case BodyRead::tooLarge:
                return answerTooLarge(res);
            case BodyRead::broken:
                res.set_header("Connection", "close");
                return answerText(res, 400, "Fehlerhafte Anfrage");
            case BodyRead::complete:
                return dispatch(req, res);
        }
    };
    for (const auto& [path, route] : routes_.routes()) {
        if (!route.upload) continue;
        // Exact path: the pattern is a regular expression, so escape it.
        std::string pattern;
        for (char c : path) {
            if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
        server_.Post(pattern, [upload = route.upload](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
            upload(req, res, [&](const BodyReceiver& receive) { return readRawBody(req, reader, receive); });
        });
    }
    const std::string any = ".*";
    server_.Get(any, dispatch);
    server_.Options(any, dispatch);
    server_.Post(any, dispatchWithBody);
    server_.Put(any, dispatchWithBody);
    server_.Patch(any, dispatchWithBody);
    server_.Delete(any, dispatchWithBody);
}

HttpServer::~HttpServer() { stop(); }

std::optional<int> HttpServer::bindFirstFree(const std::string& host, int first, int last) {
    for (int port = first; port <= last; ++port) {
        if (!server_.bind_to_port(host, port)) continue;
        // The library listens with a queue of 5; a burst of local
        // connections would lose some of them.
        platform::setListenBacklog(listenSocket_, listenBacklog);
        return port;
    }
    return std::nullopt;
}

void HttpServer::start(std::function<void()> onFailure) {
    thread_ = std::thread([this, onFailure = std::move(onFailure)] {
        bool ok = server_.listen_after_bind();
        finished_ = true;
        if (!ok && !stopping_ && onFailure) onFailure();
    });
}

void HttpServer::stop() {
    stopping_ = true;
    if (!thread_.joinable()) return;
    // The library ignores a stop that comes before its loop is running, so
    // repeat it until the serving thread has ended.
    while (!finished_) {
        server_.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
}

}  // namespace quorva
