// The shipped discovery server facing clients that misbehave: slow senders,
// registrations aimed at silent hosts or at many addresses, a second server
// on its port, clients that stop registering, and one host that floods it
// with connections or registrations or claims other clients' ids. Hostile
// clients come from 127.0.0.2 (and .3), the normal one from 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#include "discovery_server.h"
#include "reachability_checker.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DiscoveryServer::Options loopbackOptions() {
    DiscoveryServer::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    return options;
}

std::string registration(const std::string& id, int port, const std::string& group = "G") {
    return R"({"group_id":")" + group + R"(","peer":{"id":")" + id + R"(","name":")" + id +
           R"( Gateway","ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"clients":[")" + id +
           R"("],"local_ip":"127.0.0.1"}})";
}

// The steady clock, moved on by the test.
class FakeClock {
public:
    Clock::time_point now() const { return start_ + std::chrono::milliseconds(offset_.load()); }
    void advance(std::chrono::milliseconds by) { offset_ += by.count(); }
    std::function<Clock::time_point()> function() {
        return [this] { return now(); };
    }

private:
    const Clock::time_point start_ = Clock::now();
    std::atomic<long long> offset_{0};
};

sockaddr_in loopbackAddress(const char* ip, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A loopback listener that never accepts; counts the connections that
// completed, which wait in its queue.
class CountingListener {
public:
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        auto addr = loopbackAddress("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        port_ = boundPort(fd_);
    }
    ~CountingListener() { ::close(fd_); }
    int port() const { return port_; }
    int connections() {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            ::close(c);
            ++count_;
        }
        return count_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int count_ = 0;
};

// A loopback port whose listen queue is full and never drained: the kernel
// drops further connection attempts, so they hang as with a silent host.
class SilentAddress {
public:
    SilentAddress() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        auto addr = loopbackAddress("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        port_ = boundPort(fd_);
        auto to = loopbackAddress("127.0.0.1", port_);
        for (int& f : fillers_) {
            f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    ~SilentAddress() {
        for (int f : fillers_) ::close(f);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    int fillers_[2] = {-1, -1};
};

// A client that sends a request that never ends, one byte every `every`,
// and notes when the server ends the connection.
class Trickler {
public:
    Trickler(int port, std::chrono::milliseconds every, const char* source = "127.0.0.1") : every_(every) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        auto from = loopbackAddress(source, 0);
        auto addr = loopbackAddress("127.0.0.1", port);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        started_ = Clock::now();
        if (connected_) sendNext();
        thread_ = std::thread([this] { run(); });
    }
    ~Trickler() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool ended() const { return ended_; }
    Clock::duration endedAfter() const { return endedAt_ - started_; }

private:
    void sendNext() {
        static const std::string start = "GET /peers?group_id=G HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        static const std::string header = "X-Langsam: 1\r\n";
        char c = sent_ < start.size() ? start[sent_] : header[(sent_ - start.size()) % header.size()];
        ++sent_;
        if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) end();
    }
    void end() {
        if (ended_) return;
        endedAt_ = Clock::now();
        ended_ = true;
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (connected_ && !ended_) {
            if (wake_.wait_for(lock, every_, [&] { return stop_; })) return;
            // The server may have answered (an error) or closed.
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                char buf[512];
                if (::recv(fd_, buf, sizeof buf, 0) <= 0) {
                    end();
                    break;
                }
            }
            if (!ended_) sendNext();
        }
    }

    std::chrono::milliseconds every_;
    int fd_ = -1;
    bool connected_ = false;
    std::size_t sent_ = 0;
    Clock::time_point started_;
    Clock::time_point endedAt_;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Sends a registration from the loopback address `source` and returns the
// answer's status, or 0 when there is none.
int registerFrom(const char* source, int port, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto from = loopbackAddress(source, 0);
    auto to = loopbackAddress("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return 0;
    }
    std::string request = "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

// How long a GET takes to be answered (with status 200), or nullopt.
std::optional<Clock::duration> timedGet(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(3, 0);
    c.set_read_timeout(3, 0);
    auto begin = Clock::now();
    auto res = c.Get(path);
    if (!res || res->status != 200) return std::nullopt;
    return Clock::now() - begin;
}

// --- Serving ---------------------------------------------------------------

TEST(DiscoveryServerServing, ListsAnswerAtOnceWhileEightClientsTrickleTheirHeaders) {
    DiscoveryServer server(loopbackOptions());
    ASSERT_GT(server.start(), 0);
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Trickler>(server.port(), 1000ms));
        ASSERT_TRUE(slow.back()->connected());
    }
    for (const char* path : {"/peers?group_id=G", "/api/all_peers"}) {
        auto took = timedGet(server.port(), path);
        ASSERT_TRUE(took) << path;
        EXPECT_LT(*took, 1s) << path;
    }
    CountingListener open;
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(3, 0);
    auto res = c.Post("/register", registration("a", open.port()), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (auto& t : slow) EXPECT_FALSE(t->ended());  // still within the request deadline
}

TEST(DiscoveryServerServing, RequestThatHasNotArrivedInTimeIsCutOff) {
    auto options = loopbackOptions();
    options.requestLimit = 1000ms;
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    // Each byte comes well within the per-read timeout; only the deadline
    // for the whole request can end this.
    Trickler slow(server.port(), 100ms);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(test::waitFor([&] { return slow.ended(); }, 6000ms));
    EXPECT_GE(slow.endedAfter(), 900ms);
    EXPECT_LT(slow.endedAfter(), 4s);
    // A request that arrives in time on a kept-alive connection is served,
    // and so is the next one on the same connection.
    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(true);
    for (int i = 0; i < 2; ++i) {
        auto res = c.Get("/peers?group_id=G");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "[]\n");
    }
}

TEST(DiscoveryServerServing, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    auto options = loopbackOptions();
    options.maxConnections = 2;
    options.requestLimit = 1500ms;
    // One serving loop takes connections in the order they came; with two,
    // a loop starved of CPU may hold a trickler it accepted while the other
    // serves the request in the slot.
    options.serveThreads = 1;
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    // Counted from before the tricklers came: a slow start of the test
    // only makes the wait look longer, never shorter.
    const auto since = Clock::now();
    Trickler first(server.port(), 100ms), second(server.port(), 100ms);
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(timedGet(server.port(), "/peers?group_id=G"));  // served once a trickler was cut off
    EXPECT_GE(Clock::now() - since, 750ms);
    EXPECT_TRUE(test::waitFor([&] { return first.ended() || second.ended(); }));
}

// --- The port --------------------------------------------------------------

TEST(DiscoveryServerPort, SecondServerOnTheSamePortFailsAndTheFirstKeepsServing) {
    DiscoveryServer first(loopbackOptions());
    const int port = first.start();
    ASSERT_GT(port, 0);
    auto options = loopbackOptions();
    options.port = port;
    {
        DiscoveryServer second(options);
        EXPECT_EQ(second.start(), 0);
        EXPECT_EQ(second.port(), 0);
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(timedGet(port, "/peers?group_id=G")) << i;
    // Once the first has stopped, a restart may take the port again at once.
    first.stop();
    DiscoveryServer restarted(options);
    EXPECT_EQ(restarted.start(), port);
    EXPECT_TRUE(timedGet(port, "/api/all_peers"));
}

// --- Reachability checks ---------------------------------------------------

TEST(DiscoveryServerReachability, ListsAnswerAtOnceWhileChecksHang) {
    auto options = loopbackOptions();  // the real dialler, 2 s per attempt
    // One serving thread: a registration that waits for its check holds up
    // nothing that thread serves.
    options.serveThreads = 1;
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    std::vector<std::unique_ptr<SilentAddress>> silent(6);
    for (auto& s : silent) s = std::make_unique<SilentAddress>();
    const auto begin = Clock::now();
    std::vector<std::future<std::pair<int, Clock::duration>>> registrations;
    for (int i = 0; i < 12; ++i) {
        int port = silent[i % silent.size()]->port();
        registrations.push_back(std::async(std::launch::async, [&server, port, i, begin] {
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(10, 0);
            auto res = c.Post("/register", registration("s" + std::to_string(i), port), "application/json");
            return std::pair{res ? res->status : 0, Clock::now() - begin};
        }));
    }
    // While the checks hang, lists are answered: each answer comes back
    // while every registration is still waiting for its check.
    auto stillChecking = [&] {
        return std::all_of(registrations.begin(), registrations.end(),
                           [](auto& r) { return r.wait_for(0s) == std::future_status::timeout; });
    };
    for (int round = 0; round < 3; ++round) {
        for (const char* path : {"/peers?group_id=G", "/api/all_peers"}) {
            ASSERT_TRUE(timedGet(server.port(), path)) << path;
            EXPECT_TRUE(stillChecking()) << path;
        }
    }
    // The checks really did hang all that time, and the clients hear that
    // their port is not reachable.
    for (auto& r : registrations) {
        auto [status, after] = r.get();
        EXPECT_EQ(status, 412);
        EXPECT_GE(after, 1500ms);
    }
    auto list = test::readable(decodePeerList(test::readable(server.peersJson("G"))));
    EXPECT_EQ(list.size(), 12u);
    for (const auto& p : list) EXPECT_FALSE(p.IsBidirectional) << p.ID;
}

TEST(DiscoveryServerReachability, AFewChecksAtATimeAndOneDialPerAddress) {
    std::mutex mutex;
    std::condition_variable changed;
    int dialling = 0, most = 0, dials = 0;
    bool release = false;
    auto options = loopbackOptions();
    options.reachabilityLimit = 5000ms;
    options.maxConnectionsPerAddress = 32;  // twenty clients of one address wait at once
    options.dial = [&](const std::string&, int port, std::chrono::milliseconds) {
        std::unique_lock lock(mutex);
        ++dials;
        most = std::max(most, ++dialling);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --dialling;
        return port % 2 == 0;
    };
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    // Ten addresses, each named by two clients at once.
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 20; ++i) {
        answers.push_back(std::async(std::launch::async, [&server, i] {
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(15, 0);
            auto res = c.Post("/register", registration("c" + std::to_string(i), 40000 + i / 2), "application/json");
            return res ? res->status : 0;
        }));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return dialling == 4; }));
    }
    // The four dials are held until released: a list answered now did not
    // wait for them.
    ASSERT_TRUE(timedGet(server.port(), "/api/all_peers"));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i].get(), (i / 2) % 2 == 0 ? 200 : 412) << i;
    std::lock_guard lock(mutex);
    EXPECT_EQ(most, 4);
    EXPECT_EQ(dials, 10);
}

