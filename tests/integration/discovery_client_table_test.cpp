// The discovery server's client table keeps the same rules in memory and in
// Redis: the same cases run against both, the Redis one against a real
// redis-server that the suite starts on a free loopback port (skipped where
// redis-server is not installed; scripts/setup.sh installs it). Also the
// texts the server reads from its command line and from a trusted load
// balancer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "forwarded_source.h"
#include "memory_client_table.h"
#include "redis_address.h"
#include "redis_client_table.h"
#include "support/test_support.h"

extern char** environ;

namespace quorva {
namespace {

using namespace std::chrono_literals;
using Clock = ClientTable::Clock;

// A redis-server of the test's own on `port`: a temporary folder, no
// saving, ended with this object. With `appendOnlyIn`, it keeps every
// change in an append-only file in that folder, as the README's
// configuration for several instances does, and starts from it again.
class RedisServer {
public:
    static bool installed() { return std::system("command -v redis-server > /dev/null 2>&1") == 0; }

    explicit RedisServer(int port = test::closedLocalPort(), std::string appendOnlyIn = "") : port_(port) {
        const bool keeps = !appendOnlyIn.empty();
        const std::string portText = std::to_string(port_), dir = keeps ? appendOnlyIn : folder_.path().string();
        const char* argv[] = {"redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1", "--dir", dir.c_str(),
                              "--save", "", "--appendonly", keeps ? "yes" : "no", "--appendfsync", "everysec", nullptr};
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "redis-server", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        ::posix_spawn_file_actions_destroy(&quiet);
    }
    ~RedisServer() { stop(SIGKILL); }
    // Ends it: SIGTERM as a service manager stops it, SIGKILL as a crash.
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    RedisAddress address() const { return {"127.0.0.1", port_, 0}; }

private:
    test::TempDir folder_;
    int port_;
    pid_t pid_ = 0;
};

RedisServer* redisServer = nullptr;

class RedisEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete redisServer;
        redisServer = nullptr;
    }
};
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new RedisEnvironment);

// A fresh table: in memory, or in the suite's Redis under keys of its own.
std::unique_ptr<ClientTable> openTable(bool inRedis, ClientLimits limits) {
    if (!inRedis) return std::make_unique<MemoryClientTable>(limits);
    if (!redisServer) redisServer = new RedisServer;
    static std::atomic<int> tables{0};
    RedisTableOptions options;
    options.address = redisServer->address();
    options.prefix = "test" + std::to_string(::getpid()) + "-" + std::to_string(++tables) + ":";
    std::unique_ptr<ClientTable> table;
    test::waitFor([&] {
        auto opened = openRedisClientTable(options, limits, {});
        if (opened.ok()) table = std::move(opened.value());
        return table != nullptr;
    });
    return table;
}

DiscoveredPeer peer(const std::string& id) {
    DiscoveredPeer p;
    p.ID = id;
    p.Name = id + " Gateway";
    p.IP = "10.0.0.1";
    p.Port = 4000;
    p.Clients = std::vector<std::string>{id};
    return p;
}

std::vector<std::string> idsOf(const Result<std::vector<DiscoveredPeer>>& members) {
    std::vector<std::string> ids;
    if (members.ok())
        for (const auto& p : members.value()) ids.push_back(p.ID);
    return ids;
}

class ClientTableRules : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    }
    std::unique_ptr<ClientTable> table(ClientLimits limits = {}) {
        auto t = openTable(GetParam(), limits);
        EXPECT_NE(t, nullptr) << "no table";
        return t;
    }
    ClientVerdict store(ClientTable& t, const std::string& group, const std::string& id, const std::string& source) {
        return test::readable(t.store(group, peer(id), source, Clock::now()));
    }
};

