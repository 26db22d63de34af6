/*
 * Looks up header and query values in a request's multimaps and sends whole answers through a
 * StreamResponse, with text answers passing through writeAnswer too.
 */
#include "core/http_stream.h"

#include <algorithm>
#include <cctype>

namespace quorva {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        // tolower is undefined for negative values, so the bytes arrive as unsigned char.
        return std::tolower(x) < std::tolower(y);
    });
}

namespace {

// The first value of `name`: find() may give any of several equal keys.
template <typename Map>
std::string firstValue(const Map& map, const std::string& name) {
    auto it = map.lower_bound(name);
    // lower_bound stops at the first key not less than `name`, which may be a later one: with only
    // Accept and Host present, Cookie lands on Host and yields "".
    return it == map.end() || map.key_comp()(name, it->first) ? std::string() : it->second;
}

}  // namespace

std::string StreamRequest::header(const std::string& name) const { return firstValue(headers, name); }

std::string StreamRequest::param(const std::string& name) const { return firstValue(params, name); }

void answerText(StreamResponse& res, int status, std::string_view text) {
    writeAnswer(res, textAnswer(status, text));
}

void writeAnswer(StreamResponse& res, HttpAnswer answer) {
    res.setStatus(answer.status);
    for (auto& [name, value] : answer.headers) res.setHeader(name, value);
    res.setContent(std::move(answer.body), answer.contentType);
}

}  // namespace quorva
