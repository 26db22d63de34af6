// Serving one file from disk the way a standard file server does: content
// type, Last-Modified and ETag, conditional requests (304/412), byte ranges
// (206, multipart for several, 416), HEAD. The file is streamed in pieces,
// never read whole into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_stream.h"

namespace quorva {

void serveFile(const StreamRequest& req, StreamResponse& res, const std::filesystem::path& path);

// "Sun, 06 Nov 1994 08:49:37 GMT"; parsing gives nullopt for other texts.
std::string httpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> parseHttpDate(std::string_view text);

struct ByteRange {
    std::uint64_t start;
    std::uint64_t length;
};
enum class RangeResult { whole, ranges, unsatisfiable };
// Parses a Range header for a file of `size` bytes.
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

}  // namespace quorva