TEST_P(ClientTableRules, AnIdBelongsToItsFirstAddressWhichMayMoveItToAnotherGroup) {
    auto t = table();
    ASSERT_TRUE(t);
    EXPECT_EQ(store(*t, "G", "a", "10.0.0.1"), ClientVerdict::accepted);
    EXPECT_EQ(test::readable(t->admit("H", "a", "10.0.0.2", Clock::now())), ClientVerdict::claimed);
    EXPECT_EQ(store(*t, "H", "a", "10.0.0.2"), ClientVerdict::claimed);
    EXPECT_EQ(idsOf(t->members("G", Clock::now())), std::vector<std::string>{"a"});
    EXPECT_EQ(store(*t, "H", "a", "10.0.0.1"), ClientVerdict::accepted);
    EXPECT_TRUE(idsOf(t->members("G", Clock::now())).empty());
    auto listed = test::readable(t->members("H", Clock::now()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], peer("a"));
    EXPECT_EQ(test::readable(t->size()), 1u);
}

TEST_P(ClientTableRules, CapsHoldPerAddressPerGroupAndInAll) {
    struct Step {
        const char* group;
        const char* id;
        const char* source;
        ClientVerdict verdict;
    };
    struct Case {
        const char* name;
        ClientLimits limits;
        std::vector<Step> steps;
    };
    const ClientLimits base{};
    const Case cases[] = {
        {"per address", {base.expiry, 2, 256, 4096},
         {{"G", "a", "A", ClientVerdict::accepted}, {"H", "b", "A", ClientVerdict::accepted},
          {"K", "c", "A", ClientVerdict::addressFull}, {"G", "a", "A", ClientVerdict::accepted},
          {"K", "c", "B", ClientVerdict::accepted}}},
        {"per group", {base.expiry, 64, 2, 4096},
         {{"G", "a", "A", ClientVerdict::accepted}, {"G", "b", "B", ClientVerdict::accepted},
          {"G", "c", "C", ClientVerdict::groupFull}, {"G", "b", "B", ClientVerdict::accepted},
          {"H", "c", "C", ClientVerdict::accepted}, {"G", "c", "C", ClientVerdict::groupFull}}},
        {"in all", {base.expiry, 64, 256, 3},
         {{"G", "a", "A", ClientVerdict::accepted}, {"H", "b", "B", ClientVerdict::accepted},
          {"K", "c", "C", ClientVerdict::accepted}, {"L", "d", "D", ClientVerdict::full},
          {"L", "a", "A", ClientVerdict::accepted}}},
    };
    for (const auto& c : cases) {
        auto t = table(c.limits);
        ASSERT_TRUE(t);
        for (const auto& s : c.steps)
            EXPECT_EQ(store(*t, s.group, s.id, s.source), s.verdict) << c.name << ": " << s.id << " into " << s.group;
    }
}

