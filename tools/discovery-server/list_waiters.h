// Requests for a group's list that wait for it to change (the live-list
// extension of /peers): each waits here as its socket alone, handed over by
// the connection's thread, which goes back to serving others. One thread
// watches every waiting socket; it answers a waiter when its group's list
// differs from the version the caller knew, with 304 when the wait ends
// first, and forgets one whose caller went away. Changes made here wake the
// group's waiters at once; every group with waiters is also looked at again
// every `recheck`, so a change that another instance made to a shared table
// shows without a local event. Waiters are capped per source address first,
// then in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/per_address.h"
#include "list_cache.h"
#include "socket_poller.h"

namespace quorva {

class ListWaiters {
public:
    using Clock = std::chrono::steady_clock;
    // The group's list as /peers sends it, with its version, from whatever
    // store holds it; none while the store cannot be reached (the waiters
    // then wait on). Every waiter answered with it shares its bytes.
    using ListOf = std::function<ListCache::Shared(const std::string& group)>;

    struct Options {
        std::size_t perAddress = 64;
        std::size_t total = 4096;
        std::chrono::milliseconds recheck{500};
        std::chrono::milliseconds writeLimit{10000};  // to write an answer out
    };

    ListWaiters(Options options, ListOf listOf);
    ~ListWaiters();
    ListWaiters(const ListWaiters&) = delete;
    ListWaiters& operator=(const ListWaiters&) = delete;

    // A place for one more waiter from `source`, or none when its share or
    // the total is taken (the request is then answered 429).
    std::optional<QuotaTicket> admit(const std::string& source);
    // Takes over `socket` (an accepted connection whose request has been
    // read) until it is answered: 200 with the list when the group's version
    // is no longer `etag`, 304 at `deadline`.
    void park(QuotaTicket ticket, std::intptr_t socket, std::string group, std::string etag, Clock::time_point deadline);
    // Something in `group` changed here.
    void changed(const std::string& group);
    // Answers nobody further and closes every socket held.
    void stop();

    std::size_t waiting();

private:
    struct Waiter {
        QuotaTicket ticket;
        std::intptr_t socket;
        std::string group;
        std::string etag;
        Clock::time_point deadline;
        std::string out;  // the answer's head, once there is one
        ListCache::Shared list;  // and the list it carries
        std::size_t sent = 0;  // of both
    };

    void run();
    void adopt(std::vector<std::unique_ptr<Waiter>> arrived, std::set<std::string>& due);
    void check(const std::set<std::string>& groups);
    void answer(std::intptr_t socket, std::string head, ListCache::Shared list, Clock::time_point now);
    void send(Waiter& w);
    void close(std::intptr_t socket);

    Options options_;
    ListOf listOf_;
    AddressQuota quota_;

    // Handed over to the loop.
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Waiter>> arrived_;
    std::set<std::string> changed_;

    // The loop's own.
    SocketPoller poller_;
    std::map<std::intptr_t, std::unique_ptr<Waiter>> waiters_;  // socket -> waiter, waiting or being answered
    std::map<std::string, std::set<std::intptr_t>> byGroup_;     // waiting ones only
    Clock::time_point lastRecheck_;
    std::thread loop_;
};

}  // namespace quorva
