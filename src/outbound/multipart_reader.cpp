/*
 * Parses multipart form data as it arrives, in chunks of any size. feed drives step, a state
 * machine that goes from the preamble to a delimiter, then through headers and body for each part
 * until the closing "--". Bytes that cannot be judged yet wait in carry_ and are put before the
 * next chunk. File bytes go to the sink as they come, while a field gathers in value_ and is
 * handed over whole. A refusal by the reader or the sink is final.
 */
#include "outbound/multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorva {
namespace {

constexpr std::size_t maxHeaderBlock = 16 << 10;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // The bound keeps the closing quote from being read as escaped. "a\"b" in quotes yields
        // a"b, while a backslash right before the closing quote stays as it is.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// Splits "a; b=c; d" at semicolons outside quotes.
template <typename Each>
void forEachParameter(std::string_view text, Each&& each) {
    bool quoted = false;
    std::size_t start = 0;
    // Runs one step past the end so that the last item is handed on as well. Items without "=",
    // such as the leading "form-data", are skipped.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i < text.size() && (quoted || text[i] != ';')) continue;
        std::string_view item = trim(text.substr(start, i - start));
        auto eq = item.find('=');
        if (eq != std::string_view::npos) each(trim(item.substr(0, eq)), unquote(trim(item.substr(eq + 1))));
        start = i + 1;
    }
}

// The name and file name of a part's Content-Disposition header.
void readDisposition(std::string_view block, std::string& name, std::string& fileName) {
    // Cleared first, so a part without this header does not inherit the names of the part before
    // it.
    name.clear();
    fileName.clear();
    while (!block.empty()) {
        auto end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(trim(line.substr(0, colon)), "content-disposition"))
            continue;
        forEachParameter(line.substr(colon + 1), [&](std::string_view key, std::string value) {
            if (equalsIgnoringCase(key, "name")) name = std::move(value);
            else if (equalsIgnoringCase(key, "filename")) fileName = std::move(value);
        });
    }
}

// Where `delimiter` begins in `in`, or npos. A file's bytes pass here at
// upload speed: glibc's memmem compares whole vectors at once, where the
// standard search stops at every carriage return of the file.
std::size_t findDelimiter(std::string_view in, std::string_view delimiter) {
#if defined(__GLIBC__)
    const void* at = ::memmem(in.data(), in.size(), delimiter.data(), delimiter.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - in.data()) : std::string_view::npos;
#else
    return in.find(delimiter);
#endif
}

// The longest end of `in` that could begin `delimiter`.
std::size_t possibleDelimiterStart(std::string_view in, std::string_view delimiter) {
    // A whole delimiter has been ruled out by the caller, so only its length less one byte
    // matters. With the delimiter "\r\n--X" and input "abc\r\n", the search starts at 1, finds the
    // "\r" at 3 and returns 2. The first match is the longest.
    std::size_t from = in.size() > delimiter.size() - 1 ? in.size() - (delimiter.size() - 1) : 0;
    for (std::size_t at = in.find('\r', from); at != std::string_view::npos; at = in.find('\r', at + 1))
        if (delimiter.substr(0, in.size() - at) == in.substr(at)) return in.size() - at;
    return 0;
}

}  // namespace

std::string_view describe(MultipartError error) {
    switch (error) {
        case MultipartError::tooManyFields:
            return "multipart: zu viele Formularfelder";
        case MultipartError::fieldTooLarge:
            return "multipart: Formularfeld zu groß";
        default:
            return "multipart: fehlerhafter Formularinhalt";
    }
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    std::optional<std::string> boundary;
    forEachParameter(contentType, [&](std::string_view key, std::string value) {
        // An empty or overlong boundary is passed over as if absent. The media type itself is not
        // checked here.
        if (equalsIgnoringCase(key, "boundary") && !value.empty() && value.size() <= 200) boundary = std::move(value);
    });
    return boundary;
}

// The delimiter includes the line break before it, but a body may open with the boundary directly.
// Starting carry_ with "\r\n" lets that first boundary match like the others.
MultipartReader::MultipartReader(const std::string& boundary, MultipartSink& sink, FieldLimits limits)
    : delimiter_("\r\n--" + boundary), sink_(sink), limits_(limits), carry_("\r\n") {}

