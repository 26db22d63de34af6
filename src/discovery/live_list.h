// A discovery server may offer live lists: its /peers answers then carry
// "X-Quorva-Live-List: 1" and the list's version in ETag, and a request with
// `wait` and that version in If-None-Match is answered only when the group's
// list changes (or with 304 when the wait ends first). Between the described
// 30-second polls, a client keeps one such request open, so a client that
// comes or goes shows within about a second. Against a server that does not
// offer it, nothing is sent here at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorva {

inline constexpr const char* liveListOffer = "X-Quorva-Live-List";

class LiveList {
public:
    // Hears of every new list (the body of a 200 answer).
    using OnList = std::function<void(const std::string& body)>;

    explicit LiveList(OnList onList, std::chrono::seconds wait = std::chrono::seconds(25))
        : onList_(std::move(onList)), wait_(wait) {}
    ~LiveList() { stop(); }
    LiveList(const LiveList&) = delete;
    LiveList& operator=(const LiveList&) = delete;

    // After a fetch of `url`: follow the list from version `etag` when the
    // answer offered live lists, or stop following (empty `etag`). A request
    // for an earlier address is abandoned, and its answer never delivered.
    void follow(const std::string& url, const std::string& etag);
    // Stops following any address but `url` (the settings changed).
    void keepOnly(const std::string& url);
    // Ends the waiting request and the task; nothing is delivered after.
    void stop();

private:
    void run();
    // One waiting request for generation `gen`; false when it failed.
    bool waitOnce(const std::string& url, const std::string& etag, std::uint64_t gen);
    bool current(std::uint64_t gen);

    OnList onList_;
    std::chrono::seconds wait_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string url_;
    std::string etag_;
    std::uint64_t generation_ = 0;  // moves on with every new address
    std::mutex delivering_;         // a list is handed on whole or not at all
    std::thread task_;
};

}  // namespace quorva
