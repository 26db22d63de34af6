/*
 * Answers a request for one file with its headers and a body produced on demand. serveFile opens
 * the file, derives the validators from its size and modification time, and lets
 * checkPreconditions end the request early before any range is looked at. The Range header then
 * becomes a list of pieces, each either literal text or a stretch of the file, whose sizes add up
 * to the announced length. The streaming callback maps a body offset back to its piece, so whole
 * files, single ranges and multipart answers share one path. The date helpers convert between Unix
 * seconds and the HTTP date form without using the C library's time zone functions.
 */
#include "store/file_server.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>

#include "platform/platform.h"
#include "store/content_type.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
// the leap day falls at the end and month lengths follow one formula. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted first to make the
    // 400-year era round down and keep yoe in 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// One part of the answer body: a text, or a stretch of the file.
struct Piece {
    std::string text;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    // Empty text marks a file piece, so a text piece must never be empty.
    std::uint64_t size() const { return text.empty() ? fileLength : text.size(); }
};

std::string etagFor(std::uint64_t size, std::int64_t mtimeNanos) {
    char buf[64];
    // Both numbers are in hex: a time of 4096 ns and a size of 255 give "1000-ff", quotes
    // included. Nanoseconds let two writes within the same second yield different tags where the
    // file system records them.
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(mtimeNanos),
                  static_cast<unsigned long long>(size));
    return buf;
}

// If-Match / If-None-Match: a list of tags or "*".
bool etagListMatches(std::string_view header, const std::string& etag, bool weakCompare) {
    std::string_view strong = etag;
    std::size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',' || header[i] == '\t')) ++i;
        if (i >= header.size()) break;
        if (header[i] == '*') return true;
        // The W/ mark is stripped before comparing, so W/"a" equals "a" under weak comparison.
        // Under strong comparison, which If-Match uses, a weak tag never matches. A malformed tag
        // ends the scan with no match.
        bool weak = header.compare(i, 2, "W/") == 0;
        if (weak) i += 2;
        auto end = header.find('"', i + 1);
        if (header[i] != '"' || end == std::string_view::npos) return false;
        auto tag = header.substr(i, end - i + 1);
        if (tag == strong && (weakCompare || !weak)) return true;
        i = end + 1;
    }
    return false;
}

// 304, 412 or 0 (go on), in the order a standard file server checks them.
int checkPreconditions(const StreamRequest& req, const std::string& etag, std::int64_t mtime) {
    bool getOrHead = req.method == "GET" || req.method == "HEAD";
    // The tag headers take precedence: when If-Match is present, If-Unmodified-Since is not looked
    // at, and the same holds for If-None-Match and If-Modified-Since. A date that does not parse
    // is ignored. Times are compared in whole seconds, since HTTP dates carry no fraction.
    if (req.hasHeader("If-Match")) {
        if (!etagListMatches(req.header("If-Match"), etag, false)) return 412;
    } else if (req.hasHeader("If-Unmodified-Since")) {
        auto since = parseHttpDate(req.header("If-Unmodified-Since"));
        if (since && mtime > *since) return 412;
    }
    if (req.hasHeader("If-None-Match")) {
        // A match means the client already has this content: a read is told so with 304, while
        // another method is refused with 412.
        if (etagListMatches(req.header("If-None-Match"), etag, true)) return getOrHead ? 304 : 412;
    } else if (getOrHead && req.hasHeader("If-Modified-Since")) {
        auto since = parseHttpDate(req.header("If-Modified-Since"));
        if (since && mtime <= *since) return 304;
    }
    return 0;
}

// A Range header counts only while If-Range (if any) still names this file.
bool rangeApplies(const StreamRequest& req, const std::string& etag, std::int64_t mtime) {
    if (!req.hasHeader("Range")) return false;
    if (!req.hasHeader("If-Range")) return true;
    auto value = req.header("If-Range");
    // A quoted value must equal the current tag exactly. Anything else is read as a date that must
    // equal the modification second; a weak tag fails to parse as one, so the whole file is sent.
    if (!value.empty() && value.front() == '"') return value == etag;
    auto date = parseHttpDate(value);
    return date && *date == mtime;
}

}  // namespace

