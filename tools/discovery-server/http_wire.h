// HTTP/1.1 as the discovery server speaks it on the wire: a request read from
// the bytes that have arrived so far, and an answer written out whole. The
// requests are small (a registration, a list): a body comes with a
// Content-Length or in chunks, and only up to the given sizes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_answer.h"

namespace quorva {

struct WireRequest {
    std::string method;
    std::string path;                                     // without the query
    std::map<std::string, std::string> params;            // decoded, the first of each name
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool keepAlive = true;                                // the connection may carry another request
    std::string remoteAddress;
    int remotePort = 0;

    // The first header of that name (any case), or "".
    std::string header(std::string_view name) const;
    bool hasParam(const std::string& name) const { return params.count(name) != 0; }
    std::string param(const std::string& name) const;
};

struct WireLimits {
    std::size_t head = 8192;       // request line and headers
    std::size_t body = 16 * 1024;
};

// What the bytes so far make of a request.
struct WireParse {
    enum class State { incomplete, complete, refused } state = State::incomplete;
    std::size_t consumed = 0;  // complete: the request's bytes, a next one may follow
    int status = 0;            // refused: the answer's status
};

WireParse parseRequest(std::string_view bytes, const WireLimits& limits, WireRequest& out);

// The answer's bytes; `close` says the connection ends after it. A 304 has
// no body. `tailBytes`: a body shared with other answers that the caller
// sends after these bytes, counted in the Content-Length.
std::string formatAnswer(const HttpAnswer& answer, bool close, std::size_t tailBytes = 0);

// "a%20b+c" -> "a b c", as query values are form-encoded; a broken escape
// stays as it is.
std::string decodeQueryValue(std::string_view text);

}  // namespace quorva
