// What becomes of one datagram heard on the local network: read only within
// the rate its source address is allowed, checked strictly, and put into the
// table of LAN clients when it announces a client of our group. Everything
// else is dropped without an answer; a log line tells about it at most once
// a minute per source address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/per_address.h"
#include "discovery/lan_peers.h"

namespace quorva {

class ActivityLog;

struct LanIntakeLimits {
    // Datagrams read per source address: a client announces every 10 s and
    // answers queries at most once a second.
    double perSecond = 4;
    double burst = 8;
};

struct LanHeard {
    bool listed = false;       // a listed client was heard (its time moved on)
    bool listChanged = false;  // a client came or changed what is shown
    bool queried = false;      // someone asked everyone to announce themselves
};

class LanIntake {
public:
    using Clock = std::chrono::steady_clock;

    LanIntake(ActivityLog& log, std::string ownUUID, LanPeers& peers, LanIntakeLimits limits = {});

    // `truncated`: the datagram was larger than what was read of it.
    LanHeard take(std::string_view datagram, bool truncated, const std::string& from, const std::string& group,
                  Clock::time_point now = Clock::now());

private:
    void note(const std::string& from, const std::string& line, Clock::time_point now);

    ActivityLog& log_;
    std::string ownUUID_;
    LanPeers& peers_;
    AddressRate rate_;
    OncePer lines_{std::chrono::minutes(1)};
};

}  // namespace quorva
