#include "bounded_http_server.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/borrowed_socket.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace quorva {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The library's accept loop hands every accepted socket to its task queue;
// this one passes it straight on to process_and_close_socket() on the accept
// loop itself, which decides there whether the connection is served, so a
// refused one never takes a thread or a slot. Shutting down waits for the
// connections being served.
class HandOver : public httplib::TaskQueue {
public:
    explicit HandOver(ConnectionThreads& threads) : threads_(threads) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { threads_.waitIdle(); }

private:
    ConnectionThreads& threads_;
};

// A connection's socket as the library reads and writes it. Reads fail once
// the request deadline has passed, and every wait ends soon after the server
// is told to stop.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, milliseconds readLimit, milliseconds writeLimit, std::function<bool()> stopping)
        : sock_(sock), borrowed_(static_cast<std::intptr_t>(sock)), readLimit_(readLimit), writeLimit_(writeLimit), stopping_(std::move(stopping)) {}

    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    // Waits up to `idle` for the first byte of the next request.
    bool awaitRequest(milliseconds idle) {
        return buffered() || waitFor(false, Clock::now() + idle);
    }

    bool is_readable() const override {
        return buffered() || waitFor(false, std::min(Clock::now() + readLimit_, deadline_));
    }
    bool is_writable() const override { return taken() || waitFor(true, Clock::now() + writeLimit_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            if (!is_readable()) return -1;
            auto moved = borrowed_.receiveSome(buffer_, sizeof buffer_);
            if (moved.error || moved.wouldBlock) return -1;
            if (moved.count == 0) return 0;
            begin_ = 0;
            end_ = moved.count;
        }
        std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    // Writes what fits now; the library calls again for the rest, and each
    // call waits until the socket takes bytes.
    ssize_t write(const char* ptr, size_t size) override {
        if (taken()) return static_cast<ssize_t>(size);
        if (!is_writable()) return -1;
        auto moved = borrowed_.sendSome(ptr, size);
        if (moved.error) return -1;
        return static_cast<ssize_t>(moved.count);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        describe(borrowed_.peerAddress(), ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        describe(borrowed_.localAddress(), ip, port);
    }
    socket_t socket() const override { return sock_; }

    // The socket is to leave the stream once the request is done: what the
    // library writes meanwhile is dropped.
    void takeOver(std::function<void(std::intptr_t)> to) { taker_ = std::move(to); }
    bool taken() const { return taker_ != nullptr; }
    void handOver() { taker_(static_cast<std::intptr_t>(sock_)); }

private:
    bool buffered() const { return begin_ < end_; }

    // Waits in short slices, so that a stopping server is noticed at once.
    bool waitFor(bool forWrite, Clock::time_point until) const {
        for (;;) {
            if (stopping_()) return false;
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            auto error = borrowed_.waitUntilReady(forWrite, static_cast<int>(std::min<long long>(left, 100)));
            if (!error) return true;
            if (error->kind != platform::SocketError::Kind::timeout) return false;
        }
    }

    static void describe(const std::optional<std::pair<std::string, int>>& address, std::string& ip, int& port) {
        if (!address) return;
        ip = address->first;
        port = address->second;
    }

    socket_t sock_;
    platform::BorrowedSocket borrowed_;
    milliseconds readLimit_;
    milliseconds writeLimit_;
    std::function<bool()> stopping_;
    Clock::time_point deadline_ = Clock::time_point::max();
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::function<void(std::intptr_t)> taker_;
};

// Beyond the total, a connection waits in the accept loop (and further ones
// in the listen queue) until a slot frees or the server stops; without a
// thread to be had, it is served on the accept loop rather than dropped.
ConnectionThreads::Options threadOptions(const BoundedHttpServer::Limits& limits, std::function<bool()> stopping) {
    ConnectionThreads::Options o;
    o.perAddress = limits.maxConnectionsPerAddress;
    o.total = limits.maxConnections;
    o.giveUpWaiting = std::move(stopping);
    o.withoutThread = ConnectionThreads::WithoutThread::serveHere;
    // Under load a few hundred connections come and go at once: as many
    // threads as may serve stay parked, so none is made per connection (a
    // parked thread costs only the stack pages it has touched).
    o.parkedThreads = limits.maxConnections;
    return o;
}

milliseconds toMilliseconds(time_t sec, time_t usec) {
    return milliseconds(static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000);
}

}  // namespace

void writeAnswer(httplib::Response& res, HttpAnswer answer) {
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(std::move(answer.body), answer.contentType);
}

BoundedHttpServer::BoundedHttpServer(Limits limits, std::function<void(const std::string&)> log)
    : limits_(limits), log_(std::move(log)), threads_(threadOptions(limits_, [this] { return stopping(); })) {
    new_task_queue = [this] { return new HandOver(threads_); };
    // The library's default sets SO_REUSEPORT, with which a second server
    // would quietly share the port and take half of the clients.
    set_socket_options([](socket_t sock) { platform::configureListeningSocket(sock); });
}

int BoundedHttpServer::bindPort(const std::string& host, int port) {
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : 0);
    if (bound <= 0) return 0;
    // The library listens with a queue of 5; calling listen() again on the
    // bound socket only makes the queue longer.
    platform::setListenBacklog(static_cast<std::intptr_t>(svr_sock_), limits_.listenBacklog);
    return bound;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    const auto handle = static_cast<std::intptr_t>(sock);
    auto peer = platform::BorrowedSocket(handle).peerAddress();
    const std::string address = peer ? peer->first : std::string();
    auto report = [this, &address](AddressQuota::Refusal refusal) {
        if (refusal == AddressQuota::Refusal::address && log_)
            log_("Verbindungen von " + address + " abgewiesen: schon " + std::to_string(limits_.maxConnectionsPerAddress) +
                 " offene Verbindungen von dieser Adresse");
    };
    if (threads_.run(address, [this, sock] { serve(sock); }, report)) return true;
    platform::TcpConnection(handle).shutdown();
    return false;
}

bool BoundedHttpServer::takeConnection(const httplib::Request& req, Taker to) {
    std::lock_guard lock(servedMutex_);
    auto it = served_.find({req.remote_addr, req.remote_port});
    if (it == served_.end()) return false;
    it->second(std::move(to));
    return true;
}

void BoundedHttpServer::serve(socket_t sock) {
    auto stopping = [this] { return this->stopping(); };
    DeadlineStream stream(sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                          toMilliseconds(write_timeout_sec_, write_timeout_usec_), stopping);
    std::pair<std::string, int> key;
    stream.get_remote_ip_and_port(key.first, key.second);
    {
        std::lock_guard lock(servedMutex_);
        served_[key] = [&stream](Taker to) { stream.takeOver(std::move(to)); };
    }
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stream.taken(); --left) {
        if (!stream.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
        // From its first byte, the whole request must be in by then.
        stream.setDeadline(Clock::now() + limits_.requestLimit);
        bool closed = false;
        if (!process_request(stream, left == 1, closed, nullptr) || closed) break;
    }
    {
        std::lock_guard lock(servedMutex_);
        served_.erase(key);
    }
    if (stream.taken()) return stream.handOver();
    platform::TcpConnection owner(static_cast<std::intptr_t>(sock));  // shuts the socket down and closes it
    owner.shutdown();
}

}  // namespace quorva