// A registration waits for its check without a thread: the checker calls
// back exactly once, with the dial's answer, with false once twice the dial
// limit has passed, or with false when it stops; a dial that ends after its
// callers have been answered calls nobody again.
TEST(DiscoveryServerReachability, CheckerAnswersEachCallerExactlyOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    ReachabilityChecker::Options options;
    options.limit = 100ms;
    options.workers = 1;
    options.dial = [&](const std::string&, int port, std::chrono::milliseconds) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        return port == 1;
    };
    auto checker = std::make_unique<ReachabilityChecker>(options);
    std::vector<std::pair<int, Clock::duration>> heard;  // (answer, after)
    const auto begin = Clock::now();
    auto callback = [&](bool reachable) {
        std::lock_guard lock(mutex);
        heard.emplace_back(reachable ? 1 : 0, Clock::now() - begin);
        changed.notify_all();
    };
    auto heardCount = [&] {
        std::lock_guard lock(mutex);
        return heard.size();
    };
    // Two callers of one address share its dial, which hangs: both hear
    // false once twice the limit has passed, and nothing when it ends.
    checker->checkAsync("s", "127.0.0.1", 1, callback);
    checker->checkAsync("s", "127.0.0.1", 1, callback);
    ASSERT_TRUE(test::waitFor([&] { return heardCount() == 2; }, 2000ms));
    for (const auto& [answer, after] : heard) {
        EXPECT_EQ(answer, 0);
        EXPECT_GE(after, 200ms);
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // A caller that comes while the dial ends hears its answer; then the
    // answer is kept, and the next caller hears it at once, on its own thread.
    EXPECT_TRUE(checker->check("s", "127.0.0.1", 1));
    EXPECT_EQ(heardCount(), 2u);
    checker->checkAsync("s", "127.0.0.1", 1, callback);
    EXPECT_EQ(heardCount(), 3u);
    EXPECT_EQ(heard.back().first, 1);
    // A caller still waiting when the checker stops hears false.
    {
        std::lock_guard lock(mutex);
        release = false;
    }
    checker->checkAsync("s", "127.0.0.1", 2, callback);
    checker->checkAsync("s", "127.0.0.1", 3, callback);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    });
    checker->stop();
    releaser.join();
    checker.reset();
    EXPECT_EQ(heardCount(), 5u);
    EXPECT_EQ(heard[3].first + heard[4].first, 0);
}

