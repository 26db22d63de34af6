#include "core/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace quorva {
namespace {

struct Exchange {
    const HttpClientRequest* request;
    CURL* curl;
    HttpClientResponse response;
    bool tooLarge = false;
    bool statusKnown = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* ex = static_cast<Exchange*>(target);
    std::size_t n = size * count;
    if (ex->request->statusOnly) return 0;  // the status is all we wanted
    if (ex->response.body.size() + n > ex->request->maxBody) {
        ex->tooLarge = true;
        return 0;
    }
    ex->response.body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto* ex = static_cast<Exchange*>(target);
    std::size_t n = size * count;
    bool endOfHeaders = n == 2 && data[0] == '\r' && data[1] == '\n';
    if (!endOfHeaders || !ex->request->statusOnly) return n;
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(ex->curl, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) return n;  // curl follows it
    if (status < 200) return n;                                // 100 Continue and the like
    ex->response.status = status;
    ex->statusKnown = true;
    return ex->request->method == "HEAD" ? n : 0;  // close the answer without reading it
}

}  // namespace

std::variant<HttpClientResponse, std::string> httpRequest(const HttpClientRequest& request) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::string("curl nicht verfügbar");
    Exchange ex{&request, curl.get(), {}, false, false};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (ex.statusKnown) return ex.response;
    if (ex.tooLarge) return std::string("Antwort zu groß");
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return ex.response;
}

std::string queryEscape(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace quorva
