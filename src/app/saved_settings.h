// The settings the user chose, kept in the storage folder's ".settings.json"
// so that they survive a restart. The file is replaced whole (temporary
// file and rename) after every change the user makes; a port the listener
// moved to because the chosen one was taken is not saved, so the next start
// tries the chosen port again.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "platform/error.h"

namespace quorva {

class ActivityLog;
class DamagedFiles;

// The file's text for `config` (indented, as stored).
std::string settingsFileJson(const Config& config);
// The settings of a file's text: the four settings must be there with the
// rules of a settings body; LocalDiscovery may be missing (then the default
// of `defaults`). The error text tells what is wrong.
Result<Config> parseSettingsFile(std::string_view text, const Config& defaults);

class SavedSettings {
public:
    static constexpr std::size_t fileSizeLimit = 64 * 1024;

    SavedSettings(Settings& live, ActivityLog& log, DamagedFiles& damaged)
        : live_(live), log_(log), damaged_(damaged) {}

    // Puts the file's settings from `folder` into the live record. Without a
    // file the live record gets `defaults`; a file that cannot be read or
    // holds no valid settings is kept aside (DamagedFiles) and `defaults`
    // count.
    void load(const std::filesystem::path& folder, const Config& defaults);
    // A user's change: applied to the live record and to the saved settings,
    // which are written at once, as one step, so concurrent changes end in
    // the same order in both. A failed write is logged; the change holds.
    void change(const std::function<void(Config&)>& edit);

    std::filesystem::path file() const;

private:
    void keepAside(const std::string& reason);

    Settings& live_;
    ActivityLog& log_;
    DamagedFiles& damaged_;
    mutable std::mutex lock_;
    std::filesystem::path folder_;  // empty until load
    Config saved_;
};

}  // namespace quorva
