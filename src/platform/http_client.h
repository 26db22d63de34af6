// Outgoing HTTP through the system's client (libcurl on Linux, WinHTTP on
// Windows): one exchange with a time limit for the whole of it, redirects
// followed to http and https only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace quorva::platform {

struct HttpClientRequest {
    std::string method = "GET";  // GET, POST or HEAD
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{6000};
    // Answers longer than this are cut off and count as failed.
    std::size_t maxBody = 16 << 20;
    // Stop as soon as the final answer's status is known; no body is read.
    bool statusOnly = false;
};

struct HttpClientResponse {
    long status = 0;
    std::string body;
};

// Once per process, before the first request and before threads start.
void prepareHttpClient();

// The answer, or the error's message.
std::variant<HttpClientResponse, std::string> httpRequest(const HttpClientRequest& request);

}  // namespace quorva::platform
