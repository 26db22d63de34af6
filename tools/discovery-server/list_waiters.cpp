/*
 * Keeps HTTP requests open until a group's list changes, and writes the answers from one loop
 * thread. Other threads leave work behind under `mutex_`: `park` adds to `arrived_` and `changed`
 * to `changed_`. A pass of `run` swaps both out, adopts the newcomers, compares versions for the
 * groups that are due, ends overdue waits and then polls the sockets. `waiters_`, `byGroup_` and
 * `poller_` belong to the loop and have no lock, so `stop` touches them only after joining it.
 */
#include "list_waiters.h"

#include <algorithm>

#include "list_version.h"
#include "platform/borrowed_socket.h"
#include "platform/socket.h"
#include "core/limit_key.h"

namespace quorva {
namespace {

// How soon the loop notices a change made here or a new waiter.
constexpr auto slice = std::chrono::milliseconds(20);

// The head of an answer whose body (`bodyBytes`) follows it.
std::string httpHead(const char* statusLine, const std::string& etag, std::size_t bodyBytes) {
    // The first digit decides the shape: a 200 gets a content type and a length, while a 304 has
    // no body and names neither.
    std::string text = std::string("HTTP/1.1 ") + statusLine + "\r\n";
    if (statusLine[0] == '2') text += "Content-Type: application/json\r\n";
    text += "ETag: " + etag + "\r\n" + liveListHeader + ": 1\r\n";
    if (statusLine[0] == '2') text += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
    text += "Connection: close\r\n\r\n";
    return text;
}

}  // namespace

// The thread starts in this list, so `loop_` is the last member declared: what `run` reads is
// already built by then. A limit of zero is raised to one.
ListWaiters::ListWaiters(Options options, ListOf listOf)
    : options_(options),
      listOf_(std::move(listOf)),
      quota_(std::max<std::size_t>(options.perAddress, 1), std::max<std::size_t>(options.total, 1)),
      lastRecheck_(Clock::now()),
      loop_([this] { run(); }) {}

ListWaiters::~ListWaiters() { stop(); }

std::optional<QuotaTicket> ListWaiters::admit(const std::string& source) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
    }
    auto grant = takeTicket(quota_, limitKey(source));
    if (grant.refusal != AddressQuota::Refusal::none) return std::nullopt;
    return std::move(grant.ticket);
}

void ListWaiters::park(QuotaTicket ticket, std::intptr_t socket, std::string group, std::string etag,
                       Clock::time_point deadline) {
    auto w = std::make_unique<Waiter>(Waiter{std::move(ticket), socket, std::move(group), std::move(etag), deadline, {}, 0});
    std::lock_guard lock(mutex_);
    // Once the flag is set no pass would collect the waiter, so its socket is closed here instead
    // of queued.
    if (stopping_) {
        platform::TcpConnection(socket).shutdown();
        return;
    }
    arrived_.push_back(std::move(w));
}

void ListWaiters::changed(const std::string& group) {
    std::lock_guard lock(mutex_);
    changed_.insert(group);
}

void ListWaiters::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // The loop must be gone before its maps are touched. `arrived_` needs no lock by now, because
    // `park` adds nothing once `stopping_` is set.
    if (loop_.joinable()) loop_.join();
    for (auto& w : arrived_) platform::TcpConnection(w->socket).shutdown();
    arrived_.clear();
    while (!waiters_.empty()) close(waiters_.begin()->first);
}

std::size_t ListWaiters::waiting() { return static_cast<std::size_t>(quota_.held()); }

