// Choice of the storage folder that holds everything the program keeps.
#pragma once

#include <filesystem>
#include <optional>

namespace quorva {

struct StorageFolderInputs {
    std::optional<std::filesystem::path> home;  // the user's home folder, if known
    std::filesystem::path temp;                 // the user's temporary folder
    std::filesystem::path workingDir;           // for the relative fallback "downloads"
};

// Home/Downloads/Folvet; "downloads" in the working folder when there is no
// home or the folder cannot be made; the temporary folder's "Folvet" when
// the chosen folder refuses a test file.
std::filesystem::path chooseStorageFolder(const StorageFolderInputs& in);

}  // namespace quorva
