// Sessions a sender asked for whose device has not yet opened its data
// connection, by token. The sender's thread waits here; the data
// connection's thread hands its link over and leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay_link.h"

namespace quorva::relay {

class PendingSessions {
public:
    // A fresh random token for a session.
    std::optional<std::string> open();
    // Hands the data connection to the waiting sender; false (and the link
    // back) when no session waits under the token.
    bool deliver(const std::string& token, RelayLink& link);
    // Waits for the data connection until `deadline`; the token is gone
    // afterwards either way.
    std::optional<RelayLink> await(const std::string& token, std::chrono::steady_clock::time_point deadline);

private:
    struct Waiting {
        std::optional<RelayLink> data;
    };
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, Waiting> waiting_;
};

}  // namespace quorva::relay
