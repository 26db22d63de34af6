#include "core/http_server.h"

#include <httplib.h>

#include "core/connection_threads.h"
#include "core/http_server_body.h"
#include "core/json_writer.h"
#include "core/request_guard.h"
#include "platform/platform.h"

#include <algorithm>
#include <system_error>

namespace quorva {
namespace {

using LogFunction = std::function<void(const std::string&, LogCategory)>;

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
                             "); sie wird nachrangig bedient", LogCategory::error);
        };
        return o;
    }

    ConnectionThreads threads_;
};

constexpr int listenBacklog = 128;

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

StreamRequest streamParts(const httplib::Request& req) {
    return {req.method, req.path, HttpHeaders(req.headers.begin(), req.headers.end()), req.params};
}

GuardedRequest guardedParts(const httplib::Request& req) {
    auto optionalHeader = [&](const char* name) -> std::optional<std::string> {
        if (!req.has_header(name)) return std::nullopt;
        return req.get_header_value(name);
    };
    return {req.get_header_value("Host"), req.path, optionalHeader("Sec-Fetch-Site"), optionalHeader("Origin")};
}

// A streamed body's pieces, handed on to the library's sink.
class LibrarySink final : public BodySink {
public:
    explicit LibrarySink(httplib::DataSink& sink) : sink_(sink) {}
    bool write(const char* data, std::size_t size) override { return sink_.write(data, size); }
    bool writable() const override { return sink_.is_writable(); }
    void done() override { sink_.done(); }

private:
    httplib::DataSink& sink_;
};

// A streaming handler's answer, written into the library's response.
class LibraryResponse final : public StreamResponse {
public:
    LibraryResponse(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}

    void setStatus(int status) override { res_.status = status; }
    void setHeader(const std::string& name, const std::string& value) override { res_.set_header(name, value); }
    void setContent(std::string body, const std::string& contentType) override {
        res_.set_content(std::move(body), contentType);
    }
    void streamSized(std::size_t length, const std::string& contentType, SizedBody body) override {
        res_.set_content_provider(length, contentType,
                                  [body = std::move(body)](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                      LibrarySink pieces(sink);
                                      return body(offset, size, pieces);
                                  });
    }
    void streamChunked(const std::string& contentType, ChunkedBody body, BodyFinished finished) override {
        res_.set_chunked_content_provider(
            contentType,
            [body = std::move(body)](std::size_t, httplib::DataSink& sink) {
                LibrarySink pieces(sink);
                return body(pieces);
            },
            std::move(finished));
    }
    // The library would apply the Range header on its own, after the
    // handler, to whatever body it was given.
    void keepBodyWhole() override { const_cast<httplib::Request&>(req_).ranges.clear(); }

private:
    const httplib::Request& req_;
    httplib::Response& res_;
};

// Plain-text answer with a closing line break, as every error answer has.
void answerText(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    std::string body(text);
    body += '\n';
    res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void writeAnswer(httplib::Response& res, HttpAnswer answer) {
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(std::move(answer.body), answer.contentType);
}

void answerTooLarge(httplib::Response& res) {
    answerText(res, 413, "Anfrage zu groß");
    // The rest of the body is never read, so the connection cannot carry
    // another request.
    res.set_header("Connection", "close");
}

}  // namespace

struct HttpServer::Library {
    httplib::Server server;
};

HttpServer::HttpServer(RouteTable routes, LogFunction log)
    : routes_(std::move(routes)), log_(std::move(log)), library_(std::make_unique<Library>()) {
    httplib::Server& server = library_->server;
    server.new_task_queue = [this] { return new ThreadPerConnection(log_); };
    // A body with a length beyond its route's limit is refused before it is
    // read (below, before routing); bodies without a length are read by
    // readLimitedBody. The library's own limit is the largest route limit,
    // so that it never stops an upload.
    server.set_payload_max_length(routes_.largestBodyLimit());
    server.set_default_headers({{"X-Frame-Options", "SAMEORIGIN"}, {"X-Content-Type-Options", "nosniff"}});
    server.set_keep_alive_timeout(2);
    // Event frames are small writes that must leave at once; without this,
    // Nagle's algorithm holds each one until the browser's delayed ACK.
    server.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let two
    // servers share a port; the port search needs a refusal instead.
    server.set_socket_options([this](socket_t sock) {
        platform::configureListeningSocket(sock);
        listenSocket_ = static_cast<std::intptr_t>(sock);
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (auto refusal = checkRequestOrigin(guardedParts(req))) {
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
        if (route->stream) {
            LibraryResponse response(req, res);
            return route->stream(streamParts(req), response);
        }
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
        server.Post(pattern, [upload = route.upload](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
            LibraryResponse response(req, res);
            upload(streamParts(req), response,
                   [&](const BodyReceiver& receive) { return readRawBody(req, reader, receive); });
        });
    }
    const std::string any = ".*";
    server.Get(any, dispatch);
    server.Options(any, dispatch);
    server.Post(any, dispatchWithBody);
    server.Put(any, dispatchWithBody);
    server.Patch(any, dispatchWithBody);
    server.Delete(any, dispatchWithBody);
}

HttpServer::~HttpServer() { stop(); }

std::optional<int> HttpServer::bindFirstFree(const std::string& host, int first, int last) {
    for (int port = first; port <= last; ++port) {
        if (!library_->server.bind_to_port(host, port)) continue;
        // The library listens with a queue of 5; a burst of local
        // connections would lose some of them.
        platform::setListenBacklog(listenSocket_, listenBacklog);
        return port;
    }
    return std::nullopt;
}

void HttpServer::start(std::function<void()> onFailure) {
    thread_ = std::thread([this, onFailure = std::move(onFailure)] {
        bool ok = library_->server.listen_after_bind();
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
        library_->server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
}

}  // namespace quorva
