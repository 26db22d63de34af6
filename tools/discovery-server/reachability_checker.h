// Whether a registering client's TCP port answers. The dialling runs on a few
// workers of its own, never on the threads that serve requests, so clients
// that name silent hosts cannot hold up anybody else; each address's answer
// is kept for a while, and one source may have only so many different
// addresses dialled per minute, so the server is no use as a port scanner.
// What it remembers is bounded: sources to core's count of tracked
// addresses, answers to a few times that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorva {

class ReachabilityChecker {
public:
    using Clock = std::chrono::steady_clock;
    // True when ip:port accepted a TCP connection within `limit`.
    using Dialler = std::function<bool(const std::string& ip, int port, std::chrono::milliseconds limit)>;

    struct Options {
        std::chrono::milliseconds limit{2000};  // one connection attempt
        std::size_t workers = 4;                 // attempts at the same time
        std::size_t maxWaiting = 64;             // attempts queued behind them
        std::chrono::seconds keepResult{30};
        std::size_t addressesPerSourcePerMinute = 32;
        Dialler dial;                            // empty: a plain TCP connect
        std::function<Clock::time_point()> clock;  // empty: the steady clock
    };

    explicit ReachabilityChecker(Options options);
    ~ReachabilityChecker();
    ReachabilityChecker(const ReachabilityChecker&) = delete;
    ReachabilityChecker& operator=(const ReachabilityChecker&) = delete;

    // Asked on behalf of `source` (the address the request came from). Waits
    // for the answer at most twice the dial limit; an address the source may
    // not have dialled any more, a full queue or an answer that comes too
    // late all count as not reachable.
    bool check(const std::string& source, const std::string& ip, int port);
    // The same without waiting: `done` is called exactly once, at once when
    // the answer is known, else from a worker when the dial ends, with false
    // when it has not ended within twice the dial limit or the checker stops.
    using Done = std::function<void(bool reachable)>;
    void checkAsync(const std::string& source, const std::string& ip, int port, Done done);
    // Dials nothing more and answers every waiting caller with false.
    void stop();

    // Addresses and sources remembered right now (for tests of the clean-up).
    std::size_t remembered();

private:
    struct Caller {
        Done done;
        Clock::time_point deadline;  // by the steady clock, however `clock` runs
    };
    struct Attempt {
        std::string address;
        std::string ip;
        int port = 0;
        std::vector<Caller> callers;
    };
    struct Result {
        bool reachable = false;
        Clock::time_point at;
    };

    Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
    bool admit(const std::string& source, const std::string& address, Clock::time_point now);
    void forgetOld(Clock::time_point now);
    void remember(const std::string& address, bool reachable);
    void work();
    // Answers callers whose attempt takes too long.
    void watchLate();

    Options options_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    bool stopping_ = false;
    std::deque<std::shared_ptr<Attempt>> waiting_;
    std::map<std::string, std::shared_ptr<Attempt>> running_;  // address -> attempt, queued or dialling
    std::map<std::string, Result> results_;                     // address -> last answer
    std::map<std::string, std::map<std::string, Clock::time_point>> sources_;  // source -> address -> first asked
    Clock::time_point lastCleanUp_;
    std::vector<std::thread> workers_;
    std::thread late_;
};

}  // namespace quorva
