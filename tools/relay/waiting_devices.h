// The devices that proved their key and wait, each on its control
// connection. A slot is the pair (device id, key); the rule for which slot a
// request reaches is in relay/relay_protocol.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capped_counter.h"
#include "relay_link.h"
#include "relay/relay_protocol.h"

namespace quorva::relay {

struct ControlLink {
    RelayLink link;
    std::string deviceId;
    std::string fingerprint;  // hex SHA-256 of the proven key
    std::uint64_t number = 0;  // for the log
    CountHeld held;            // its place among the control connections
    std::mutex writeMutex;     // lines come from the control thread and from senders

    // Writes one line by `limit`; false when the device is gone.
    bool send(const std::string& line, std::chrono::milliseconds limit);
};

class WaitingDevices {
public:
    explicit WaitingDevices(std::size_t perKey) : perKey_(perKey) {}

    // Adds `control`; returns the oldest controls of the same slot that it
    // pushes past the cap, for the caller to close.
    std::vector<std::shared_ptr<ControlLink>> add(std::shared_ptr<ControlLink> control);
    void remove(const ControlLink* control);
    // Takes the oldest control that came from `limitKey` off the list, for
    // the caller to end; none when there is none.
    std::shared_ptr<ControlLink> takeOldestFrom(const std::string& limitKey);
    // The newest control of the slot a request reaches, or the refusal.
    std::variant<std::shared_ptr<ControlLink>, Refusal> find(const std::string& deviceId,
                                                              const std::string& fingerprint) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<ControlLink>>> byDevice_;  // oldest first
    std::size_t perKey_;
};

}  // namespace quorva::relay
