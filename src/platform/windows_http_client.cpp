// Outgoing HTTP on Windows through WinHTTP, the system's own client.
// Redirects are followed here, not by WinHTTP, so that only http and https
// targets are taken on every Windows version (and under Wine), as on Linux.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace quorva::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr own a WinHTTP handle, so each early return in exchange() closes what was opened
// so far.
struct CloseInternetHandle {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetHandle = std::unique_ptr<void, CloseInternetHandle>;

std::wstring widen(std::string_view text) {
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here. Otherwise the
    // first call measures and the second fills. The explicit length means that no terminator is
    // needed in `text` or counted in `n`.
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The last WinHTTP error as a German text.
std::string lastErrorText() {
    // The code belongs to the thread and later calls may overwrite it, so this function has to run
    // directly after the call that failed.
    DWORD code = GetLastError();
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "Zeitüberschreitung";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Rechnername nicht auflösbar";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "Verbindung nicht möglich";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "Verbindung abgebrochen";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "ungültige Adresse";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "Weiterleitung auf ein nicht erlaubtes Ziel";
        default: return "WinHTTP-Fehler " + std::to_string(code);
    }
}

// The parts of a URL that WinHTTP wants separately: host and port for the connection, path with
// query for the request.
struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery;
    bool secure = false;
};

std::optional<Target> splitUrl(const std::string& url) {
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into `wide` instead of
    // copying. The parts are therefore valid only while `wide` lives, and are copied into `target`
    // below.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.pathAndQuery.empty()) target.pathAndQuery = L"/";
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return target;
}

// Every step (name lookup, connect, send, each wait for data) gets what is
// left of the whole exchange's time.
void limitSteps(HINTERNET request, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // At least 1 ms, because WinHTTP takes 0 as no time limit at all. The upper bound keeps the
    // value within an int.
    int ms = left < 1 ? 1 : left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
}

// The Location header of the answer, if it has one.
std::optional<std::wstring> location(HINTERNET request) {
    // The first query only asks for the size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER. Another error means that there is no such header to read.
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    // Sizes are in bytes. For "/x" the first query reports 6, terminator included, which makes
    // room for 4 characters; the second sets `size` to 4, without the terminator, and the resize
    // leaves 2.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

// The way back from widen(), with the same measure-then-fill pair of calls.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The redirect target as an absolute URL: "/x" keeps scheme, host and
// port, "x" also the folder of the current path.
std::string resolveLocation(const std::string& current, const Target& target, const std::string& next) {
    auto colon = next.find(':');
    auto slash = next.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return next;  // has a scheme
    std::string origin = current.substr(0, current.find('/', current.find("//") + 2));
    if (next.rfind("//", 0) == 0) return current.substr(0, current.find(':') + 1) + next;
    if (!next.empty() && next[0] == '/') return origin + next;
    std::string path = narrow(target.pathAndQuery);
    // The query is cut off first, since it may hold slashes of its own. From "/a/b?c=/d" remains
    // "/a/b", whose folder is "/a/", so "x" resolves to "/a/x".
    path = path.substr(0, path.find('?'));
    return origin + path.substr(0, path.rfind('/') + 1) + next;
}

// The answer's headers that the caller asked for.
void keepHeaders(HINTERNET request, const HttpClientRequest& wanted, HttpClientResponse& response) {
    // Headers missing from the answer are left out, not reported. The others are stored under the
    // name as the caller spelled it.
    for (const auto& name : wanted.keepHeaders) {
        std::wstring wide = widen(name);
        DWORD size = 0;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, wide.c_str(), WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) continue;
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, wide.c_str(), value.data(), &size,
                                 WINHTTP_NO_HEADER_INDEX))
            continue;
        value.resize(size / sizeof(wchar_t));
        response.headers.emplace_back(name, narrow(value));
    }
}

