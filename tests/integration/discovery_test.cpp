/*
 * Checks how an engine registers with a discovery server, polls it for peers and serves the result
 * over its own HTTP port, then checks the bundled discovery server directly. In the engine tests a
 * scripted server records what arrives and gives the answers a test has set, while the engine
 * under test runs its own first poll on start. Handlers run on server threads, so answers changed
 * and records read while the engine runs go through the shared mutex. Later polls are called by
 * hand, because the interval is an hour, and their effects are read from the peer list, the log,
 * the event stream and the HTTP pages.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>

#include "discovery_server.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

// A discovery server whose answers the test decides.
class ScriptedDiscovery {
public:
    ScriptedDiscovery() {
        auto& server = http.server;
        server.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            registrations.push_back(req.body);
            // Queued statuses are used up one per registration, and an empty queue means 200. With
            // {412, 412} the first two registrations get 412 and the third gets 200.
            res.status = registerStatuses.empty() ? 200 : registerStatuses.front();
            if (!registerStatuses.empty()) registerStatuses.pop_front();
        });
        server.Get("/peers", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // The target is kept as sent, with its query string still encoded, so a test can check
            // the escaping itself.
            queries.push_back(req.target);
            res.status = peersStatus;
            res.set_content(peersBody, "application/json");
        });
        server.Get("/api/all_peers", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(groupsBody, "application/json");
        });
        port = http.start();
        EXPECT_GT(port, 0);
    }
    std::string url() const { return http.url(); }
    std::size_t registrationCount() {
        std::lock_guard lock(mutex);
        return registrations.size();
    }

    int port = 0;
    std::mutex mutex;
    std::deque<int> registerStatuses;
    std::vector<std::string> registrations, queries;
    int peersStatus = 200;
    std::string peersBody = "[]";
    std::string groupsBody = "{}";
    test::LoopbackServer http;  // last: it stops before the handlers' data goes
};

class DiscoveryTest : public ::testing::Test {
protected:
    // A failed ASSERT in here leaves only this helper, not the calling test. start() yields
    // something that tests false on success.
    void startEngine(const std::string& url, const std::string& group = "Team") {
        auto options = test::testEngineOptions(home.path());
        options.defaults.DiscoveryURL = url;
        options.defaults.GroupID = group;
        options.discoveryInterval = 1h;  // the test polls itself
        engine = std::make_unique<Engine>(options);
        ASSERT_FALSE(engine->start());
    }
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        // Cuts the first 11 characters so that a line begins at its level tag, such as "[Error]".
        // A line shorter than 11 would make substr throw.
        for (auto& l : engine->log().lines()) out.push_back(l.substr(11));
        return out;
    }
    std::string get(const std::string& path) {
        httplib::Client c("127.0.0.1", engine->httpPort());
        c.set_read_timeout(10, 0);
        auto res = c.Get(path);
        // A request without a response becomes an empty string, which then fails the caller's
        // comparison instead of dereferencing an empty result.
        return res ? res->body : "";
    }

    // Members are destroyed in reverse order: the engine goes first, while the server it talks to
    // and its home folder still exist.
    test::TempDir home;
    ScriptedDiscovery server;
    std::unique_ptr<Engine> engine;
};

TEST_F(DiscoveryTest, PollRegistersAndKeepsOthersWithoutItsOwnEntry) {
    startEngine(server.url(), "R&D Team");
    ASSERT_TRUE(test::waitFor([&] { return engine->discovery().discoveryRegistered(); }));
    std::string self = engine->deviceUUID();
    std::string upper = self;
    // The own entry is sent back in upper case, so dropping it has to ignore case. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The page listens before the list changes: the client's own loop may
    // fetch the new list before the poll below does.
    test::EventStreamReader events(engine->httpPort());
    // Without this wait the change could be broadcast before the reader is subscribed, and the
    // event would be missed.
    ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
    {
        std::lock_guard lock(server.mutex);
        server.peersBody = R"([{"id":")" + upper + R"(","name":"Ich"},{"id":"b","name":"B & Co Gateway","ip":"127.0.0.1",)"
                           R"("port":4000,"clients":["B"],"is_bidirectional":true}])";
    }
    engine->discovery().pollDiscoveryServer();
    auto peers = engine->discovery().discoveredPeers();
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0].ID, "b");
    EXPECT_TRUE(events.readUntil("event: peers_changed\ndata: {}\n\n"));
    EXPECT_EQ(get("/api/peers"),
              R"([{"id":"b","name":"B \u0026 Co Gateway","ip":"127.0.0.1","port":4000,"last_seen":0,)"
              R"("clients":["B"],"is_bidirectional":true,"via":"server"}])" "\n");
    // One change is announced once, and a poll that changes nothing is not
    // announced: events keep their order, so the marker comes after them.
    engine->discovery().pollDiscoveryServer();
    engine->broker().Broadcast("marker", "{}");
    ASSERT_TRUE(events.readUntil("event: marker"));
    std::size_t announced = 0;
    for (auto at = events.received().find("event: peers_changed"); at != std::string::npos;
         at = events.received().find("event: peers_changed", at + 1))
        ++announced;
    EXPECT_EQ(announced, 1u);

    std::lock_guard lock(server.mutex);
    // In the query the ampersand of "R&D Team" becomes %26 and the space a plus. Left raw, the
    // ampersand would end the group_id value at "R".
    EXPECT_EQ(server.queries.back(), "/peers?group_id=R%26D+Team");
    std::string port = std::to_string(engine->settings().read().Port);
    EXPECT_EQ(server.registrations.back(),
              R"({"group_id":"R\u0026D Team","peer":{"id":")" + self + R"(","name":"Virel-Client Gateway",)"
              R"("ip":"127.0.0.1","port":)" + port + R"(,"clients":["Virel-Client"],"local_ip":"127.0.0.1"}})");
}

TEST_F(DiscoveryTest, Port412RegistersAgainWithTheLocalAddressOnce) {
    // Set before the engine starts, so no request can be running yet and no lock is needed. The
    // first registration takes one 412 and the repeat with the local address takes the other.
    server.registerStatuses = {412, 412};
    startEngine(server.url());
    ASSERT_TRUE(test::waitFor([&] { return server.registrationCount() >= 2; }));
    ASSERT_TRUE(test::awaitLogLine(*engine, "[Warning] Discovery Warnung (412): Lokaler Client-Port ist von außen "
                                            "nicht erreichbar (NAT/Firewall)."));
    EXPECT_TRUE(test::hasLogLine(engine->log(), "[Warning] Discovery: Port blockiert (412). Registriere erneut mit "
                                                "lokaler IP für LAN-Clients..."));
    // A second 412 still counts as registered: the peer is known to the server, just not reachable
    // from outside.
    EXPECT_TRUE(engine->discovery().discoveryRegistered());
    EXPECT_TRUE(engine->discovery().registerWithLocalIP());
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(server.mutex);
        return server.queries.size() == 1;  // only the second poll fetched the list
    }));
    EXPECT_EQ(server.registrationCount(), 2u);

    // A settings change makes the next registration try the public address.
    httplib::Client c("127.0.0.1", engine->httpPort());
    auto res = c.Post("/api/settings", R"({"peername":"Neu","GroupID":"Team","Port":0,"DiscoveryURL":")" + server.url() + R"("})",
                      "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_FALSE(engine->discovery().registerWithLocalIP());
    // The queue is empty by now, so this third registration gets 200. It has to come from saving
    // the settings, since the next timed poll is an hour away.
    EXPECT_TRUE(test::waitFor([&] { return server.registrationCount() == 3; }));
}

TEST_F(DiscoveryTest, FailuresAreLoggedAndKeepTheLastList) {
    server.peersBody = R"([{"id":"x","name":"X Gateway"}])";
    startEngine(server.url());
    ASSERT_TRUE(test::waitFor([&] { return engine->discovery().discoveredPeers()->size() == 1; }));
    // A case is one poll: the two statuses and the list body the server gives, the start of the
    // one log line expected, and whether the engine then counts as registered. Only a failed
    // registration clears that flag; a failed list fetch leaves it set.
    struct Case {
        int registerStatus;
        int peersStatus;
        std::string body;
        std::string line;
        bool registered;
    } cases[] = {
        {500, 200, "[]", "[Error] Discovery Register fehlgeschlagen mit Status Code: 500", false},
        {200, 503, "[]", "[Error] Fehler beim Abrufen der Peers. Status: 503", true},
        {200, 200, "{kaputt", "[Error] JSON Decoding Fehler für Peers: ", true},
        {200, 200, R"([{"id":5}])", "[Error] JSON Decoding Fehler für Peers: ", true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(server.mutex);
            // Exactly one status is queued because the poll below registers once, so nothing is
            // left over for the next case.
            server.registerStatuses = {c.registerStatus};
            server.peersStatus = c.peersStatus;
            server.peersBody = c.body;
        }
        // Empties the log so that the single line counted below comes from this poll.
        engine->log().clear();
        engine->discovery().pollDiscoveryServer();
        auto lines = logLines();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        // Only the start is compared, since the decoding errors go on with the parser's own text.
        EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        EXPECT_EQ(engine->discovery().discoveryRegistered(), c.registered) << c.line;
        // The list with "x" from the start must survive. In the 500 case the server offers "[]",
        // which would empty the list if it were taken over.
        EXPECT_EQ(engine->discovery().discoveredPeers()->size(), 1u) << c.line;
    }
    {
        std::lock_guard lock(server.mutex);
        server.peersStatus = 200;
        // A JSON null is a valid empty list, not a decoding error, so unlike the cases above it
        // replaces the old peers.
        server.peersBody = "null";
    }
    engine->discovery().pollDiscoveryServer();
    EXPECT_TRUE(engine->discovery().discoveredPeers()->empty());
    EXPECT_EQ(get("/api/peers"), "null\n");
}

TEST_F(DiscoveryTest, UnreachableServerAndEmptySettingsSendNothing) {
    startEngine("http://127.0.0.1:" + std::to_string(test::closedLocalPort()));
    ASSERT_TRUE(test::awaitLogLine(*engine, test::LogLinePrefix{"[Error] Discovery Register Verbindungsfehler: "}));
    EXPECT_FALSE(engine->discovery().discoveryRegistered());
    // With no server to ask, the groups page still answers with the default group.
    EXPECT_EQ(get("/api/groups"), "[\"MasterOfTheUniverse\"]\n");

    // Either gap alone must keep a poll silent: first the group is empty with a working URL, then
    // the URL is empty with a group set. The log is cleared in between because the unreachable
    // server has already left lines there.
    engine->settings().replace(Config{"A", "", 0, server.url()});
    engine->log().clear();
    engine->discovery().pollDiscoveryServer();
    engine->settings().replace(Config{"A", "G", 0, ""});
    engine->discovery().pollDiscoveryServer();
    EXPECT_EQ(server.registrationCount(), 0u);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(DiscoveryTest, GroupsComeFromTheServerWithTheDefaultAlways) {
    // Of these names only "Team Nord" is added to the default. "Leer" has no peers, "x" is null,
    // one name is empty, one looks like a Windows path, and the default itself must not appear
    // twice.
    server.groupsBody = R"({"Team Nord":[{"id":"a"}],"Leer":[],"C:\\Windows":[1],"":[1],"MasterOfTheUniverse":[1],"x":null})";
    startEngine(server.url());
    auto body = get("/api/groups");
    EXPECT_EQ(body, "[\"MasterOfTheUniverse\",\"Team Nord\"]\n");
    {
        std::lock_guard lock(server.mutex);
        // An array where an object is expected counts as no groups, so only the default remains.
        server.groupsBody = "[1,2]";
    }
    EXPECT_EQ(get("/api/groups"), "[\"MasterOfTheUniverse\"]\n");
}

TEST(ShippedDiscoveryServer, ListsGroupsAndChecksReachability) {
    DiscoveryServer::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    // Holds a port that accepts connections but never answers, so a bare connection is enough for
    // a peer to pass as reachable.
    test::PortHolder open(0);
    auto body = [&](std::string id, int port, std::string group) {
        return R"({"group_id":")" + group + R"(","peer":{"id":")" + id + R"(","name":")" + id +
               R"( Gateway","ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"clients":[")" + id +
               R"("],"local_ip":"127.0.0.1"}})";
    };
    httplib::Client c("127.0.0.1", server.port());
    EXPECT_EQ(test::checked(c.Post("/register", body("a", open.port(), "G1"), "application/json")).status, 200);
    // Nothing listens on this port, hence 412. The peer is stored all the same: the list below has
    // two entries, and "b" is the one not bidirectional.
    EXPECT_EQ(test::checked(c.Post("/register", body("b", test::closedLocalPort(), "G1"), "application/json")).status,
              412);
    EXPECT_EQ(test::checked(c.Post("/register", "{kaputt", "application/json")).status, 400);
    // 70000 blanks are refused for their size with 413, whereas the short broken body above gets
    // as far as the parser and gives 400.
    EXPECT_EQ(test::checked(c.Post("/register", std::string(70000, ' '), "application/json")).status, 413);
    auto g1 = test::checked(c.Get("/peers?group_id=G1")).body;
    auto list = test::readable(decodePeerList(g1));
    ASSERT_EQ(list.size(), 2u) << g1;
    EXPECT_TRUE(list[0].IsBidirectional);
    EXPECT_FALSE(list[1].IsBidirectional);
    EXPECT_GT(list[0].LastSeen, 0);
    EXPECT_EQ(list[0].Clients, std::vector<std::string>{"a"});
    EXPECT_EQ(test::checked(c.Get("/peers?group_id=Andere")).body, "[]\n");
    // Moving to another group leaves the first one.
    c.Post("/register", body("b", open.port(), "G2"), "application/json");
    auto g1After = test::checked(c.Get("/peers?group_id=G1")).body;
    EXPECT_EQ(test::readable(decodePeerList(g1After)).size(), 1u);
    auto all = test::checked(c.Get("/api/all_peers")).body;
    EXPECT_NE(all.find(R"("G1":[{"id":"a")"), std::string::npos);
    EXPECT_NE(all.find(R"("G2":[{"id":"b")"), std::string::npos);
}

}  // namespace
}  // namespace quorva