void ListWaiters::run() {
    for (;;) {
        std::vector<std::unique_ptr<Waiter>> arrived;
        std::set<std::string> due;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Swapping keeps the lock short: list lookups and socket writes below run without it,
            // and a change reported meanwhile lands in `changed_` for the next pass.
            arrived.swap(arrived_);
            due.swap(changed_);
        }
        adopt(std::move(arrived), due);
        auto now = Clock::now();
        if (now - lastRecheck_ >= options_.recheck) {
            lastRecheck_ = now;
            for (const auto& [group, sockets] : byGroup_) due.insert(group);
        }
        check(due);
        // The wait ended unchanged, or the answer took too long to go out.
        std::vector<std::intptr_t> over;
        // Collected first, because `answer` and `close` can erase from `waiters_`.
        for (const auto& [socket, w] : waiters_)
            if (now >= w->deadline) over.push_back(socket);
        for (auto socket : over) {
            auto& w = *waiters_.at(socket);
            // An empty `out` means still waiting: it gets its 304 and a fresh deadline for
            // writing. A waiter with `out` set has used up that second deadline and is dropped.
            if (w.out.empty()) answer(socket, httpHead("304 Not Modified", w.etag, 0), nullptr, now);
            else close(socket);
        }
        for (const auto& e : poller_.wait(slice)) {
            auto it = waiters_.find(e.handle);
            if (it == waiters_.end()) continue;
            // A caller that waits sends nothing more: readable means it went
            // away (or broke the exchange), and its place is given back.
            if (e.readable) close(e.handle);
            else if (e.writable) send(*it->second);
        }
    }
}

void ListWaiters::adopt(std::vector<std::unique_ptr<Waiter>> arrived, std::set<std::string>& due) {
    for (auto& w : arrived) {
        const auto socket = w->socket;
        // The list may have changed between the request's look and now.
        due.insert(w->group);
        byGroup_[w->group].insert(socket);
        poller_.watch(socket, false);
        // The move comes last, since it empties `w`, whose group is read above.
        waiters_[socket] = std::move(w);
    }
}

void ListWaiters::check(const std::set<std::string>& groups) {
    const auto now = Clock::now();
    for (const auto& group : groups) {
        auto members = byGroup_.find(group);
        if (members == byGroup_.end()) continue;
        const ListCache::Shared listed = listOf_(group);
        if (!listed) continue;
        // Gathered first, because `answer` erases from `members->second` and, with the last
        // waiter, the group itself.
        std::vector<std::intptr_t> changed;
        for (auto socket : members->second)
            if (waiters_.at(socket)->etag != listed->etag) changed.push_back(socket);
        for (auto socket : changed) answer(socket, httpHead("200 OK", listed->etag, listed->body.size()), listed, now);
    }
}

void ListWaiters::answer(std::intptr_t socket, std::string head, ListCache::Shared list, Clock::time_point now) {
    auto& w = *waiters_.at(socket);
    // Leaving the group here keeps a later change from answering the same socket again.
    if (auto g = byGroup_.find(w.group); g != byGroup_.end()) {
        g->second.erase(socket);
        if (g->second.empty()) byGroup_.erase(g);
    }
    w.out = std::move(head);
    w.list = std::move(list);
    w.deadline = now + options_.writeLimit;
    // `send` may close the socket and destroy `w`, so nothing may use `w` after this.
    send(w);
}

void ListWaiters::send(Waiter& w) {
    const std::size_t total = w.out.size() + (w.list ? w.list->body.size() : 0);
    // `sent` counts through head and body as one stream. With a head of 100 bytes, a body of 1000
    // and 300 sent, the next byte is body offset 200 and 800 are left.
    while (w.sent < total) {
        const bool inHead = w.sent < w.out.size();
        const char* from = inHead ? w.out.data() + w.sent : w.list->body.data() + (w.sent - w.out.size());
        const std::size_t left = inHead ? w.out.size() - w.sent : total - w.sent;
        auto moved = platform::BorrowedSocket(w.socket).sendSome(from, left);
        if (moved.error) return close(w.socket);
        // The rest waits until the poller reports the socket writable; `run` then calls `send`
        // again, which resumes at `sent`.
        if (moved.wouldBlock || moved.count == 0) return poller_.watch(w.socket, true);
        w.sent += moved.count;
    }
    close(w.socket);
}

void ListWaiters::close(std::intptr_t socket) {
    auto it = waiters_.find(socket);
    if (it == waiters_.end()) return;
    if (auto g = byGroup_.find(it->second->group); g != byGroup_.end()) {
        g->second.erase(socket);
        if (g->second.empty()) byGroup_.erase(g);
    }
    // Forgotten before it is closed, since the system may give the same number to a new
    // connection.
    poller_.forget(socket);
    platform::TcpConnection(socket).shutdown();  // shuts the socket down and closes it
    waiters_.erase(it);
}

}  // namespace quorva