// Reads the body up to `maxBody` bytes and the deadline.
Status readBody(HINTERNET request, const HttpClientRequest& wanted, Clock::time_point deadline, std::string& body) {
    char buffer[64 * 1024];
    for (;;) {
        // Tested before every read, because limitSteps() still grants 1 ms after the deadline, and
        // a server sending a few bytes at a time would never run into the timeout of a single
        // read.
        if (Clock::now() > deadline) return Error{"Zeitüberschreitung"};
        // Asked once per read, so a cancellation takes effect only when the read in progress
        // returns.
        if (wanted.cancelled && wanted.cancelled()) return Error{"abgebrochen"};
        limitSteps(request, deadline);
        DWORD n = 0;
        if (!WinHttpReadData(request, buffer, sizeof buffer, &n)) return Error{lastErrorText()};
        // Success with no bytes marks the end of the body.
        if (n == 0) return {};
        // Checked before appending: a body of exactly `maxBody` bytes is accepted, one byte more
        // fails.
        if (body.size() + n > wanted.maxBody) return Error{"Antwort zu groß"};
        body.append(buffer, n);
    }
}

// One request and its answer; `redirect` holds the Location of a 3xx answer.
struct Step {
    HttpClientResponse response;
    // Empty when `response` is the final answer.
    std::optional<std::string> redirect;
    Target target;
};

// Fills `step`, or fails with what went wrong.
Status exchange(const HttpClientRequest& wanted, const std::string& url, const std::string& method,
                Clock::time_point deadline, Step& step) {
    auto target = splitUrl(url);
    if (!target) return Error{"ungültige oder nicht erlaubte Adresse: " + url};
    // Session, connection and request depend on each other in this order; the locals are destroyed
    // in reverse, so the request is closed first.
    InternetHandle session(WinHttpOpen(L"Quorva", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return Error{lastErrorText()};
    InternetHandle connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return Error{lastErrorText()};
    std::wstring verb = widen(method);
    InternetHandle request(WinHttpOpenRequest(connection.get(), verb.c_str(), target->pathAndQuery.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return Error{lastErrorText()};
    // Hands a 3xx answer back as it is, so that httpRequest() can check its target.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    std::wstring headers;
    for (const auto& h : wanted.headers) headers += widen(h) + L"\r\n";
    limitSteps(request.get(), deadline);
    // Decided by the current method, not by `wanted`: after a POST has turned into GET,
    // `wanted.body` is still filled but must not be sent.
    const bool withBody = method == "POST" && !wanted.body.empty();
    auto* body = withBody ? const_cast<char*>(wanted.body.data()) : WINHTTP_NO_REQUEST_DATA;
    auto bodySize = withBody ? static_cast<DWORD>(wanted.body.size()) : 0;
    if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), body, bodySize, bodySize, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return Error{lastErrorText()};
    step.target = *target;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return Error{lastErrorText()};
    step.response.status = static_cast<long>(status);
    // A 3xx answer without a Location, such as 304, falls through and is returned like any other,
    // with its headers and body.
    if (status >= 300 && status < 400)
        if (auto next = location(request.get())) {
            step.redirect = narrow(*next);
            return {};
        }
    keepHeaders(request.get(), wanted, step.response);
    if (wanted.statusOnly || method == "HEAD") return {};
    return readBody(request.get(), wanted, deadline, step.response.body);
}

// Redirects, not requests: hops 0 to 10 allow eleven requests, and a redirect in the eleventh
// answer is an error.
constexpr int maxRedirects = 10;

}  // namespace

void prepareHttpClient() {}  // WinHTTP needs no set-up

// A redirect keeps the method, except that a POST answered with 301, 302
// or 303 goes on as GET without a body, as browsers and curl do.
Result<HttpClientResponse> httpRequest(const HttpClientRequest& wanted) {
    // Set once for the whole chain, so redirects use up the caller's timeout instead of renewing
    // it.
    const auto deadline = Clock::now() + wanted.timeout;
    std::string url = wanted.url, method = wanted.method;
    for (int hop = 0; hop <= maxRedirects; ++hop) {
        Step step;
        if (Status exchanged = exchange(wanted, url, method, deadline, step); !exchanged.ok())
            return Error{exchanged.message()};
        if (!step.redirect) return step.response;
        url = resolveLocation(url, step.target, *step.redirect);
        // exchange() would refuse this address as well; testing it here gives an error that names
        // the redirect as the cause.
        if (!splitUrl(url)) return Error{"Weiterleitung auf ein nicht erlaubtes Ziel"};
        // Other redirects, such as 307 and 308, repeat the POST with its body.
        if (method == "POST" && step.response.status >= 301 && step.response.status <= 303) method = "GET";
    }
    return Error{"zu viele Weiterleitungen"};
}

}  // namespace quorva::platform
