/*
 * Keeps waiting control connections grouped by device id, oldest first, so that a request can be
 * matched to the newest fitting one. One mutex guards the map, and the methods only hand back
 * shared pointers, leaving writes and closing to the caller outside that lock. No device keeps an
 * empty list, which find relies on.
 */
#include "waiting_devices.h"

#include <algorithm>
#include <set>

namespace quorva::relay {

bool ControlLink::send(const std::string& line, std::chrono::milliseconds limit) {
    std::lock_guard lock(writeMutex);
    // Set under the lock, so the limit covers this write alone and not the wait for another
    // writer.
    link.connection->setWriteDeadline(platform::Clock::now() + limit);
    return !link.connection->writeAll(line.data(), line.size());
}

std::vector<std::shared_ptr<ControlLink>> WaitingDevices::add(std::shared_ptr<ControlLink> control) {
    std::lock_guard lock(mutex_);
    auto& list = byDevice_[control->deviceId];
    std::vector<std::shared_ptr<ControlLink>> pushedOut;
    auto sameKey = [&](const auto& other) { return other->fingerprint == control->fingerprint; };
    // Other keys of the device don't count. With perKey_ 2 and two matches, one is pushed out and
    // the newcomer makes two again; perKey_ must be at least 1.
    while (static_cast<std::size_t>(std::count_if(list.begin(), list.end(), sameKey)) >= perKey_) {
        auto oldest = std::find_if(list.begin(), list.end(), sameKey);
        pushedOut.push_back(*oldest);
        list.erase(oldest);
    }
    list.push_back(std::move(control));
    return pushedOut;
}

void WaitingDevices::remove(const ControlLink* control) {
    std::lock_guard lock(mutex_);
    auto it = byDevice_.find(control->deviceId);
    if (it == byDevice_.end()) return;
    // Matches by address, so removing a control already pushed out or taken changes nothing.
    std::erase_if(it->second, [&](const auto& other) { return other.get() == control; });
    if (it->second.empty()) byDevice_.erase(it);
}

std::shared_ptr<ControlLink> WaitingDevices::takeOldestFrom(const std::string& limitKey) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<ControlLink> oldest;
    // The map is ordered by device id, so age across devices comes from number, lowest first.
    for (const auto& [id, list] : byDevice_)
        for (const auto& control : list)
            if (control->link.limitKey == limitKey && (!oldest || control->number < oldest->number)) oldest = control;
    if (oldest) {
        auto& list = byDevice_[oldest->deviceId];
        std::erase(list, oldest);
        if (list.empty()) byDevice_.erase(oldest->deviceId);
    }
    return oldest;
}

std::variant<std::shared_ptr<ControlLink>, Refusal> WaitingDevices::find(const std::string& deviceId,
                                                                          const std::string& fingerprint) const {
    std::lock_guard lock(mutex_);
    auto it = byDevice_.find(deviceId);
    if (it == byDevice_.end()) return Refusal::notWaiting;
    const auto& list = it->second;
    if (fingerprint.empty()) {
        std::set<std::string> keys;
        for (const auto& control : list) keys.insert(control->fingerprint);
        // Without a fingerprint, several controls are fine if they share one key.
        if (keys.size() > 1) return Refusal::ambiguousDevice;
        return list.back();
    }
    for (auto control = list.rbegin(); control != list.rend(); ++control)
        if ((*control)->fingerprint == fingerprint) return *control;
    return Refusal::notWaiting;
}

}  // namespace quorva::relay
