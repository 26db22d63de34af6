// The receiving end of streamed files (see file_stream.h for the exchange).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace quorva {

// Partial files live in the storage folder under this prefix (the downloads
// list leaves dot files out) and are kept this long for a resume.
inline constexpr std::string_view partialFilePrefix = ".quorva-partial-";
inline constexpr auto partialFileLifetime = std::chrono::hours(24);

// Removes partial files older than partialFileLifetime.
void removeStalePartialFiles(const std::filesystem::path& dir);

}  // namespace quorva