TEST(DiscoveryServerReachability, AnAddressIsDialledAgainOnlyAfterItsAnswerExpires) {
    FakeClock clock;
    auto options = loopbackOptions();
    options.clock = clock.function();
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    CountingListener open;
    struct Step {
        std::chrono::seconds wait;
        int connections;
    } steps[] = {{0s, 1}, {0s, 1}, {29s, 1}, {2s, 2}, {10s, 2}};
    for (const auto& step : steps) {
        clock.advance(step.wait);
        EXPECT_EQ(registerFrom("127.0.0.1", server.port(), registration("a", open.port())), 200);
        EXPECT_EQ(open.connections(), step.connections);
    }
}

TEST(DiscoveryServerReachability, SourceThatNamesTooManyAddressesIsNotDialled) {
    FakeClock clock;
    auto options = loopbackOptions();
    options.checksPerSourcePerMinute = 3;
    options.clock = clock.function();
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    CountingListener listeners[6];
    auto registerAt = [&](const char* source, int listener) {
        std::string id = source;
        id += "-p" + std::to_string(listener);
        return registerFrom(source, server.port(), registration(id, listeners[listener].port()));
    };
    struct Step {
        const char* source;
        int listener;
        std::chrono::seconds wait;
        int status;
        int connections;  // of that listener, afterwards
    } steps[] = {
        {"127.0.0.1", 0, 0s, 200, 1},
        {"127.0.0.1", 1, 0s, 200, 1},
        {"127.0.0.1", 2, 0s, 200, 1},
        {"127.0.0.1", 3, 0s, 412, 0},   // a fourth address within the minute
        {"127.0.0.1", 4, 0s, 412, 0},
        {"127.0.0.1", 1, 0s, 200, 1},   // one it named before still counts
        {"127.0.0.2", 3, 0s, 200, 1},   // another source has its own count
        {"127.0.0.1", 5, 59s, 412, 0},
        {"127.0.0.1", 5, 2s, 200, 1},   // a minute later
    };
    for (const auto& s : steps) {
        clock.advance(s.wait);
        EXPECT_EQ(registerAt(s.source, s.listener), s.status) << s.source << " " << s.listener;
        EXPECT_EQ(listeners[s.listener].connections(), s.connections) << s.source << " " << s.listener;
    }
}

