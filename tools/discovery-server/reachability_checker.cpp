/*
 * Answers whether an address accepts TCP connections, sharing one dial among all who ask
 * meanwhile. `checkAsync` settles a request at once if it is refused or its answer is remembered;
 * otherwise it joins or queues an `Attempt`, which a worker dials and then reports. `watchLate`
 * answers callers whose deadline passes first. All shared state is under `mutex_`, and whoever
 * takes a `Caller` out of its attempt under that lock is the one to call its `done`, after letting
 * the lock go.
 */
#include "reachability_checker.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <variant>

#include "core/per_address.h"
#include "platform/socket.h"
#include "core/limit_key.h"

namespace quorva {
namespace {

constexpr auto kSourceWindow = std::chrono::minutes(1);
// How often the remembered answers and sources are swept; between sweeps a
// stale answer is still recognised as stale by its time.
constexpr auto kCleanUpEvery = std::chrono::seconds(10);
// Answers kept at most; the sources are kept to core's count of addresses.
constexpr std::size_t maxRememberedAnswers = 4 * maxTrackedAddresses;

// Only the outcome counts: a connection that was made is dropped with `result`.
bool tcpConnects(const std::string& ip, int port, std::chrono::milliseconds limit) {
    auto result = platform::TcpConnection::connect(ip, port, limit);
    return std::holds_alternative<std::unique_ptr<platform::TcpConnection>>(result);
}

}  // namespace

ReachabilityChecker::ReachabilityChecker(Options options) : options_(std::move(options)) {
    // Set before any worker starts, since workers read `dial` without the lock.
    if (!options_.dial) options_.dial = tcpConnects;
    lastCleanUp_ = now();
    for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
    late_ = std::thread([this] { watchLate(); });
}

ReachabilityChecker::~ReachabilityChecker() { stop(); }

void ReachabilityChecker::stop() {
    std::vector<Caller> callers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [address, attempt] : running_)
            for (auto& c : attempt->callers) callers.push_back(std::move(c));
        running_.clear();
        waiting_.clear();
    }
    queued_.notify_all();
    finished_.notify_all();
    // A worker in the middle of a dial is waited for, so this can take as long as that dial does.
    // The callers gathered above are answered after the joins.
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    if (late_.joinable()) late_.join();
    for (auto& c : callers) c.done(false);
}

bool ReachabilityChecker::check(const std::string& source, const std::string& ip, int port) {
    // Shared because `Done` is a `std::function`, which needs a copyable target, and a promise can
    // only be moved.
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    checkAsync(source, ip, port, [answer](bool reachable) { answer->set_value(reachable); });
    return result.get();
}

void ReachabilityChecker::checkAsync(const std::string& source, const std::string& ip, int port, Done done) {
    const std::string address = "[" + ip + "]:" + std::to_string(port);
    std::unique_lock lock(mutex_);
    const auto t = now();
    forgetOld(t);
    auto answerNow = [&](bool reachable) {
        // Unlocked first, so that `done` may call back into the checker; the mutex is not
        // recursive.
        lock.unlock();
        done(reachable);
    };
    // Admission comes before the lookup, so an address with a remembered answer also counts
    // against the source.
    if (stopping_ || !admit(limitKey(source), address, t)) return answerNow(false);
    if (auto known = results_.find(address); known != results_.end() && t - known->second.at < options_.keepResult)
        return answerNow(known->second.reachable);

    std::shared_ptr<Attempt> attempt;
    if (auto it = running_.find(address); it != running_.end()) {
        attempt = it->second;  // someone asked for the same address a moment ago
    } else {
        // Only a new dial needs room in the queue; joining a running one works even when it is
        // full.
        if (waiting_.size() >= options_.maxWaiting) return answerNow(false);
        attempt = std::make_shared<Attempt>();
        attempt->address = address;
        attempt->ip = ip;
        attempt->port = port;
        running_[address] = attempt;
        waiting_.push_back(attempt);
        queued_.notify_one();
    }
    // The lock is still held, so the worker woken above cannot take the attempt before this caller
    // is in it. Time in the queue counts: with a limit of 2000 ms the deadline is 4 s from now.
    attempt->callers.push_back({std::move(done), Clock::now() + 2 * options_.limit});
}

