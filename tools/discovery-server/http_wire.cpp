/*
 * Turns the bytes received so far into a request, and an answer into the bytes to send.
 * parseRequest() keeps no state between calls: it looks for the end of the head, reads the request
 * line and headers, then takes the body by length or through readChunked(), and starts over from
 * the first byte when called again with more. Each step can end it early, as incomplete (wait for
 * more bytes) or refused (with the status to answer). formatAnswer() is independent of the parsing
 * and leaves a shared tail for the caller to send.
 */
#include "http_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorva {
namespace {

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char above 127 may have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Where the head ends (just after its empty line), or npos.
std::size_t headEnd(std::string_view bytes) {
    // Accepts bare "\n" line ends as well as "\r\n". In "GET / HTTP/1.1\r\n\r\n" the first '\n' is
    // at 15, followed by "\r\n", so the result is 18, the offset where a body would start.
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void parseQuery(std::string_view query, std::map<std::string, std::string>& params) {
    // "a=1&&b&a=2" gives a = "1" and b = "": empty pairs are skipped, a name without '=' gets an
    // empty value, and try_emplace keeps the first a.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = decodeQueryValue(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string() : decodeQueryValue(pair.substr(eq + 1));
        params.try_emplace(std::move(name), std::move(value));
    }
}

// "METHOD target HTTP/1.x"; false when it is not such a line.
bool parseRequestLine(std::string_view line, WireRequest& out, bool& http10) {
    // The method ends at the first space and the version starts after the last one; if both are
    // the same space, there is no target and the line is refused.
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == 0 || last == first) return false;
    auto version = line.substr(last + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    http10 = version == "HTTP/1.0";
    out.method = std::string(line.substr(0, first));
    auto target = trimmed(line.substr(first + 1, last - first - 1));
    // The absolute form a proxy may send: the path starts after the authority.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return false;
    auto question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parseQuery(target.substr(question + 1), out.params);
    return true;
}

bool hasToken(std::string_view list, std::string_view token) {
    // Only the list is lowered, so callers must pass the token in lower case.
    return lowerCase(list).find(token) != std::string::npos;
}

// A chunked body from the start of `rest`: its bytes into `body` and how
// many bytes of `rest` it took, or why not (yet).
WireParse readChunked(std::string_view rest, std::size_t limit, std::string& body) {
    using State = WireParse::State;
    // Example: "4\r\nabcd\r\n0\r\n\r\n" puts "abcd" into the body and moves `at` to 3, 7 and 9;
    // the zero chunk takes it to 12 and the closing empty line to 14, the count returned.
    std::size_t at = 0;
    for (;;) {
        auto lineEnd = rest.find('\n', at);
        if (lineEnd == std::string_view::npos) return rest.size() - at > 1024 ? WireParse{State::refused, 0, 400} : WireParse{};
        auto sizeText = trimmed(rest.substr(at, lineEnd - at));
        sizeText = sizeText.substr(0, sizeText.find(';'));  // extensions are ignored
        std::size_t size = 0;
        auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (sizeText.empty() || ptr != sizeText.data() + sizeText.size())
            return {State::refused, 0, ec == std::errc::result_out_of_range ? 413 : 400};
        at = lineEnd + 1;
        if (size == 0) break;
        // body never grows past limit, so the subtraction cannot wrap; adding size to body.size()
        // instead could.
        if (size > limit - body.size()) return {State::refused, 0, 413};
        // Waits for the data and one byte more, so that rest[at] below exists once the data has
        // been skipped.
        if (rest.size() - at < size + 1) return {};
        body.append(rest.substr(at, size));
        at += size;
        if (rest.substr(at, 2) == "\r\n") at += 2;
        else if (rest[at] == '\n') at += 1;
        else if (rest.size() - at < 2) return {};
        else return {State::refused, 0, 400};
    }
    // Trailers, if any, up to the empty line.
    for (;;) {
        auto lineEnd = rest.find('\n', at);
        if (lineEnd == std::string_view::npos) return rest.size() - at > 1024 ? WireParse{State::refused, 0, 431} : WireParse{};
        // Trailer lines are read past and dropped; they do not reach the request's headers.
        bool empty = trimmed(rest.substr(at, lineEnd - at)).empty();
        at = lineEnd + 1;
        if (empty) return {State::complete, at, 0};
    }
}

struct Reason {
    int status;
    const char* text;
};
constexpr Reason reasons[] = {
    {200, "OK"},          {304, "Not Modified"},     {400, "Bad Request"},          {404, "Not Found"},
    {405, "Method Not Allowed"}, {409, "Conflict"},   {411, "Length Required"},      {412, "Precondition Failed"},
    {413, "Payload Too Large"},  {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {503, "Service Unavailable"},
};

const char* reasonOf(int status) {
    for (const auto& r : reasons)
        if (r.status == status) return r.text;
    // A status missing from the table still gives a well-formed status line, since clients go by
    // the number.
    return "Status";
}

}  // namespace

std::string WireRequest::header(std::string_view name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& [n, v] : headers)
        if (n == wanted) return v;
    return {};
}

