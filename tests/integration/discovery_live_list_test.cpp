// The shipped discovery server's live lists: a caller that sends back the
// version it has (If-None-Match) with `wait` is answered when its group's
// list changes, or with 304 when the wait ends first; a caller that never
// sends `wait` gets exactly the answers it always got. Waiting requests hold
// no thread and are capped per source address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "discovery_server.h"
#include "list_version.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DiscoveryServer::Options loopbackOptions() {
    DiscoveryServer::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
    return options;
}

std::string registration(const std::string& id, const std::string& group = "G") {
    return R"({"group_id":")" + group + R"(","peer":{"id":")" + id + R"(","name":")" + id +
           R"( Gateway","ip":"127.0.0.1","port":4000,"clients":[")" + id + R"("],"local_ip":"127.0.0.1"}})";
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// One request on a connection of its own from the loopback address `source`,
// read until the server closes or `limit` passes; the raw bytes, so that a
// test sees exactly what a client would.
Answer talk(int port, const std::string& request, const char* source = "127.0.0.1",
                std::chrono::milliseconds limit = 10s) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    Answer a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return a;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto deadline = Clock::now() + limit;
    for (char buf[4096];;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    a.status = std::atoi(got.c_str() + 9);
    a.head = got.substr(0, end + 2);
    a.body = got.substr(end + 4);
    return a;
}

std::string listRequest(const std::string& query, const std::string& etag = "") {
    return "GET /peers?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           (etag.empty() ? "" : "If-None-Match: " + etag + "\r\n") + "\r\n";
}

class LiveList : public ::testing::Test {
protected:
    void SetUp() override { start(loopbackOptions()); }
    void start(DiscoveryServer::Options options) {
        server_ = std::make_unique<DiscoveryServer>(std::move(options));
        port_ = server_->start();
        ASSERT_NE(port_, 0);
    }
    Answer list(const std::string& query = "group_id=G", const std::string& etag = "") {
        return talk(port_, listRequest(query, etag));
    }
    int add(const std::string& id, const std::string& group = "G") {
        return server_->registerPeer(registration(id, group), "127.0.0.1");
    }

    std::unique_ptr<DiscoveryServer> server_;
    int port_ = 0;
};

TEST_F(LiveList, PlainListIsAnsweredAsEverWithItsVersionBeside) {
    ASSERT_EQ(add("a"), 200);
    const auto plain = list();
    ASSERT_EQ(plain.status, 200);
    // The body is the list the server has always sent, byte for byte.
    EXPECT_EQ(plain.body, server_->peersJson("G").value() + "\n");
    EXPECT_EQ(plain.header("Content-Type"), "application/json");
    EXPECT_EQ(plain.header("ETag"), listETag(server_->peersJson("G").value()));
    EXPECT_EQ(plain.header(liveListHeader), "1");
    // An If-None-Match without `wait` changes nothing.
    EXPECT_EQ(list("group_id=G", plain.header("ETag")).body, plain.body);
    EXPECT_EQ(list("group_id=empty").body, "[]\n");
}

TEST_F(LiveList, VersionLeavesOutTheTimeOfLastRegistration) {
    std::string list = R"([{"id":"a","last_seen":1700000000,"name":"x"}])";
    std::string later = R"([{"id":"a","last_seen":1700000031,"name":"x"}])";
    std::string other = R"([{"id":"b","last_seen":1700000000,"name":"x"}])";
    std::string quoted = R"([{"id":"\"last_seen\":1","last_seen":1700000000,"name":"x"}])";
    EXPECT_EQ(listETag(list), listETag(later));
    EXPECT_NE(listETag(list), listETag(other));
    EXPECT_NE(listETag(list), listETag(quoted));
    EXPECT_TRUE(namesETag(R"(W/"x", "abc")", R"("abc")"));
    EXPECT_FALSE(namesETag(R"("abcd")", R"("abc")"));
}

