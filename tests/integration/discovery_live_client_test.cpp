// A client of ours against the shipped discovery server, which offers live
// lists: between its 30-second polls (here an hour apart) it keeps one
// waiting request open, so a new client of the group shows at once, and it
// lets go of that request when the settings or the engine stop it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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
    // The change must not come before the stream is taken on.
    ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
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

// A poll's answer that was on its way while a live answer came must not put
// the older list back. A scripted server holds the second poll until the
// live answer (with the new client) has gone out, then answers the poll with
// the list from before; later waits hear nothing until the end.
TEST(LiveListOrder, APollAnsweredAfterALiveAnswerDoesNotBringBackTheOlderList) {
    std::mutex mutex;
    std::condition_variable changed;
    int polls = 0;
    bool pollHeld = false, liveAnswered = false, staleSent = false, ending = false;
    int waits = 0;
    auto list = [](bool withNew) {
        std::string one = R"({"id":"x","name":"X","ip":"127.0.0.1","port":4000,"last_seen":1,"clients":["X"],"is_bidirectional":true})";
        std::string two = R"({"id":"y","name":"Y","ip":"127.0.0.1","port":4001,"last_seen":1,"clients":["Y"],"is_bidirectional":true})";
        return "[" + one + (withNew ? "," + two : "") + "]\n";
    };
    httplib::Server fake;
    fake.Post("/register", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    fake.Get("/peers", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Quorva-Live-List", "1");
        std::unique_lock lock(mutex);
        if (req.has_param("wait")) {
            if (++waits == 1) {
                // The first wait is answered once the second poll is held.
                changed.wait(lock, [&] { return pollHeld || ending; });
                res.set_header("ETag", "\"2\"");
                res.set_content(list(true), "application/json");
                liveAnswered = true;
                changed.notify_all();
                return;
            }
            changed.wait(lock, [&] { return ending; });
            res.status = 304;
            return;
        }
        res.set_header("ETag", "\"1\"");
        if (++polls == 2) {
            pollHeld = true;
            changed.notify_all();
            changed.wait(lock, [&] { return liveAnswered || ending; });
            lock.unlock();
            std::this_thread::sleep_for(300ms);  // the client has taken the live answer
            lock.lock();
            staleSent = true;
        }
        res.set_content(list(false), "application/json");
    });
    const int port = fake.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { fake.listen_after_bind(); });

    test::TempDir home;
    auto options = test::testEngineOptions(home.path());
    options.defaults.DiscoveryURL = "http://127.0.0.1:" + std::to_string(port);
    options.defaults.GroupID = "Team";
    options.discoveryInterval = 2s;
    auto engine = std::make_unique<Engine>(options);
    ASSERT_FALSE(engine->start());
    auto lists = [&](const std::string& id) {
        auto peers = engine->discovery().discoveredPeers();
        return std::any_of(peers->begin(), peers->end(), [&](const auto& p) { return p.ID == id; });
    };
    EXPECT_TRUE(test::waitFor([&] { return lists("y"); }, 10s));
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mutex);
        return staleSent;
    }, 10s));
    std::this_thread::sleep_for(400ms);  // well before the next poll
    EXPECT_TRUE(lists("y"));
    EXPECT_TRUE(lists("x"));

    {
        std::lock_guard lock(mutex);
        ending = true;
    }
    changed.notify_all();
    engine->stop();
    fake.stop();
    serving.join();
}

}  // namespace
}  // namespace quorva