std::string WireRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string decodeQueryValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

WireParse parseRequest(std::string_view bytes, const WireLimits& limits, WireRequest& out) {
    using State = WireParse::State;
    // Looks at no more than head + 4 bytes (8196 by default), so a repeated call does not search
    // through a long body. No end found in more than 8192 bytes means 431.
    const std::size_t end = headEnd(bytes.substr(0, std::min(bytes.size(), limits.head + 4)));
    if (end == std::string_view::npos)
        return bytes.size() > limits.head ? WireParse{State::refused, 0, 431} : WireParse{};
    WireRequest request;
    // The address is moved out of `out` even if parsing then stops early, so it has to be filled
    // in before each call. The other fields of `out` change only on complete.
    request.remoteAddress = std::move(out.remoteAddress);
    request.remotePort = out.remotePort;
    std::string_view head = bytes.substr(0, end);
    auto lineEnd = head.find('\n');
    bool http10 = false;
    if (!parseRequestLine(trimmed(head.substr(0, lineEnd)), request, http10)) return {State::refused, 0, 400};
    std::size_t length = 0;
    bool sawLength = false;
    bool chunked = false;
    for (auto at = lineEnd + 1; at < end;) {
        // The head ends with a '\n', so a line end is found for each line and next is never npos
        // here.
        auto next = head.find('\n', at);
        auto line = trimmed(head.substr(at, next - at));
        at = next + 1;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return {State::refused, 0, 400};
        std::string name = lowerCase(line.substr(0, colon));
        auto value = trimmed(line.substr(colon + 1));
        if (name == "transfer-encoding") {
            // Only "chunked"; a compressed body is not taken.
            if (lowerCase(value) != "chunked") return {State::refused, 0, 501};
            chunked = true;
        }
        if (name == "content-length") {
            std::size_t n = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be digits: "5x" or an empty value gives 400. A repeated header
            // is accepted only with the same number, as two different lengths would leave the
            // body's end unclear.
            if (ec != std::errc() || ptr != value.data() + value.size() || (sawLength && n != length))
                return {State::refused, 0, ec == std::errc::result_out_of_range ? 413 : 400};
            length = n;
            sawLength = true;
        }
        request.headers.emplace_back(std::move(name), std::string(value));
    }
    // This sum may wrap for a huge length, but it is then not used: a chunked body replaces it,
    // and otherwise the limit check below returns first.
    std::size_t consumed = end + length;
    if (chunked) {
        auto body = readChunked(bytes.substr(end), limits.body, request.body);
        if (body.state != State::complete) return body;
        consumed = end + body.consumed;
    } else {
        if (length > limits.body) return {State::refused, 0, 413};
        if (bytes.size() - end < length) return {};
        request.body = std::string(bytes.substr(end, length));
    }
    const std::string connection = request.header("connection");
    // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks
    // for close.
    request.keepAlive = http10 ? hasToken(connection, "keep-alive") : !hasToken(connection, "close");
    out = std::move(request);
    return {State::complete, consumed, 0};
}

std::string formatAnswer(const HttpAnswer& answer, bool close, std::size_t tailBytes) {
    const bool bodyless = answer.status == 304;
    std::string text;
    text.reserve(160 + answer.body.size());
    text += "HTTP/1.1 ";
    text += std::to_string(answer.status);
    text += ' ';
    text += reasonOf(answer.status);
    text += "\r\n";
    if (!bodyless && !answer.contentType.empty()) text += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    // Counts the tail without appending it: a body of 10 bytes with a tail of 500 announces 510,
    // and the caller must send exactly those 500 next.
    if (!bodyless) text += "Content-Length: " + std::to_string(answer.body.size() + tailBytes) + "\r\n";
    text += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!bodyless) text += answer.body;
    return text;
}

}  // namespace quorva
