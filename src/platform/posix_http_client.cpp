// Outgoing HTTP on Linux through libcurl.
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

namespace quorva::platform {
namespace {

// The state of one httpRequest call, which curl hands to the callbacks as a plain pointer. The
// flags record why a callback stopped the transfer, since curl itself reports just a general write
// error.
struct Exchange {
    const HttpClientRequest* request;
    CURL* curl;
    HttpClientResponse response;
    bool tooLarge = false;
    bool statusKnown = false;
    bool redirectRefused = false;
    std::optional<std::string> location;  // the redirect target the current answer names
};

// Only text is lowered, so prefix must be given in lower case.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// curl follows redirects to http and https only (a relative target keeps
// the scheme); any other target (file://, gopher://) ends the exchange as a
// failure, never as the 3xx it answered.
bool followedRedirect(std::string_view target) {
    auto colon = target.find(':');
    auto slash = target.find('/');
    bool hasScheme = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
    return !hasScheme || startsWithFolded(target, "http://") || startsWithFolded(target, "https://");
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Stores the header under the spelling the request used, not the server's. A header sent twice
// gives two entries; the status line and unwanted names are skipped.
void keepHeader(Exchange& ex, std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    for (const auto& name : ex.request->keepHeaders) {
        if (!HttpClientResponse::sameNameFolded(line.substr(0, colon), name)) continue;
        ex.response.headers.emplace_back(name, std::string(trimmed(line.substr(colon + 1))));
        return;
    }
}

int onProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(target);
    // A nonzero result makes curl abort the transfer.
    return ex->request->cancelled && ex->request->cancelled() ? 1 : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* ex = static_cast<Exchange*>(target);
    std::size_t n = size * count;
    if (ex->request->statusOnly) return 0;  // the status is all we wanted
    // Checked before appending, so the body never grows past maxBody; a body of exactly maxBody
    // bytes is accepted. Returning fewer bytes than were offered ends the transfer.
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
    std::string_view line(data, n);
    // curl passes on the headers of every answer in a redirect chain, and of interim answers too.
    // Clearing here leaves only those of the last one.
    if (startsWithFolded(line, "http/")) {  // a new answer begins
        ex->location.reset();
        ex->response.headers.clear();
    }
    keepHeader(*ex, line);
    if (startsWithFolded(line, "location:")) ex->location = std::string(trimmed(line.substr(9)));
    // The bare CRLF line closes the header block; only now are the status and a possible Location
    // both known.
    bool endOfHeaders = n == 2 && data[0] == '\r' && data[1] == '\n';
    if (!endOfHeaders) return n;
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && ex->location) {
        if (followedRedirect(*ex->location)) return n;  // curl follows it
        ex->redirectRefused = true;
        return 0;
    }
    if (!ex->request->statusOnly) return n;
    if (status < 200) return n;                                // 100 Continue and the like
    ex->response.status = status;
    ex->statusKnown = true;
    // Returning 0 aborts a GET or POST before its body is read. A HEAD answer has no body, so it
    // may end normally.
    return ex->request->method == "HEAD" ? n : 0;  // close the answer without reading it
}

}  // namespace

// curl_global_init should run before other threads use curl, so this belongs at program start.
void prepareHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<HttpClientResponse> httpRequest(const HttpClientRequest& request) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error{"curl nicht verfügbar"};
    Exchange ex{&request, curl.get(), {}, false, false, false, std::nullopt};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    if (request.cancelled) {
        // curl calls the progress function only when NOPROGRESS is switched off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps the pointer without copying, so the body must stay alive until perform
        // returns. The explicit size lets it contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // An empty value removes the header; curl could otherwise hold back a larger body while it
    // waits for "100 Continue".
    if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    // curl does not copy the list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    // These flags come before rc: a transfer stopped on purpose also ends with an error code, yet
    // with statusKnown set it is a success.
    if (ex.redirectRefused) return Error{"Weiterleitung auf ein nicht erlaubtes Ziel"};
    if (ex.statusKnown) return ex.response;
    if (ex.tooLarge) return Error{"Antwort zu groß"};
    if (rc != CURLE_OK) return Error{curl_easy_strerror(rc)};
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return ex.response;
}

}  // namespace quorva::platform