TEST(DiscoveryServerReachability, CheckerForgetsOldAnswersAndSources) {
    FakeClock clock;
    ReachabilityChecker::Options options;
    options.clock = clock.function();
    options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
    ReachabilityChecker checker(options);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(checker.check("10.0.0." + std::to_string(i), "127.0.0.1", 1000 + i));
    EXPECT_EQ(checker.remembered(), 40u);
    clock.advance(61s);
    EXPECT_TRUE(checker.check("10.0.0.99", "127.0.0.1", 999));
    EXPECT_EQ(checker.remembered(), 2u);
}

// --- Expiry ----------------------------------------------------------------

TEST(DiscoveryServerExpiry, ClientsThatStopRegisteringAreEvicted) {
    struct Case {
        const char* name;
        std::function<void(DiscoveryServer&)> act;
        std::size_t held;  // afterwards
    } cases[] = {
        {"list of their group", [](DiscoveryServer& s) { EXPECT_EQ(test::readable(s.peersJson("Alt")), "[]"); }, 1},
        {"list of another group", [](DiscoveryServer& s) { EXPECT_NE(test::readable(s.peersJson("B")), "[]"); }, 1},
        {"list of all groups", [](DiscoveryServer& s) { EXPECT_EQ(test::readable(s.allPeersJson()).find("Alt"), std::string::npos); }, 1},
        {"a registration", [](DiscoveryServer& s) { EXPECT_EQ(s.registerPeer(registration("c", 4000, "C")), 200); }, 2},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        auto options = loopbackOptions();
        options.clock = clock.function();
        options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
        DiscoveryServer server(options);
        for (int i = 0; i < 100; ++i)
            server.registerPeer(registration("old" + std::to_string(i), 4000, "Alt"), "10.0.0." + std::to_string(i));
        server.registerPeer(registration("b", 4000, "B"));
        clock.advance(60s);
        server.registerPeer(registration("b", 4000, "B"));  // b keeps registering
        clock.advance(30s);  // 90 s: the others are still listed
        EXPECT_EQ(test::readable(decodePeerList(test::readable(server.peersJson("Alt")))).size(), 100u) << c.name;
        EXPECT_EQ(server.clientCount(), 101u) << c.name;

        clock.advance(1s);
        c.act(server);
        EXPECT_EQ(server.clientCount(), c.held) << c.name;
        EXPECT_EQ(test::readable(decodePeerList(test::readable(server.peersJson("B")))).size(), 1u) << c.name;
    }
}

