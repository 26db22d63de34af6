// Connections turned away at the door, before a thread of their own: each
// gets its ERR line and the end of sending at once, then is kept open a
// little while its own bytes are read and dropped, so closing it does not
// reset the connection before the client has read why. Bounded: when full,
// the oldest is closed at once.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "relay_link.h"
#include "relay/relay_protocol.h"

namespace quorva::relay {

class Lingering {
public:
    Lingering();
    ~Lingering();
    Lingering(const Lingering&) = delete;
    Lingering& operator=(const Lingering&) = delete;

    void add(RelayLink link, Refusal refusal);

private:
    struct Entry {
        RelayLink link;
        std::chrono::steady_clock::time_point until;
    };
    void run();
    // Drops what arrived; true when the stream has ended (or failed).
    static bool drained(const RelayLink& link);

    std::mutex mutex_;
    std::deque<Entry> entries_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorva::relay
