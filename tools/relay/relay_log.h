// The relay's log on standard output: ids, addresses and byte counts, never
// the bytes themselves. Refusals are counted and written once per kind per
// minute, so a flood cannot flood the log too.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "relay/relay_protocol.h"

namespace quorva::relay {

class RelayLog {
public:
    void line(const std::string& text);
    // `who`: the source address (limit key) and what it asked for.
    void refusal(Refusal refusal, const std::string& who);
    // Any other kind of turning away (a handshake that ran out of time),
    // under the same once-a-minute rule.
    void turnedAway(const std::string& kind, const std::string& text);

private:
    struct Quiet {
        std::chrono::steady_clock::time_point written;
        std::uint64_t since = 0;  // refusals of the kind not written since
    };
    std::mutex mutex_;
    std::map<std::string, Quiet> quiet_;
};

}  // namespace quorva::relay