std::string httpDate(std::int64_t t) {
    // Rounds down for times before 1970 too, so secs stays within 0 to 86399: t = -1 gives day -1
    // and second 86399, which is 23:59:59 on 31 December 1969.
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    // Civil date from days since 1970-01-01.
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March: 0 is March, while 10 and 11 are January and February, which
    // belong to the next calendar year. That is why y gains one when m is at most 2.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    // The remainder may be as low as -6, and adding 11 makes it positive while placing day 0 at
    // index 4, Thu. Day -1 gives 10 % 7 = 3, Wed.
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", weekdays[weekday], d, months[m - 1],
                  static_cast<long long>(y), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    char wd[4] = {}, mon[4] = {}, zone[4] = {};
    unsigned d = 0, h = 0, mi = 0, s = 0;
    int y = 0;
    // sscanf needs a terminating NUL, which a string_view does not promise. All eight fields must
    // be read, and the field widths leave room for the NUL in the four-byte buffers.
    std::string copy(text);
    if (std::sscanf(copy.c_str(), "%3s, %u %3s %d %u:%u:%u %3s", wd, &d, mon, &y, &h, &mi, &s, zone) != 8 ||
        std::string_view(zone) != "GMT")
        return std::nullopt;
    for (unsigned m = 0; m < 12; ++m)
        if (std::string_view(mon) == months[m])
            return daysFromCivil(y, m + 1, d) * 86400 + h * 3600 + mi * 60 + s;
    return std::nullopt;
}

// Fills out with ranges clipped to the file. With size 1000, "bytes=-200" gives start 800 and
// length 200, and "bytes=900-2000" gives start 900 and length 100. A syntax error makes the whole
// header unsatisfiable, whereas a well-formed range beyond the end is only skipped. out is
// meaningful only when the result is ranges, as an early return may leave some entries in it.
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (header.rfind("bytes=", 0) != 0) return RangeResult::unsatisfiable;
    header.remove_prefix(6);
    bool anyOverlap = false;
    std::uint64_t total = 0;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) continue;
        auto dash = item.find('-');
        if (dash == std::string_view::npos) return RangeResult::unsatisfiable;
        auto number = [](std::string_view t, std::uint64_t& v) {
            // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the
            // multiplication below cannot overflow.
            if (t.empty() || t.size() > 19) return false;
            v = 0;
            for (char c : t) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return true;
        };
        std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
        ByteRange r{};
        if (first.empty()) {  // the last N bytes
            std::uint64_t n;
            if (!number(last, n)) return RangeResult::unsatisfiable;
            if (n == 0) continue;
            if (n > size) n = size;
            r = {size - n, n};
        } else {
            std::uint64_t a, b;
            if (!number(first, a)) return RangeResult::unsatisfiable;
            if (a >= size) continue;  // no overlap with the file
            if (last.empty()) {
                b = size - 1;
            } else {
                if (!number(last, b) || b < a) return RangeResult::unsatisfiable;
                if (b >= size) b = size - 1;
            }
            r = {a, b - a + 1};
        }
        // Only a suffix range can get here on an empty file, clipped to length 0. It is dropped,
        // so any range on an empty file is unsatisfiable.
        if (size == 0) continue;
        anyOverlap = true;
        total += r.length;
        out.push_back(r);
    }
    if (!anyOverlap) return RangeResult::unsatisfiable;
    // Ranges that ask for more than the file are answered with the file.
    if (total > size) {
        out.clear();
        return RangeResult::whole;
    }
    return RangeResult::ranges;
}

