#include "store/stream_check.h"

#include "core/http_client.h"
#include "core/http_server.h"

namespace quorva {
namespace {

bool goodStatus(const std::variant<HttpClientResponse, std::string>& result) {
    auto* response = std::get_if<HttpClientResponse>(&result);
    return response && response->status >= 200 && response->status <= 399;
}

}  // namespace

bool streamIsOnline(const std::string& url, std::chrono::milliseconds limit) {
    HttpClientRequest request;
    request.url = url;
    request.timeout = limit;
    request.headers = {"User-Agent: Quorva-RadioChecker/1.0"};
    request.statusOnly = true;
    request.method = "HEAD";
    if (goodStatus(httpRequest(request))) return true;
    request.method = "GET";
    request.headers.push_back("Connection: close");
    return goodStatus(httpRequest(request));
}

void handleCheckStream(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    std::string url = req.get_param_value("url");
    if (url.empty()) return answerText(res, 400, R"({"error":"Missing url parameter"})");
    answerJson(res, 200, streamIsOnline(url) ? R"({"online":true})" : R"({"online":false})");
}

}  // namespace quorva
