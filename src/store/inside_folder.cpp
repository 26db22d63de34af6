/*
 * Resolves the folder and the name to real paths and accepts only a place strictly below the
 * folder.
 */
#include "store/inside_folder.h"

#include "platform/platform.h"

namespace quorva {

namespace fs = std::filesystem;

std::optional<fs::path> resolvedInFolder(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::path base = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::canonical(folder / platform::pathFromUtf8(name), ec);
    if (ec) return std::nullopt;
    fs::path inside = real.lexically_relative(base);
    // For base /a/b, /a/b/c gives "c", /a/x gives "../x" and the folder itself gives ".".
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return real;
}

}  // namespace quorva
