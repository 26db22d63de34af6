// The activity log: the newest 200 formatted lines in memory, each also
// published as "log_added" and handed to the dashboard without waiting.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_queue.h"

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

    // Category is one of "System", "Error", "Warning", "Success", "Incoming".
    void writeLog(std::string_view message, std::string_view category);

    std::vector<std::string> lines() const;
    void clear();

    // From now on every line is also posted to `queue` (the dashboard's).
    void attachDashboard(std::shared_ptr<MessageQueue<logMsg>> queue);
    void detachDashboard();

private:
    Broker* broker_;
    mutable std::mutex logLock_;
    std::deque<std::string> activityLog_;
    std::mutex dashboardMutex_;
    std::shared_ptr<MessageQueue<logMsg>> dashboard_;
};

// "HH:MM:SS" of the local time now.
std::string localClockTime();

}  // namespace quorva