void serveFile(const StreamRequest& req, StreamResponse& res, const fs::path& path) {
    // Ranges are answered here, checked against the file.
    res.keepBodyWhole();

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openForReading(path), std::fclose);
    if (!file) {
        if (errno == EACCES || errno == EPERM) return answerText(res, 403, "403 Forbidden");
        return answerText(res, 500, "500 Internal Server Error");
    }
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    auto written = fs::last_write_time(path, ec);
    if (ec) return answerText(res, 500, "500 Internal Server Error");
    auto sysTime = std::chrono::file_clock::to_sys(written);
    const std::int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(sysTime.time_since_epoch()).count();
    const std::int64_t mtimeNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sysTime.time_since_epoch()).count();
    const std::string etag = etagFor(size, mtimeNanos);

    // The validators are set before the preconditions are checked, so that a 304 or 412 carries
    // them as well.
    res.setHeader("Last-Modified", httpDate(mtime));
    res.setHeader("ETag", etag);
    if (int status = checkPreconditions(req, etag, mtime)) {
        res.setStatus(status);
        if (status == 412) res.setContent("412 Precondition Failed\n", "text/plain; charset=utf-8");
        return;
    }

    std::string type = contentTypeByExtension(path.filename().string());
    if (type.empty()) {
        char head[512];
        // This moves the read position, which does no harm because the callback seeks before each
        // read from the file.
        std::size_t n = std::fread(head, 1, sizeof head, file.get());
        type = sniffContentType(std::string_view(head, n));
    }
    res.setHeader("Accept-Ranges", "bytes");

    std::vector<Piece> pieces;
    std::vector<ByteRange> ranges;
    RangeResult ranged = rangeApplies(req, etag, mtime)
                             ? parseRanges(req.header("Range"), size, ranges)
                             : RangeResult::whole;
    std::string bodyType = type;
    if (ranged == RangeResult::unsatisfiable) {
        // The star form tells the client the real size, so it can ask again with a range that
        // fits.
        res.setHeader("Content-Range", "bytes */" + std::to_string(size));
        return answerText(res, 416, "invalid range: failed to overlap");
    }
    if (ranged == RangeResult::whole) {
        res.setStatus(200);
        pieces.push_back({"", 0, size});
    } else if (ranges.size() == 1) {
        res.setStatus(206);
        res.setHeader("Content-Range", "bytes " + std::to_string(ranges[0].start) + "-" +
                                            std::to_string(ranges[0].start + ranges[0].length - 1) + "/" +
                                            std::to_string(size));
        pieces.push_back({"", ranges[0].start, ranges[0].length});
    } else {
        res.setStatus(206);
        std::mt19937_64 rng(std::random_device{}());
        char boundary[33];
        // Two 64-bit values as 16 hex digits each, plus the NUL, fill the 33 bytes exactly.
        std::snprintf(boundary, sizeof boundary, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        bodyType = std::string("multipart/byteranges; boundary=") + boundary;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto& r = ranges[i];
            // Each part's header is a text piece followed by its file piece. The line break before
            // the boundary belongs to the delimiter, not to the preceding data, so the first part
            // has none.
            pieces.push_back({std::string(i ? "\r\n" : "") + "--" + boundary + "\r\nContent-Range: bytes " +
                                  std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                                  std::to_string(size) + "\r\nContent-Type: " + type + "\r\n\r\n",
                              0, 0});
            pieces.push_back({"", r.start, r.length});
        }
        pieces.push_back({std::string("\r\n--") + boundary + "--\r\n", 0, 0});
    }
    std::uint64_t total = 0;
    for (const auto& p : pieces) total += p.size();

    // The callback's captures share ownership of the file and the buffer, so both stay valid after
    // serveFile returns and the file closes with the last copy.
    std::shared_ptr<std::FILE> shared(file.release(), std::fclose);
    auto buffer = std::make_shared<std::vector<char>>(256 * 1024);
    res.streamSized(
        static_cast<std::size_t>(total), bodyType,
        [shared, buffer, pieces = std::move(pieces)](std::size_t offset, std::size_t length, BodySink& sink) {
            // Find the piece that holds `offset` and write from it.
            std::uint64_t at = 0;
            for (const auto& piece : pieces) {
                std::uint64_t n = piece.size();
                if (offset >= at + n) {
                    at += n;
                    continue;
                }
                std::uint64_t within = offset - at;
                // One call writes at most the rest of this piece, the requested length or one
                // buffer, whichever is least. offset counts within the whole body, so in a
                // multipart answer it differs from the file position.
                std::uint64_t want = std::min<std::uint64_t>({n - within, length, buffer->size()});
                if (!piece.text.empty()) return sink.write(piece.text.data() + within, static_cast<std::size_t>(want));
                if (!platform::seekFile(shared.get(), piece.fileOffset + within)) return false;
                std::size_t got = std::fread(buffer->data(), 1, static_cast<std::size_t>(want), shared.get());
                if (got == 0) return false;  // the file shrank meanwhile
                return sink.write(buffer->data(), got);
            }
            return false;
        });
}

}  // namespace quorva
