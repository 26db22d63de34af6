// A client of ours against the shipped discovery server, which offers live
// lists: between its 30-second polls (here an hour apart) it keeps one
// waiting request open, so a new client of the group shows at once, and it
// lets go of that request when the settings or the engine stop it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

#include "app/engine.h"
#include "discovery_server.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

std::string registration(const std::string& id, const std::string& group) {
    return R"({"group_id":")" + group + R"(","peer":{"id":")" + id + R"(","name":")" + id +
           R"( Gateway","ip":"127.0.0.1","port":4000,"clients":[")" + id + R"("],"local_ip":"127.0.0.1"}})";
}

class LiveListClient : public ::testing::Test {
protected:
    void SetUp() override {
        DiscoveryServer::Options options;
        options.host = "127.0.0.1";
        options.port = 0;
        options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
        server = std::make_unique<DiscoveryServer>(options);
        ASSERT_GT(server->start(), 0);
        auto engineOptions = test::testEngineOptions(home.path());
        engineOptions.defaults.DiscoveryURL = "http://127.0.0.1:" + std::to_string(server->port());
        engineOptions.defaults.GroupID = "Team";
        engineOptions.discoveryInterval = 1h;  // the next described poll is far away
        engine = std::make_unique<Engine>(engineOptions);
        ASSERT_FALSE(engine->start());
        // After its first poll the client waits on the list.
        ASSERT_TRUE(test::waitFor([&] { return server->waitingRequests() == 1; }));
    }
    bool lists(const std::string& id) {
        auto peers = engine->discovery().discoveredPeers();
        return std::any_of(peers->begin(), peers->end(), [&](const auto& p) { return p.ID == id; });
    }

    test::TempDir home;
    std::unique_ptr<DiscoveryServer> server;
    std::unique_ptr<Engine> engine;
};

TEST_F(LiveListClient, NewClientOfTheGroupShowsLongBeforeTheNextPoll) {
    test::EventStreamReader events(engine->httpPort());
    ASSERT_EQ(server->registerPeer(registration("neu", "Team"), "127.0.0.2"), 200);
    ASSERT_TRUE(test::waitFor([&] { return lists("neu"); }, 10s));
    EXPECT_TRUE(events.readUntil("peers_changed"));
    // And it waits again, for the next change.
    ASSERT_TRUE(test::waitFor([&] { return server->waitingRequests() == 1; }));
    ASSERT_EQ(server->registerPeer(registration("zweiter", "Team"), "127.0.0.2"), 200);
    EXPECT_TRUE(test::waitFor([&] { return lists("zweiter"); }, 10s));
}

TEST_F(LiveListClient, SettingsWithoutAServerAndEngineStopEndTheWait) {
    httplib::Client c("127.0.0.1", engine->httpPort());
    auto res = c.Post("/api/settings", R"({"PeerName":"Neu","GroupID":"Team","Port":0,"DiscoveryURL":""})",
                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_TRUE(test::waitFor([&] { return server->waitingRequests() == 0; }, 10s));
    // Back to the server: the poll the settings start follows it again.
    res = c.Post("/api/settings", R"({"PeerName":"Neu","GroupID":"Team","Port":0,"DiscoveryURL":"http://127.0.0.1:)" +
                                      std::to_string(server->port()) + R"("})",
                 "application/json");
    ASSERT_TRUE(res);
    ASSERT_TRUE(test::waitFor([&] { return server->waitingRequests() == 1; }, 10s));
    engine->stop();
    EXPECT_TRUE(test::waitFor([&] { return server->waitingRequests() == 0; }, 10s));
}

}  // namespace
}  // namespace quorva