TEST_F(LiveList, WaitingCallerHearsOfANewClientAtOnce) {
    ASSERT_EQ(add("a"), 200);
    const auto known = list().header("ETag");
    auto waiting = std::async(std::launch::async, [&] { return list("group_id=G&wait=20", known); });
    // Once the request waits, a registration in another group wakes nobody;
    // one in the group answers the waiter with the new list.
    ASSERT_TRUE(test::waitFor([&] { return server_->waitingRequests() == 1; }));
    ASSERT_EQ(add("x", "other"), 200);
    ASSERT_EQ(add("b"), 200);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(R"("id":"b")"), std::string::npos);
    EXPECT_EQ(answer.header("ETag"), listETag(server_->peersJson("G").value()));
    EXPECT_TRUE(test::waitFor([&] { return server_->waitingRequests() == 0; }));
}

TEST_F(LiveList, CallerWithAnOlderVersionIsAnsweredWithoutWaiting) {
    ASSERT_EQ(add("a"), 200);
    const auto old = list().header("ETag");
    ASSERT_EQ(add("b"), 200);
    const auto answer = list("group_id=G&wait=20", old);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(R"("id":"b")"), std::string::npos);
}

TEST_F(LiveList, UnchangedListIsAnswered304WhenTheWaitEnds) {
    ASSERT_EQ(add("a"), 200);
    const auto known = list().header("ETag");
    // A re-registration changes the time of last registration only.
    ASSERT_EQ(add("a"), 200);
    const auto answer = list("group_id=G&wait=1", known);
    EXPECT_EQ(answer.status, 304);
    EXPECT_EQ(answer.header("ETag"), known);
    EXPECT_TRUE(answer.body.empty());
}

TEST_F(LiveList, ChangeMadeElsewhereIsSeenByTheRecheck) {
    // A client that expires changes the list without a registration here,
    // as a change made by another instance over a shared table would.
    DiscoveryServer::Options options = loopbackOptions();
    options.expiry = 1s;
    options.waitRecheck = 100ms;
    server_.reset();
    start(options);
    ASSERT_EQ(add("a"), 200);
    const auto known = list().header("ETag");
    auto answer = list("group_id=G&wait=20", known);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "[]\n");
}

TEST_F(LiveList, WaitersBeyondTheShareOfOneAddressAreRefused) {
    DiscoveryServer::Options options = loopbackOptions();
    options.waitersPerAddress = 3;
    options.maxConnectionsPerAddress = 2;  // waiters hold no connection slot
    server_.reset();
    start(options);
    ASSERT_EQ(add("a"), 200);
    const auto known = list().header("ETag");
    const auto request = listRequest("group_id=G&wait=20", known);
    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return talk(port_, request, "127.0.0.2"); }));
        ASSERT_TRUE(test::waitFor([&] { return server_->waitingRequests() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_EQ(talk(port_, request, "127.0.0.2").status, 429);
    // Another address still waits, and plain lists are still served.
    auto other = std::async(std::launch::async, [&] { return talk(port_, request, "127.0.0.3"); });
    ASSERT_TRUE(test::waitFor([&] { return server_->waitingRequests() == 4; }));
    EXPECT_EQ(list().status, 200);
    ASSERT_EQ(add("b"), 200);
    for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
    EXPECT_EQ(other.get().status, 200);
}

TEST_F(LiveList, CallerThatGoesAwayGivesItsPlaceBack) {
    ASSERT_EQ(add("a"), 200);
    const auto known = list().header("ETag");
    talk(port_, listRequest("group_id=G&wait=20", known), "127.0.0.2", 300ms);
    EXPECT_TRUE(test::waitFor([&] { return server_->waitingRequests() == 0; }));
}

TEST_F(LiveList, StopEndsEveryWait) {
    ASSERT_EQ(add("a"), 200);
    const auto known = list().header("ETag");
    auto waiting = std::async(std::launch::async, [&] { return list("group_id=G&wait=100000", known); });
    ASSERT_TRUE(test::waitFor([&] { return server_->waitingRequests() == 1; }));
    server_->stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, 0);
}

}  // namespace
}  // namespace quorva
