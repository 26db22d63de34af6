// Files of ours found damaged when they are read. Nothing damaged is thrown
// away: the file is moved aside under a name of its own ("<name>.defekt",
// then "<name>.defekt.1", ...; an existing copy is never overwritten), one
// log line says so, the page hears of it at once ("file_damaged"), and the
// status lists it until the user has read it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorva {

class ActivityLog;
class Broker;

struct DamagedFile {
    std::string file;     // bare name, e.g. ".history.json"
    std::string keptAs;   // bare name of the copy; empty when it could not be moved
    std::string message;  // the log line, German
};

// The first free name for a kept copy of `file`; empty when all are taken.
std::filesystem::path keptCopyName(const std::filesystem::path& file);

// Moves `file` to its first free kept name and words what happened:
// "<what> und wurde als <copy> beiseitegelegt<consequence>" (consequence
// starts with "; " or is empty). Says nothing yet: that is report's part.
DamagedFile moveAside(const std::filesystem::path& file, const std::string& what, const std::string& consequence);

// The event's data and a status entry as JSON.
std::string damagedFileJson(const DamagedFile& damaged);

class DamagedFiles {
public:
    DamagedFiles(ActivityLog& log, Broker& broker) : log_(log), broker_(broker) {}

    // moveAside, then report. Returns the record.
    DamagedFile keepAside(const std::filesystem::path& file, const std::string& what, const std::string& consequence);
    // Says it once: log line, "file_damaged" event, listed as unread.
    void report(const DamagedFile& damaged);

    std::vector<DamagedFile> unread() const;
    void markRead();

private:
    ActivityLog& log_;
    Broker& broker_;
    mutable std::mutex lock_;
    std::vector<DamagedFile> unread_;
};

}  // namespace quorva
