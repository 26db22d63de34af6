#include "core/storage_folder.h"

#include "platform/platform.h"

namespace quorva {

std::filesystem::path chooseStorageFolder(const StorageFolderInputs& in) {
    const auto relativeFallback = in.workingDir / "downloads";
    auto folder = in.home ? *in.home / "Downloads" / "Folvet" : relativeFallback;
    if (!platform::createFolders(folder, 0755).ok()) {
        folder = relativeFallback;
        // Whether this works shows in the write test below.
        static_cast<void>(platform::createFolders(folder, 0755));
    }
    const auto probe = folder / ".write_test";
    if (!platform::writeWholeFile(probe, "ok", 0644).ok()) {
        folder = in.temp / "Folvet";
        // The last resort; a failure shows when the first file is stored.
        static_cast<void>(platform::createFolders(folder, 0755));
    } else {
        std::error_code ignored;
        std::filesystem::remove(probe, ignored);
    }
    return folder;
}

}  // namespace quorva
