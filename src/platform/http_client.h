// Outgoing HTTP through the system's client (libcurl on Linux, WinHTTP on
// Windows): one exchange with a time limit for the whole of it, redirects
// followed to http and https only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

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
    // Headers of the answer to hand back, by name (letter case ignored).
    std::vector<std::string> keepHeaders;
    // Asked now and then while the exchange waits (about once a second);
    // true ends it as failed. On Windows it is asked between reads of the
    // body only.
    std::function<bool()> cancelled;
};

struct HttpClientResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // those asked for, as they came

    // The first kept header of that name (letter case ignored), or "".
    std::string header(std::string_view name) const {
        for (const auto& [n, value] : headers)
            if (sameNameFolded(n, name)) return value;
        return {};
    }
    static bool sameNameFolded(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != (b[i] | 0x20)) return false;  // header names are ASCII tokens
        return true;
    }
};

// Once per process, before the first request and before threads start.
void prepareHttpClient();

// The answer, or the error's message.
Result<HttpClientResponse> httpRequest(const HttpClientRequest& request);

}  // namespace quorva::platform
