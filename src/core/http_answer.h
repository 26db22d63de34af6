// What a route handler sees of a request and what it gives back. Handlers
// never touch the HTTP library's types, so their logic can be called (and
// tested) without a server; the HTTP layer decodes, guards and writes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;
    std::map<std::string, std::string> params;  // query values, the first of each name
    std::string ifNoneMatch;                      // the entity tags of a copy the browser keeps

    // The value of a query parameter, or "" when absent.
    std::string param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
};

struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    HttpAnswer& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// Plain text with a closing line break, as every text answer has.
HttpAnswer textAnswer(int status, std::string_view text);
// JSON sent as it is (values from the JSON writer end with a line break).
HttpAnswer jsonAnswer(int status, std::string json);
// {"error":"..."} through the JSON writer. Some error answers end with a
// line break, as text answers do, and callers rely on the exact bytes.
HttpAnswer jsonError(int status, std::string_view message, bool lineBreak = false);
// {"status":"success"}, the fixed success answer.
HttpAnswer successAnswer();

}  // namespace quorva
