// Accepted connections, each served on a thread of its own so that a slow
// or long one (an event stream, a transfer that waits for a decision) never
// holds up the others; at most so many at a time from one source address, so
// that one host can never take the slots of everybody else, and at most so
// many from all addresses together, which protects the machine.
//
// The servers differ in what they do around this: how a refusal is worded,
// and what becomes of a connection when the OS has no thread to spare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/per_address.h"

namespace quorva {

class ConnectionThreads {
public:
    using Refusal = AddressQuota::Refusal;

    // What becomes of a connection when the OS refuses a new thread.
    enum class WithoutThread {
        drop,     // not served: the task is dropped, and with it whatever it owns
        standby,  // served on a standby thread made up front, one after another
    };

    struct Options {
        std::size_t perAddress = std::numeric_limits<std::size_t>::max();
        std::size_t total = std::numeric_limits<std::size_t>::max();
        WithoutThread withoutThread = WithoutThread::drop;
        // Hears that the OS refused a thread, before the connection is handled
        // as `withoutThread` says.
        std::function<void(const std::system_error&)> noThread{};
        // A refusal is reported at most once per address and this interval.
        std::chrono::steady_clock::duration reportInterval = std::chrono::minutes(1);
    };

    // Hears of a refused connection (which cap was full).
    using RefusalReport = std::function<void(Refusal)>;

    explicit ConnectionThreads(Options options);
    // Stops and waits for every connection.
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Serves a connection from `address` on a thread of its own; its slot is
    // held until `serve` returns. False when it is not served: a cap is full
    // (`report` hears of it, at most once per address and interval), stop()
    // came first, or there was no thread and the connection was dropped. Then
    // `serve` never ran and is gone; a connection it did not own is the
    // caller's to close.
    bool run(const std::string& address, std::function<void()> serve, const RefusalReport& report = {});

    // Waits until every connection served has ended; further ones may come.
    void waitIdle();
    // The same within `limit`; true when idle.
    bool waitIdleFor(std::chrono::milliseconds limit);
    // Refuses every further connection, waits until every connection served
    // has ended, then joins every thread.
    void stop();

    // Waits until fewer connections than the cap for all are served, at
    // most `limit`; true when there is room.
    bool waitForRoom(std::chrono::milliseconds limit);

    // Connections being served now.
    std::size_t running() const;

private:
    using Task = std::shared_ptr<std::function<void()>>;

    void startPooled(const Task& task);
    void joinEnded();
    void finish(const Task& task);
    void runPooled(std::list<std::thread>::iterator self, Task task);
    void runStandby();

    Options options_;
    AddressQuota quota_;
    OncePer refusalReported_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    bool stopped_ = false;
    bool closing_ = false;
    std::list<std::thread> pool_;   // threads serving a connection
    std::list<std::thread> ended_;  // threads that have ended, to be joined
    std::deque<Task> standbyQueue_;
    std::thread standby_;
};

}  // namespace quorva