// A full table: a newcomer takes the place of a client of an address that
// holds more than the newcomer would, one that never passed the
// reachability check first; equal shares leave the table full.
TEST_P(ClientTableRules, AFullTableMakesRoomFromTheAddressesThatHoldTheMost) {
    struct Step {
        const char* id;
        const char* source;
        bool reachable;
        ClientVerdict verdict;
        std::vector<std::string> gone;  // ids no longer listed afterwards
    };
    struct Case {
        const char* name;
        ClientLimits limits;
        std::vector<Step> steps;
    };
    const ClientLimits base{};
    const auto accepted = ClientVerdict::accepted;
    const Case cases[] = {
        {"the fullest address gives its least recently registered",
         {base.expiry, 3, 256, 4, 1024},
         {{"a1", "A", true, accepted, {}}, {"a2", "A", true, accepted, {}}, {"a3", "A", true, accepted, {}},
          {"b1", "B", true, accepted, {}},
          {"c1", "C", false, accepted, {"a1"}},
          {"d1", "D", false, accepted, {"a2"}},
          // Every address holds one now: full, also for one of them.
          {"e1", "E", true, ClientVerdict::full, {}},
          {"a4", "A", true, ClientVerdict::full, {}}}},
        {"unchecked clients go first, of the fullest address that has one",
         {base.expiry, 4, 256, 7, 1024},
         {{"a1", "A", true, accepted, {}}, {"a2", "A", true, accepted, {}}, {"a3", "A", true, accepted, {}},
          {"a4", "A", true, accepted, {}},
          {"b1", "B", true, accepted, {}}, {"b2", "B", false, accepted, {}}, {"b3", "B", true, accepted, {}},
          {"c1", "C", true, accepted, {"b2"}},
          {"c2", "C", true, accepted, {"a1"}}}},
        {"an address of a full share makes no room for itself",
         {base.expiry, 64, 256, 2, 1024},
         {{"a1", "A", false, accepted, {}}, {"b1", "B", false, accepted, {}},
          {"b2", "B", false, ClientVerdict::full, {}}, {"c1", "C", true, ClientVerdict::full, {}}}},
        {"one network holds only its share",
         {base.expiry, 64, 256, 4096, 2},
         {{"a", "10.1.2.3", true, accepted, {}}, {"b", "10.1.2.4", true, accepted, {}},
          {"c", "10.1.2.5", true, ClientVerdict::networkFull, {}}, {"d", "10.1.3.5", true, accepted, {}}}},
    };
    for (const auto& c : cases) {
        auto t = table(c.limits);
        ASSERT_TRUE(t);
        std::set<std::string> listed;
        for (const auto& s : c.steps) {
            auto p = peer(s.id);
            p.IsBidirectional = s.reachable;
            EXPECT_EQ(test::readable(t->admit("G", s.id, s.source, Clock::now())), s.verdict) << c.name << ": " << s.id;
            EXPECT_EQ(test::readable(t->store("G", p, s.source, Clock::now())), s.verdict) << c.name << ": " << s.id;
            if (s.verdict == accepted) listed.insert(s.id);
            for (const auto& id : s.gone) listed.erase(id);
            auto ids = idsOf(t->members("G", Clock::now()));
            EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), listed) << c.name << ": after " << s.id;
            EXPECT_EQ(test::readable(t->size()), listed.size()) << c.name << ": after " << s.id;
        }
    }
}

// 64 addresses with 64 ids each fill the table; a newcomer from another
// address still gets in, and the attackers registering again only take one
// another's places.
TEST_P(ClientTableRules, SixtyFourAddressesCannotKeepANewcomerOut) {
    auto t = table();
    ASSERT_TRUE(t);
    // Each of another /24, so that no network's cap holds them first.
    auto attacker = [](int a) { return "127.0." + std::to_string(1 + a) + ".2"; };
    for (int a = 0; a < 64; ++a)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(store(*t, "G" + std::to_string(i), "x" + std::to_string(a) + "-" + std::to_string(i), attacker(a)),
                      ClientVerdict::accepted);
    EXPECT_EQ(test::readable(t->size()), 4096u);
    EXPECT_EQ(store(*t, "team", "bystander", "192.0.2.10"), ClientVerdict::accepted);
    for (int round = 0; round < 200; ++round)
        store(*t, "G0", "y" + std::to_string(round), attacker(round % 64));
    EXPECT_EQ(idsOf(t->members("team", Clock::now())), std::vector<std::string>{"bystander"});
    EXPECT_EQ(test::readable(t->size()), 4096u);
}

TEST_P(ClientTableRules, AllListsEveryGroupWithItsMembersByName) {
    auto t = table();
    ASSERT_TRUE(t);
    store(*t, "beta", "b1", "A");
    store(*t, "alpha", "a2", "A");
    store(*t, "alpha", "a1", "B");
    store(*t, "gone", "g", "A");
    store(*t, "beta", "g", "A");  // its only member moved: "gone" is empty
    auto groups = test::readable(t->all(Clock::now()));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, "alpha");
    EXPECT_EQ(idsOf(groups[0].second), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(groups[1].first, "beta");
    EXPECT_EQ(idsOf(groups[1].second), (std::vector<std::string>{"b1", "g"}));
}

