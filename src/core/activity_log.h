// The activity log: the newest 200 formatted lines in memory, each also
// published as "log_added" and handed to the dashboard without waiting.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_category.h"
#include "core/subscribers.h"

namespace quorva {

class Broker;

// The message that carries one formatted line to the dashboard.
struct logMsg {
    std::string msg;
};

class ActivityLog {
public:
    static constexpr std::size_t capacity = 200;

    explicit ActivityLog(Broker* broker) : broker_(broker) {}

    // The message goes through cleanLogText first.
    void writeLog(std::string_view message, LogCategory category);

    std::vector<std::string> lines() const;
    void clear();

    // Every new line is also handed to these (the dashboard's queue).
    Subscribers<logMsg>& lineSubscribers() { return lineSubscribers_; }

private:
    Broker* broker_;
    mutable std::mutex logLock_;
    std::deque<std::string> activityLog_;
    Subscribers<logMsg> lineSubscribers_;
};

// A message as a log line carries it: every control character (line
// breaks, escape, ...) and every byte outside well-formed UTF-8 becomes
// U+FFFD, printable text stays.
std::string cleanLogText(std::string_view text);

// "HH:MM:SS" of the local time now.
std::string localClockTime();

}  // namespace quorva
