#include "reachability_checker.h"

#include <iterator>
#include <variant>

#include "core/per_address.h"
#include "platform/socket.h"

namespace quorva {
namespace {

constexpr auto kSourceWindow = std::chrono::minutes(1);
// How often the remembered answers and sources are swept; between sweeps a
// stale answer is still recognised as stale by its time.
constexpr auto kCleanUpEvery = std::chrono::seconds(10);
// Answers kept at most; the sources are kept to core's count of addresses.
constexpr std::size_t maxRememberedAnswers = 4 * maxTrackedAddresses;

bool tcpConnects(const std::string& ip, int port, std::chrono::milliseconds limit) {
    auto result = platform::TcpConnection::connect(ip, port, limit);
    return std::holds_alternative<std::unique_ptr<platform::TcpConnection>>(result);
}

}  // namespace

ReachabilityChecker::ReachabilityChecker(Options options) : options_(std::move(options)) {
    if (!options_.dial) options_.dial = tcpConnects;
    lastCleanUp_ = now();
    for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

ReachabilityChecker::~ReachabilityChecker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& attempt : waiting_) attempt->done = true;
        waiting_.clear();
    }
    queued_.notify_all();
    finished_.notify_all();
    for (auto& worker : workers_) worker.join();
}

bool ReachabilityChecker::check(const std::string& source, const std::string& ip, int port) {
    const std::string address = "[" + ip + "]:" + std::to_string(port);
    std::unique_lock lock(mutex_);
    const auto t = now();
    forgetOld(t);
    if (!admit(source, address, t)) return false;
    if (auto known = results_.find(address); known != results_.end() && t - known->second.at < options_.keepResult)
        return known->second.reachable;

    std::shared_ptr<Attempt> attempt;
    if (auto it = running_.find(address); it != running_.end()) {
        attempt = it->second;  // someone asked for the same address a moment ago
    } else {
        if (stopping_ || waiting_.size() >= options_.maxWaiting) return false;
        attempt = std::make_shared<Attempt>();
        attempt->address = address;
        attempt->ip = ip;
        attempt->port = port;
        running_[address] = attempt;
        waiting_.push_back(attempt);
        queued_.notify_one();
    }
    finished_.wait_for(lock, 2 * options_.limit, [&] { return attempt->done; });
    return attempt->done && attempt->reachable;
}

std::size_t ReachabilityChecker::remembered() {
    std::lock_guard lock(mutex_);
    return results_.size() + sources_.size() + running_.size();
}

bool ReachabilityChecker::admit(const std::string& source, const std::string& address, Clock::time_point t) {
    if (!sources_.count(source) && sources_.size() >= maxTrackedAddresses) {
        lastCleanUp_ = t - kCleanUpEvery;
        forgetOld(t);
        // Every source asked within the minute: a new one waits like one
        // that has used up its count, so changing addresses gains nothing.
        if (sources_.size() >= maxTrackedAddresses) return false;
    }
    auto& asked = sources_[source];
    std::erase_if(asked, [&](const auto& entry) { return t - entry.second >= kSourceWindow; });
    if (asked.count(address)) return true;
    if (asked.size() >= options_.addressesPerSourcePerMinute) {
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
        const bool reachable = options_.dial(attempt->ip, attempt->port, options_.limit);
        lock.lock();
        attempt->done = true;
        attempt->reachable = reachable;
        remember(attempt->address, reachable);
        running_.erase(attempt->address);
        finished_.notify_all();
    }
}

}  // namespace quorva