// --- One address against the others ---------------------------------------

// The lines the server logs, kept for the test.
class LogLines {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::size_t containing(const std::string& text) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Fields {
    std::string group = "G";
    std::string id;
    std::string name = "Mallory Gateway";
    std::string ip = "127.0.0.2";
    int port = 9;
    std::vector<std::string> clients{"Mallory"};
    std::string localIp = "127.0.0.2";
};

std::string registrationOf(const Fields& f) {
    std::string clients;
    for (const auto& c : f.clients) clients += (clients.empty() ? "\"" : ",\"") + c + "\"";
    return R"({"group_id":")" + f.group + R"(","peer":{"id":")" + f.id + R"(","name":")" + f.name + R"(","ip":")" +
           f.ip + R"(","port":)" + std::to_string(f.port) + R"(,"clients":[)" + clients + R"(],"local_ip":")" +
           f.localIp + R"("}})";
}

std::string freshId() {
    static std::atomic<int> next{0};
    return "id-" + std::to_string(++next);
}

TEST(DiscoveryServerPerAddress, ConnectionFloodFromOneAddressLeavesTheOthersServed) {
    LogLines log;
    auto options = loopbackOptions();
    options.maxConnections = 8;
    options.maxConnectionsPerAddress = 4;
    options.requestLimit = 20s;  // longer than the test: no request deadline ends a connection here
    options.log = log.sink();
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    std::vector<std::unique_ptr<Trickler>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<Trickler>(server.port(), 200ms, "127.0.0.2"));
        ASSERT_TRUE(flood.back()->connected());
    }
    auto closed = [&] { return std::count_if(flood.begin(), flood.end(), [](const auto& t) { return t->ended(); }); };
    // Beyond its four, the address's connections are closed at once and
    // hold no slot: the normal client is served throughout.
    ASSERT_TRUE(test::waitFor([&] { return closed() == 36; }, 5000ms)) << closed();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(timedGet(server.port(), "/peers?group_id=G")) << i;
    EXPECT_EQ(closed(), 36);
    EXPECT_EQ(log.containing("127.0.0.2"), 1u);  // once a minute, not once a connection
}

TEST(DiscoveryServerPerAddress, RegistrationStuffingStoresLittleAndTheGroupListStaysRight) {
    LogLines log;
    CountingListener own;  // the normal client's port
    std::atomic<int> dials{0};
    auto options = loopbackOptions();
    options.registrationsPerAddress = 8;
    options.clientsPerGroup = 12;
    options.log = log.sink();
    options.dial = [&](const std::string&, int port, std::chrono::milliseconds) {
        ++dials;
        return port == own.port();
    };
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    const std::string anna = registration("anna", own.port());
    ASSERT_EQ(registerFrom("127.0.0.1", server.port(), anna), 200);

    // Texts beyond their limits are refused and not stored.
    const std::string longest(256, 'x'), tooLong(257, 'x');
    struct Case {
        const char* what;
        std::function<void(Fields&)> change;
        int status;
    } cases[] = {
        {"10 KB name", [](Fields& f) { f.name = std::string(10 * 1024, 'x'); }, 413},
        {"name", [&](Fields& f) { f.name = tooLong; }, 413},
        {"group", [&](Fields& f) { f.group = tooLong; }, 413},
        {"id", [&](Fields& f) { f.id = tooLong; }, 413},
        {"ip", [&](Fields& f) { f.ip = tooLong; }, 413},
        {"local ip", [&](Fields& f) { f.localIp = tooLong; }, 413},
        {"client name", [&](Fields& f) { f.clients = {tooLong}; }, 413},
        {"17 clients", [](Fields& f) { f.clients.assign(17, "c"); }, 413},
        {"513 bytes of clients", [](Fields& f) { f.clients = {std::string(256, 'c'), std::string(256, 'c'), "c"}; }, 413},
        {"every text at its limit", [&](Fields& f) {
             f.name = f.ip = f.localIp = longest;
             f.id.resize(256, 'x');
             f.clients = {std::string(256, 'c'), std::string(256, 'c')};
         }, 412},
    };
    for (const auto& c : cases) {
        Fields f;
        f.id = freshId();
        c.change(f);
        EXPECT_EQ(registerFrom("127.0.0.3", server.port(), registrationOf(f)), c.status) << c.what;
    }
    EXPECT_EQ(server.clientCount(), 2u);

    // Fresh ids from one address: a few are stored (and dialled), the rest
    // are refused before anything is dialled for them.
    const int dialledBefore = dials;
    int stored = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        int status = registerFrom("127.0.0.2", server.port(), registrationOf(Fields{.id = freshId(), .port = 1000 + i}));
        stored += status == 412;
        refused += status == 429;
    }
    EXPECT_EQ(stored, 8);
    EXPECT_EQ(refused, 32);
    EXPECT_EQ(dials - dialledBefore, 8);
    // A second address fills the group; then nobody new gets in.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(registerFrom("127.0.0.3", server.port(), registrationOf(Fields{.id = freshId()})), 412) << i;
    EXPECT_EQ(registerFrom("127.0.0.3", server.port(), registrationOf(Fields{.id = freshId()})), 503);
    EXPECT_EQ(server.clientCount(), 12u);

    // The client that was there first goes on registering and polling.
    EXPECT_EQ(registerFrom("127.0.0.1", server.port(), anna), 200);
    httplib::Client c("127.0.0.1", server.port());
    auto res = c.Get("/peers?group_id=G");
    ASSERT_TRUE(res);
    EXPECT_LT(res->body.size(), 12u * 2048u);
    auto list = test::readable(decodePeerList(res->body));
    EXPECT_EQ(list.size(), 12u);
    auto mine = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.ID == "anna"; });
    ASSERT_NE(mine, list.end());
    EXPECT_EQ(mine->Port, own.port());
    EXPECT_TRUE(mine->IsBidirectional);
    EXPECT_EQ(log.containing("Registrierung von 127.0.0.2"), 1u);
    EXPECT_EQ(log.containing("Registrierung von 127.0.0.3"), 1u);
}

