#include "core/activity_log.h"

#include <cctype>
#include <ctime>

#include "core/broker.h"
#include "core/json_writer.h"
#include "platform/platform.h"

namespace quorva {

std::string localClockTime() {
    std::tm local = platform::localTime(std::time(nullptr));
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

void ActivityLog::writeLog(std::string_view message, std::string_view category) {
    std::string time = localClockTime();
    std::string line = "[" + time + "] [" + std::string(category) + "] " + std::string(message);
    {
        std::lock_guard lock(logLock_);
        activityLog_.push_back(line);
        if (activityLog_.size() > capacity) activityLog_.pop_front();
    }
    if (broker_) {
        std::string type(category);
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        JsonWriter w;
        w.beginObject().member("message", message).member("time", time).member("type", type).endObject();
        broker_->Broadcast("log_added", w.text());
    }
    lineSubscribers_.publish(logMsg{std::move(line)});
}

std::vector<std::string> ActivityLog::lines() const {
    std::lock_guard lock(logLock_);
    return {activityLog_.begin(), activityLog_.end()};
}

void ActivityLog::clear() {
    std::lock_guard lock(logLock_);
    activityLog_.clear();
}

}  // namespace quorva
