#include "core/activity_log.h"

#include <ctime>

#include "core/broker.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "platform/platform.h"

namespace quorva {

std::string localClockTime() {
    std::tm local = platform::localTime(std::time(nullptr));
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

void ActivityLog::writeLog(std::string_view text, LogCategory category) {
    // Many lines quote names, labels and errors that other machines chose;
    // cleaned here, no line can be split in two or drive the dashboard's
    // terminal, whichever path it came by.
    std::string message = cleanLogText(text);
    std::string time = localClockTime();
    const auto names = logCategoryNames(category);
    std::string line = "[" + time + "] [" + std::string(names.shown) + "] " + message;
    {
        std::lock_guard lock(logLock_);
        activityLog_.push_back(line);
        if (activityLog_.size() > capacity) activityLog_.pop_front();
    }
    if (broker_) {
        JsonWriter w;
        w.beginObject().member("message", message).member("time", time).member("type", names.eventType).endObject();
        broker_->Broadcast("log_added", w.text());
    }
    lineSubscribers_.publish(logMsg{std::move(line)});
}

std::string cleanLogText(std::string_view text) { return replaceControlCharacters(text, "\xEF\xBF\xBD"); }  // U+FFFD

std::vector<std::string> ActivityLog::lines() const {
    std::lock_guard lock(logLock_);
    return {activityLog_.begin(), activityLog_.end()};
}

void ActivityLog::clear() {
    std::lock_guard lock(logLock_);
    activityLog_.clear();
}

}  // namespace quorva