TEST(DiscoveryServerPerAddress, AnIdBelongsToItsFirstAddressUntilItExpires) {
    FakeClock clock;
    LogLines log;
    auto options = loopbackOptions();
    options.clock = clock.function();
    options.log = log.sink();
    options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    ASSERT_EQ(registerFrom("127.0.0.1", server.port(), registration("owner", 4000, "Team")), 200);
    struct Step {
        const char* source;
        std::chrono::seconds wait;
        const char* group;
        int port;
        int status;
        const char* listedIn;  // afterwards
        int listedPort;
    } steps[] = {
        {"127.0.0.2", 0s, "Elsewhere", 9, 409, "Team", 4000},   // another address cannot move it
        {"127.0.0.2", 0s, "Team", 9, 409, "Team", 4000},        // nor point it at another port
        {"127.0.0.1", 60s, "Team", 4001, 200, "Team", 4001},    // its owner can
        {"127.0.0.2", 89s, "Elsewhere", 9, 409, "Team", 4001},  // still alive
        {"127.0.0.2", 2s, "Elsewhere", 9, 200, "Elsewhere", 9}, // expired: the id is free again
    };
    for (const auto& s : steps) {
        clock.advance(s.wait);
        EXPECT_EQ(registerFrom(s.source, server.port(), registration("owner", s.port, s.group)), s.status) << s.source;
        for (const char* group : {"Team", "Elsewhere"}) {
            auto list = test::readable(decodePeerList(test::readable(server.peersJson(group))));
            bool here = std::string(group) == s.listedIn;
            ASSERT_EQ(list.size(), here ? 1u : 0u) << group;
            if (here) {
                EXPECT_EQ(list[0].Port, s.listedPort) << group;
            }
        }
    }
    EXPECT_EQ(log.containing("127.0.0.2"), 1u);  // once a minute, and the test took less
}

TEST(DiscoveryServerPerAddress, CheckerKeepsABoundedNumberOfSources) {
    FakeClock clock;
    ReachabilityChecker::Options options;
    options.clock = clock.function();
    options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
    ReachabilityChecker checker(options);
    const std::size_t sources = maxTrackedAddresses + 500;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < sources; ++i)
        answered += checker.check("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                      std::to_string(i % 256),
                                  "127.0.0.1", 1000 + static_cast<int>(i % 100));
    EXPECT_EQ(answered, maxTrackedAddresses);
    EXPECT_LE(checker.remembered(), maxTrackedAddresses + 100);
    clock.advance(61s);  // the sources' minute is over: a new one is served
    EXPECT_TRUE(checker.check("10.200.0.1", "127.0.0.1", 1000));
}

}  // namespace
}  // namespace quorva
