/*
 * Runs one background thread that keeps a single long request open and hands each current 200 body
 * to the callback. A change of address through follow or keepOnly moves the generation on, which
 * is how a running request learns that it is stale. Where both locks are needed, delivering_ is
 * taken before mutex_.
 */
#include "discovery/live_list.h"

#include "platform/http_client.h"

namespace quorva {
namespace {

// After a failed wait, the next one starts only after this (or the next poll).
constexpr auto pauseAfterFailure = std::chrono::seconds(5);
// The answer may take the whole wait; the exchange gets a little more.
constexpr auto answerMargin = std::chrono::seconds(10);

}  // namespace

void LiveList::follow(const std::string& url, const std::string& etag) {
    std::lock_guard delivering(delivering_);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const std::string target = etag.empty() ? std::string() : url;
    // A new version of the same address keeps the generation, so a request already open is not
    // abandoned.
    if (target != url_) ++generation_;
    url_ = target;
    etag_ = etag;
    if (!task_.joinable() && !url_.empty()) task_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void LiveList::keepOnly(const std::string& url) {
    std::lock_guard delivering(delivering_);
    std::lock_guard lock(mutex_);
    if (url_.empty() || url_ == url) return;
    ++generation_;
    url_.clear();
    etag_.clear();
}

void LiveList::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++generation_;
    }
    wake_.notify_all();
    if (task_.joinable()) task_.join();
}

bool LiveList::current(std::uint64_t gen) {
    std::lock_guard lock(mutex_);
    return !stopping_ && gen == generation_;
}

void LiveList::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !url_.empty(); });
        if (stopping_) return;
        const std::string url = url_, etag = etag_;
        const auto gen = generation_;
        lock.unlock();
        const bool ok = waitOnce(url, etag, gen);
        lock.lock();
        // A moved generation ends the pause early: a new address does not pay for the old one's
        // failure.
        if (!ok) wake_.wait_for(lock, pauseAfterFailure, [&] { return stopping_ || generation_ != gen; });
    }
}

bool LiveList::waitOnce(const std::string& url, const std::string& etag, std::uint64_t gen) {
    platform::HttpClientRequest request;
    // The address must already carry a query. A wait of 25 gives "&wait=25" and a timeout of 35
    // seconds.
    request.url = url + "&wait=" + std::to_string(wait_.count());
    request.headers = {"If-None-Match: " + etag};
    request.timeout = wait_ + answerMargin;
    request.keepHeaders = {"ETag", liveListOffer};
    request.cancelled = [this, gen] { return !current(gen); };
    auto result = platform::httpRequest(request);
    if (!result.ok()) return false;
    if (result->status == 304) return true;
    if (result->status != 200) return false;
    std::lock_guard delivering(delivering_);
    // A stale answer is dropped but counts as success, so run goes on without a pause.
    if (!current(gen)) return true;
    const bool offered = result->header(liveListOffer) == "1" && !result->header("ETag").empty();
    {
        std::lock_guard lock(mutex_);
        etag_ = offered ? result->header("ETag") : std::string();
        // The empty address parks run until follow names one again.
        if (!offered) url_.clear();
    }
    // Runs with delivering_ held, so the callback must not call follow or keepOnly, which would
    // lock it again.
    onList_(result->body);
    return true;
}

}  // namespace quorva
