/*
 * Probes a stream's address with at most two requests and reports the outcome as JSON.
 */
#include "store/stream_check.h"

#include "platform/http_client.h"

namespace quorva {
namespace {

bool goodStatus(const Result<platform::HttpClientResponse>& result) {
    return result.ok() && result->status >= 200 && result->status <= 399;
}

}  // namespace

bool streamIsOnline(const std::string& url, std::chrono::milliseconds limit) {
    platform::HttpClientRequest request;
    request.url = url;
    request.timeout = limit;
    request.headers = {"User-Agent: Quorva-RadioChecker/1.0"};
    request.statusOnly = true;
    request.method = "HEAD";
    if (goodStatus(platform::httpRequest(request))) return true;
    // A server may refuse HEAD and still serve GET, so only a failed second try counts as offline.
    // Each request gets the full limit: with the default 2500 ms the two can take about 5000 ms.
    request.method = "GET";
    request.headers.push_back("Connection: close");
    return goodStatus(platform::httpRequest(request));
}

HttpAnswer handleCheckStream(const std::string& url) {
    // An offline stream is still a 200 answer; 400 is kept for an empty address.
    HttpAnswer answer = url.empty() ? jsonError(400, "Missing url parameter", true)
                                    : jsonAnswer(200, streamIsOnline(url) ? R"({"online":true})" : R"({"online":false})");
    return answer.header("Access-Control-Allow-Origin", "*");
}

std::vector<Route> streamCheckRoutes() {
    return {{.path = "/api/radio/check-stream",
             .answer = [](const HttpRequest& req) { return handleCheckStream(req.param("url")); }}};
}

}  // namespace quorva
