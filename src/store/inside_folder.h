// Whether a name given by a page or a stored entry leads to a place inside
// the storage folder once every symbolic link is followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorva {

// Where `name` in the folder leads once every symbolic link is followed,
// when that place exists and lies inside the folder: a link to a file
// elsewhere must not make that file reachable through the page.
std::optional<std::filesystem::path> resolvedInFolder(const std::filesystem::path& folder, const std::string& name);

}  // namespace quorva