TEST_P(ClientTableRules, AnExpiredRegistrationLeavesItsListAndFreesItsId) {
    auto t = table({1s, 1, 256, 4096});
    ASSERT_TRUE(t);
    store(*t, "G", "a", "A");
    EXPECT_EQ(store(*t, "G", "b", "A"), ClientVerdict::addressFull);
    EXPECT_TRUE(test::waitFor([&] { return idsOf(t->members("G", Clock::now())).empty(); }));
    EXPECT_EQ(store(*t, "H", "a", "B"), ClientVerdict::accepted);  // free for another address now
    EXPECT_EQ(store(*t, "G", "b", "A"), ClientVerdict::accepted);  // and A's count is back to 0
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndInRedis, ClientTableRules, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

TEST(RedisClientTable, LostWhileRedisIsGoneAndBackWithoutARestart) {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    auto server = std::make_unique<RedisServer>();
    const auto address = server->address();
    RedisTableOptions options;
    options.address = address;
    options.retryInterval = 50ms;
    std::vector<std::string> lines;
    std::mutex linesMutex;
    std::unique_ptr<ClientTable> t;
    ASSERT_TRUE(test::waitFor([&] {
        auto opened = openRedisClientTable(options, {}, [&](const std::string& line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        });
        if (opened.ok()) t = std::move(opened.value());
        return t != nullptr;
    }));
    EXPECT_EQ(test::readable(t->store("G", peer("a"), "A", Clock::now())), ClientVerdict::accepted);
    server.reset();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(t->members("G", Clock::now()).ok());
    EXPECT_TRUE(t->lost());
    EXPECT_FALSE(t->reachable());
    // The same port again, with nothing stored: the table comes back by itself.
    server = std::make_unique<RedisServer>(address.port);
    EXPECT_TRUE(test::waitFor([&] { return t->reachable(); }));
    EXPECT_FALSE(t->lost());
    EXPECT_EQ(test::readable(t->store("G", peer("a"), "A", Clock::now())), ClientVerdict::accepted);
    server.reset();
    std::lock_guard lock(linesMutex);
    ASSERT_EQ(lines.size(), 2u) << "one line when lost, one when back";
    EXPECT_NE(lines[0].find("ist nicht erreichbar"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ist wieder erreichbar"), std::string::npos) << lines[1];
}

// Redis as the README configures it for several instances keeps its
// records in an append-only file: when it is restarted, or ends without
// warning a second after the last registration, ownership is still there
// and another address cannot take the id.
TEST(RedisClientTable, AnIdStaysWithItsOwnerAcrossARestartOfRedis) {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    for (int signal : {SIGTERM, SIGKILL}) {
        test::TempDir folder;
        const int port = test::closedLocalPort();
        auto server = std::make_unique<RedisServer>(port, folder.path().string());
        RedisTableOptions options;
        options.address = server->address();
        options.retryInterval = 50ms;
        std::unique_ptr<ClientTable> t;
        ASSERT_TRUE(test::waitFor([&] {
            auto opened = openRedisClientTable(options, {}, {});
            if (opened.ok()) t = std::move(opened.value());
            return t != nullptr;
        }));
        ASSERT_EQ(test::readable(t->store("G", peer("a"), "10.0.0.1", Clock::now())), ClientVerdict::accepted);
        // What a crash may lose is the last second (appendfsync everysec).
        if (signal == SIGKILL) std::this_thread::sleep_for(1500ms);
        server->stop(signal);
        server = std::make_unique<RedisServer>(port, folder.path().string());
        ASSERT_TRUE(test::waitFor([&] { return t->reachable(); })) << signal;
        EXPECT_EQ(test::readable(t->store("H", peer("a"), "10.0.0.2", Clock::now())), ClientVerdict::claimed) << signal;
        EXPECT_EQ(idsOf(t->members("G", Clock::now())), std::vector<std::string>{"a"}) << signal;
        EXPECT_EQ(test::readable(t->store("G", peer("a"), "10.0.0.1", Clock::now())), ClientVerdict::accepted) << signal;
    }
}

TEST(RedisAddressText, OnlyAWellFormedAddressIsTaken) {
    struct Case {
        const char* url;
        std::optional<RedisAddress> read;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6390", RedisAddress{"127.0.0.1", 6390, 0}},
        {"redis://redis.intern:6379/3", RedisAddress{"redis.intern", 6379, 3}},
        {"redis://localhost", RedisAddress{"localhost", 6379, 0}},
        {"redis://[::1]:7000/1", RedisAddress{"::1", 7000, 1}},
        {"http://127.0.0.1:6379", std::nullopt},
        {"redis://", std::nullopt},
        {"redis://:6379", std::nullopt},
        {"redis://host:", std::nullopt},
        {"redis://host:0", std::nullopt},
        {"redis://host:65536", std::nullopt},
        {"redis://host:63a9", std::nullopt},
        {"redis://host:6379/", std::nullopt},
        {"redis://host:6379/x", std::nullopt},
        {"redis://host:6379/1/2", std::nullopt},
        {"redis://user:secret@host:6379", std::nullopt},
        {"redis://host:6379?db=1", std::nullopt},
        {"redis://[::1", std::nullopt},
        {"redis://[::1]x", std::nullopt},
        {"redis://ho st:6379", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = parseRedisAddress(c.url);
        ASSERT_EQ(read.ok(), c.read.has_value()) << c.url;
        if (!read.ok()) {
            EXPECT_NE(read.message().find("redis://host:port[/db]"), std::string::npos) << c.url;
            continue;
        }
        EXPECT_EQ(read->host, c.read->host) << c.url;
        EXPECT_EQ(read->port, c.read->port) << c.url;
        EXPECT_EQ(read->database, c.read->database) << c.url;
    }
}

TEST(RequestSource, OnlyATrustedBalancerNamesTheClientsAddress) {
    const std::vector<std::string> trusted{"10.0.0.9"};
    struct Case {
        const char* remote;
        const char* forwarded;
        const char* source;
    };
    const Case cases[] = {
        {"10.0.0.9", "192.168.1.5", "192.168.1.5"},
        {"10.0.0.9", "1.2.3.4, 192.168.1.5", "192.168.1.5"},  // the balancer's own entry is the last
        {"10.0.0.9", "fe80::1", "fe80::1"},
        {"10.0.0.9", "", "10.0.0.9"},
        {"10.0.0.9", "192.168.1.5, not-an-address", "10.0.0.9"},
        {"192.168.1.7", "192.168.1.5", "192.168.1.7"},  // not a balancer: the header is ignored
    };
    for (const auto& c : cases) EXPECT_EQ(requestSource(c.remote, c.forwarded, trusted), c.source) << c.forwarded;
}

// Lists are kept encoded while their group's generation stays: it must move
// whenever anything a list shows changes, but not when a client only
// registers again.
TEST(MemoryClientTable, ListGenerationMovesExactlyWhenTheListChanges) {
    MemoryClientTable table({std::chrono::seconds(90), 64, 256, 4096});
    auto t = Clock::now();
    auto peer = [](const std::string& id, const std::string& name) {
        DiscoveredPeer p;
        p.ID = id;
        p.Name = name;
        p.IP = "10.0.0.1";
        p.Port = 9000;
        return p;
    };
    auto generation = [&](const std::string& group) { return table.listGeneration(group, t).value(); };
    EXPECT_EQ(generation("G"), 0u);
    struct Step {
        const char* what;
        std::string group;
        DiscoveredPeer peer;
        bool moves;  // the generation of G moves
    };
    auto again = peer("a", "A");
    again.LastSeen = 12345;
    auto reachable = peer("a", "A");
    reachable.IsBidirectional = true;
    const Step steps[] = {
        {"a client joins", "G", peer("a", "A"), true},
        {"it registers again, only its time moves", "G", again, false},
        {"it is now reachable", "G", reachable, true},
        {"it changes its name", "G", peer("a", "A2"), true},
        {"another group changes", "H", peer("b", "B"), false},
        {"it moves to the other group", "H", peer("a", "A2"), true},
    };
    for (const auto& s : steps) {
        const auto before = generation("G");
        t += std::chrono::seconds(1);
        ASSERT_EQ(table.store(s.group, s.peer, "10.0.0.1", t).value(), ClientVerdict::accepted) << s.what;
        EXPECT_EQ(generation("G") != before, s.moves) << s.what;
    }
    EXPECT_EQ(generation("G"), 0u);  // empty again
    const auto h = generation("H");
    t += std::chrono::seconds(91);  // both registrations expire
    EXPECT_NE(generation("H"), h);
    EXPECT_EQ(generation("H"), 0u);
}

}  // namespace
}  // namespace quorva