std::size_t ReachabilityChecker::remembered() {
    std::lock_guard lock(mutex_);
    return results_.size() + sources_.size() + running_.size();
}

bool ReachabilityChecker::admit(const std::string& source, const std::string& address, Clock::time_point t) {
    if (!sources_.count(source) && sources_.size() >= maxTrackedAddresses) {
        // Setting the last sweep back by the full interval makes `forgetOld` sweep now.
        lastCleanUp_ = t - kCleanUpEvery;
        forgetOld(t);
        // Every source asked within the minute: a new one waits like one
        // that has used up its count, so changing addresses gains nothing.
        if (sources_.size() >= maxTrackedAddresses) return false;
    }
    auto& asked = sources_[source];
    std::erase_if(asked, [&](const auto& entry) { return t - entry.second >= kSourceWindow; });
    // A repeat is free and keeps its first time. With a cap of 32, the 33rd different address
    // within a minute is refused, while the first 32 may be asked for again.
    if (asked.count(address)) return true;
    if (asked.size() >= options_.addressesPerSourcePerMinute) {
        // Reached with a cap of zero: the entry just created would otherwise take up a tracked
        // place.
        if (asked.empty()) sources_.erase(source);
        return false;
    }
    asked.emplace(address, t);
    return true;
}

void ReachabilityChecker::forgetOld(Clock::time_point t) {
    if (t - lastCleanUp_ < kCleanUpEvery) return;
    lastCleanUp_ = t;
    std::erase_if(results_, [&](const auto& entry) { return t - entry.second.at >= options_.keepResult; });
    for (auto it = sources_.begin(); it != sources_.end();) {
        std::erase_if(it->second, [&](const auto& entry) { return t - entry.second >= kSourceWindow; });
        it = it->second.empty() ? sources_.erase(it) : std::next(it);
    }
}

void ReachabilityChecker::remember(const std::string& address, bool reachable) {
    const auto t = now();
    // Replacing an answer needs no room; only a new address can meet the cap.
    if (!results_.count(address) && results_.size() >= maxRememberedAnswers) {
        lastCleanUp_ = t - kCleanUpEvery;
        forgetOld(t);
        if (results_.size() >= maxRememberedAnswers) return;  // dialled again next time
    }
    results_[address] = Result{reachable, t};
}

void ReachabilityChecker::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        auto attempt = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        // Dialled without the lock. The attempt stays in `running_`, so others asking for this
        // address join it.
        const bool reachable = options_.dial(attempt->ip, attempt->port, options_.limit);
        lock.lock();
        if (stopping_) return;  // stop() has answered its callers
        // Remembering the answer and ending the attempt happen under one lock, so a request in
        // between does not start a second dial while the answer is kept.
        remember(attempt->address, reachable);
        running_.erase(attempt->address);
        auto callers = std::move(attempt->callers);
        lock.unlock();
        for (auto& c : callers) c.done(reachable);
        lock.lock();
    }
}

void ReachabilityChecker::watchLate() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        finished_.wait_for(lock, std::chrono::milliseconds(50));
        const auto t = Clock::now();
        std::vector<Caller> late;
        for (auto& [address, attempt] : running_) {
            // Moves overdue callers to the back, keeping the order. At 4.1 s, a caller due at 4.0
            // s is taken out and one due at 4.5 s stays. The dial goes on, and its answer is still
            // remembered.
            auto over = std::stable_partition(attempt->callers.begin(), attempt->callers.end(),
                                              [&](const Caller& c) { return t < c.deadline; });
            std::move(over, attempt->callers.end(), std::back_inserter(late));
            attempt->callers.erase(over, attempt->callers.end());
        }
        if (late.empty()) continue;
        lock.unlock();
        for (auto& c : late) c.done(false);
        lock.lock();
    }
}

}  // namespace quorva