bool MultipartReader::refuse(MultipartError error) {
    error_ = error;
    return false;
}

// True says that nothing was wrong so far, not that the closing delimiter has come.
bool MultipartReader::feed(const char* data, std::size_t size) {
    if (state_ == State::failed) return false;
    consumed_ += size;
    // Must live as long as the loop below, since `in` may view it. Without carried bytes the
    // caller's buffer is read in place.
    std::string joined;
    std::string_view in(data, size);
    if (!carry_.empty()) {
        joined = std::move(carry_);
        carry_.clear();
        joined.append(data, size);
        in = joined;
    }
    // Ends because a successful step shortens `in`, empties it into carry_, or reaches done.
    while (!in.empty() && state_ != State::done) {
        if (!step(in)) {
            state_ = State::failed;
            return false;
        }
    }
    return true;
}

bool MultipartReader::step(std::string_view& in) {
    switch (state_) {
        case State::preamble:
        case State::field:
        case State::file:
            return body(in);
        case State::afterDelimiter:
            // A single byte cannot yet tell the closing "--" from a line break.
            if (in.size() < 2) {
                carry_ = std::string(in);
                in = {};
                return true;
            }
            // Whatever follows the closing delimiter is ignored, in this chunk and in later ones.
            if (in.substr(0, 2) == "--") {
                state_ = State::done;
                return true;
            }
            if (in.substr(0, 2) != "\r\n") return refuse(MultipartError::malformed);
            in.remove_prefix(2);
            state_ = State::headers;
            return true;
        case State::headers:
            return headers(in);
        default:
            return refuse(MultipartError::malformed);
    }
}

bool MultipartReader::body(std::string_view& in) {
    auto at = findDelimiter(in, delimiter_);
    if (at != std::string_view::npos) {
        if (!emit(in.data(), at)) return false;
        in.remove_prefix(at + delimiter_.size());
        // Comes before the state change, because partEnd reads state_ to know what has ended.
        if (!partEnd()) return false;
        state_ = State::afterDelimiter;
        return true;
    }
    // Holds back an ending that may be the start of a delimiter. If the next chunk proves
    // otherwise, those bytes are emitted then as content.
    std::size_t keep = possibleDelimiterStart(in, delimiter_);
    if (!emit(in.data(), in.size() - keep)) return false;
    carry_ = std::string(in.substr(in.size() - keep));
    in = {};
    return true;
}

bool MultipartReader::headers(std::string_view& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Bounds what carry_ can gather while the blank line that ends the headers has not come.
        if (in.size() > maxHeaderBlock) return refuse(MultipartError::malformed);
        carry_ = std::string(in);
        in = {};
        return true;
    }
    readDisposition(in.substr(0, end), name_, fileName_);
    in.remove_prefix(end + 4);
    // The offset of the part's first content byte in the whole body: with 1000 bytes fed and 300
    // still unread, it is 700.
    partStart_ = consumed_ - in.size();
    value_.clear();
    // An empty file name counts as none, so such a part is read as a field and falls under the
    // field limits.
    state_ = fileName_.empty() ? State::field : State::file;
    if (state_ == State::field && ++fields_ > limits_.count) return refuse(MultipartError::tooManyFields);
    return state_ == State::field || sink_.fileBegin(name_, fileName_);
}

bool MultipartReader::emit(const char* data, std::size_t size) {
    if (size == 0) return true;
    if (state_ == State::file) return sink_.fileData(data, size);
    if (state_ == State::field) {
        // value_ never exceeds the limit, so the subtraction cannot wrap, as a sum might. With a
        // limit of 100 and 90 held, 10 more bytes pass and 11 are refused.
        if (size > limits_.size - value_.size()) return refuse(MultipartError::fieldTooLarge);
        value_.append(data, size);
    }
    return true;
}

bool MultipartReader::partEnd() {
    if (state_ == State::file) return sink_.fileEnd();
    // The value is moved out; headers clears value_ before the next part uses it.
    if (state_ == State::field) return sink_.field(name_, std::move(value_));
    return true;
}

}  // namespace quorva
