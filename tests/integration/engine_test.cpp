/*
 * Starts one engine at a time in a temporary home folder and checks what it offers on its HTTP
 * port: pages and their caching, the log, event streams, port choice and the refusal of foreign
 * hosts. Tests that need other options change them before startEngine, because the engine takes
 * them over when it is built. Many tests look from two sides, reading an answer over HTTP and
 * comparing it with what the engine's own accessors return. Stream tests first wait until the
 * broker counts their client, so that later events have a receiver.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

class EngineTest : public ::testing::Test {
protected:
    // Builds and starts the engine in one step and treats a start error as a failed test. A test
    // that expects an error has to call start() itself.
    void startEngine(EngineOptions options) {
        engine = std::make_unique<Engine>(std::move(options));
        auto error = engine->start();
        ASSERT_FALSE(error) << error->message;
    }
    void startEngine() { startEngine(test::testEngineOptions(home.path())); }
    // Takes the port from the running engine, so it can be called only after startEngine.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", engine->httpPort());
        c.set_read_timeout(5, 0);
        return c;
    }

    // Declared before the engine so that it is destroyed after it: the engine still has its folder
    // while it shuts down.
    TempDir home;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineTest, StartupLogsIdentityAndStorageFolder) {
    startEngine();
    auto lines = engine->log().lines();
    // The checks below index the first four lines, and going past the end of the list would be
    // undefined.
    ASSERT_GE(lines.size(), 4u);
    std::string expected0 = "[System] P2P Engine initialisiert. UUID=" + engine->deviceUUID() +
                            ", LocalIP=127.0.0.1, PublicIP=127.0.0.1";
    // The first 11 characters are the time stamp: a bracket, eight characters of time, a bracket
    // and a space. Cutting them off leaves text that does not depend on the clock. The order of
    // the four lines is part of the check.
    EXPECT_EQ(lines[0].substr(11), expected0);
    EXPECT_EQ(lines[1].substr(11),
              "[System] Downloads-Ordner festgelegt unter: " + (home.path() / "Downloads" / "Folvet").string());
    EXPECT_EQ(lines[2].substr(11),
              "[System] TCP Client listener aktiv auf 0.0.0.0:" + std::to_string(engine->settings().read().Port));
    EXPECT_EQ(lines[3].substr(11),
              "[System] Web-Oberfläche gestartet unter http://localhost:" + std::to_string(engine->httpPort()));
    // The file holds the bare id; even a final line break would fail the comparison.
    EXPECT_EQ(test::readFile(engine->downloadsDir() / ".device_uuid"), engine->deviceUUID());
    EXPECT_FALSE(std::filesystem::exists(engine->downloadsDir() / ".write_test"));
}

TEST_F(EngineTest, PublicAddressComesFromTheLookupService) {
    test::LoopbackServer lookup;
    // The answer ends in a line break on purpose: the stored address must come out without it. The
    // handler is registered and the server started before the engine, which does its lookup during
    // start.
    lookup.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("203.0.113.7\n", "text/plain");
    });
    ASSERT_GT(lookup.start(), 0);
    auto options = test::testEngineOptions(home.path());
    options.publicIPLookupURL = lookup.url() + "/";
    startEngine(options);
    EXPECT_EQ(engine->addresses().publicIP(), "203.0.113.7");
}

TEST(FetchPublicIP, SlowServiceGivesEmptyWithinTheLimit) {
    // Atomic because the handler sets it on a server thread. It is declared before the server so
    // that it still exists if the handler finishes while the server is being destroyed.
    std::atomic<bool> answered{false};
    test::LoopbackServer slow;
    slow.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        answered = true;
        res.set_content("1.2.3.4", "text/plain");
    });
    ASSERT_GT(slow.start(), 0);
    // The service needs 1500 ms and the limit is 300 ms, which leaves 1200 ms of slack on a slow
    // machine. The flag shows that the call gave up early without any clock being read.
    EXPECT_EQ(fetchPublicIP(slow.url() + "/", 300ms), "");
    EXPECT_FALSE(answered);  // it gave up before the service answered
    // A refused connection gives the same empty string as a timeout, so callers need to handle
    // only one kind of failure.
    EXPECT_EQ(fetchPublicIP("http://127.0.0.1:" + std::to_string(test::closedLocalPort()) + "/"), "");
}

TEST_F(EngineTest, ServesBuiltInPagesAndRefusesUnknownPaths) {
    startEngine();
    auto c = client();
    struct Case {
        std::string path;
        int status;
        std::string contentType;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        // The entry module keeps its name at the root; the others live under /js/.
        {"/app.js", 200, "text/javascript; charset=utf-8"},
        {"/js/history.js", 200, "text/javascript; charset=utf-8"},
        {"/style.css", 200, "text/css; charset=utf-8"},
        {"/RadioStations_Import.csv", 200, "text/csv; charset=utf-8"},
        {"/api/nothing-here", 404, ""},
        {"/api/logs/", 404, ""},
        {"/missing.html", 404, ""},
    };
    for (const auto& k : cases) {
        auto res = c.Get(k.path);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path;
        // An empty type in the table means that the type is not checked, as for the 404 answers.
        // The two headers below are demanded for those as well.
        if (!k.contentType.empty()) {
            EXPECT_EQ(res->get_header_value("Content-Type"), k.contentType) << k.path;
        }
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("<title>P2P FARSPAN // QUORVA</title>"), std::string::npos);
}

// The browser keeps the files. An address with the file's digest is kept
// for good; any other address is checked each time: the same tag (alone or
// in a list) gets a 304 without a body, another tag the file itself.
TEST_F(EngineTest, BuiltInFilesAreKeptByTheBrowser) {
    startEngine();
    auto c = client();
    auto first = c.Get("/app.js");
    ASSERT_TRUE(first);
    std::string tag = first->get_header_value("ETag");
    // Two quotes and at least one character between them; the cuts further down rely on this.
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
    auto other = c.Get("/js/api.js");
    ASSERT_TRUE(other);
    EXPECT_NE(other->get_header_value("ETag"), tag);
    struct Case {
        std::string ifNoneMatch;
        int status;
    } cases[] = {
        {tag, 304},
        {"\"abc\", W/" + tag, 304},
        {"*", 304},
        {"\"abc\"", 200},
        {other->get_header_value("ETag"), 200},
        {tag.substr(0, tag.size() - 2) + "\"", 200},
    };
    // A tag matches only as a whole, alone or in a list, with or without the W/ mark. The last
    // case drops the final character of the digest: a tag "abcd" would become "abc", which must
    // not pass as a prefix.
    for (const auto& k : cases) {
        auto res = c.Get("/app.js", {{"If-None-Match", k.ifNoneMatch}});
        ASSERT_TRUE(res) << k.ifNoneMatch;
        EXPECT_EQ(res->status, k.status) << k.ifNoneMatch;
        EXPECT_EQ(res->body.empty(), k.status == 304) << k.ifNoneMatch;
        EXPECT_EQ(res->get_header_value("ETag"), tag);
    }
    // Removes the quotes at both ends, because the address carries the bare digest.
    std::string digest = tag.substr(1, tag.size() - 2);
    auto lasting = c.Get("/app.js?v=" + digest);
    ASSERT_TRUE(lasting);
    EXPECT_EQ(lasting->body, first->body);
    // 31536000 seconds are 365 days. That is possible because changed content has another digest
    // and therefore another address.
    EXPECT_EQ(lasting->get_header_value("Cache-Control"), "max-age=31536000, immutable");
    // A digest that does not belong to the current file must not bring the long lifetime, or the
    // browser would keep this content under the wrong address for a year.
    auto stale = c.Get("/app.js?v=0123456789");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->get_header_value("Cache-Control"), "no-cache");
    // The page is checked on every load and names the file by its digest.
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
    EXPECT_NE(page->body.find("<script type=\"module\" src=\"/app.js?v=" + digest + "\">"), std::string::npos);
    EXPECT_NE(page->get_header_value("ETag"), tag);
}

TEST_F(EngineTest, TakenHttpPortMovesToTheNextOne) {
    // Hold the first free port of the range ourselves.
    std::unique_ptr<test::PortHolder> holder;
    int held = 0;
    // Ends at 8099, so that 8100 still lies above the held port. The holder lives on after the
    // loop and keeps the port taken while the engine starts.
    for (int port = 8080; port <= 8099 && !held; ++port) {
        holder = std::make_unique<test::PortHolder>(port);
        if (holder->holds()) held = port;
    }
    ASSERT_NE(held, 0);
    auto options = test::testEngineOptions(home.path());
    options.httpPortFirst = held;
    startEngine(options);
    // Only "greater" is asked for, because other programs may hold the ports that follow.
    EXPECT_GT(engine->httpPort(), held);
    auto lines = engine->log().lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[3].find("http://localhost:" + std::to_string(engine->httpPort())),
              std::string::npos);
}

TEST_F(EngineTest, NoFreeHttpPortIsAStartError) {
    // Port 0 lets the system choose a free one. Making it both first and last of the range leaves
    // the engine nothing to move to.
    test::PortHolder holder(0);
    int held = holder.port();
    auto options = test::testEngineOptions(home.path());
    options.httpPortFirst = options.httpPortLast = held;
    // Does not go through startEngine, which would count the expected error as a failure.
    engine = std::make_unique<Engine>(options);
    auto error = engine->start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Kein freier HTTP-Port zwischen 8080 und 8100 gefunden.");
}

TEST_F(EngineTest, LogKeepsTheNewest200Lines) {
    startEngine();
    // Start-up lines would take up places among the 200, so they are removed first. Of the 250
    // lines written, 1 to 50 then fall out, and 51 is the oldest one left.
    engine->log().clear();
    for (int i = 1; i <= 250; ++i) engine->log().writeLog("Zeile " + std::to_string(i), LogCategory::system);
    auto res = client().Get("/api/logs");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    ASSERT_EQ(res->body.back(), '\n');
    auto lines = engine->log().lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front().substr(11), "[System] Zeile 51");
    EXPECT_EQ(lines.back().substr(11), "[System] Zeile 250");
    EXPECT_NE(res->body.find("\"[" + lines.front().substr(1, 8) + "] [System] Zeile 51\""), std::string::npos);
    EXPECT_EQ(res->body.find("Zeile 50\""), std::string::npos);
}

TEST_F(EngineTest, LogLineReachesTheEventStreamAsOneLineOfJson) {
    startEngine();
    test::EventStreamReader stream(engine->httpPort());
    // The line is written only once the broker knows the stream, since an event sent earlier might
    // not reach it.
    ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
    engine->log().writeLog("Pfad \"C:\\Temp\"\nzweite <Zeile>", LogCategory::warning);
    ASSERT_TRUE(stream.readUntil("Pfad", 3s)) << stream.received();
    // "Pfad" may arrive before the rest of its event. Waiting for the closing brace and the blank
    // line makes sure that the event is complete before it is taken apart.
    ASSERT_TRUE(stream.readUntil("warning\"}\n\n", 3s)) << stream.received();
    const auto& got = stream.received();
    // Start-up lines may still have been on their way: take the one written here.
    std::string data;
    // Goes through the log events by number until there is no further one; the condition both
    // fetches the event and ends the loop.
    for (std::size_t n = 0; auto event = test::eventData(got, "log_added", n); ++n)
        if (event->find("Pfad") != std::string::npos) data = *event;
    auto end = got.find(data) + data.size();
    // A blank line right after the data ends the event, which shows that the JSON took up a single
    // line.
    EXPECT_EQ(got.substr(end, 2), "\n\n");
    auto lines = engine->log().lines();
    ASSERT_FALSE(lines.empty());
    // The time comes from the log's own entry, so a second that passes in the meantime cannot
    // upset the comparison.
    std::string time = lines.back().substr(1, 8);
    // The line break never reaches the log (it would forge a second line):
    // it arrives as U+FFFD; quotes, backslashes and angle brackets are escaped.
    EXPECT_EQ(data, R"({"message":"Pfad \"C:\\Temp\")" "\xEF\xBF\xBD" R"(zweite \u003cZeile\u003e","time":")" + time +
                        R"(","type":"warning"})");
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *"), std::string::npos);
}

TEST_F(EngineTest, EventStreamsGetKeepAlivesAndUnregisterWhenClosed) {
    auto options = test::testEngineOptions(home.path());
    // Short enough for several keep-alives to fall within the 2 s wait below.
    options.keepAliveInterval = 200ms;
    startEngine(options);
    test::EventStreamReader first(engine->httpPort());
    test::EventStreamReader second(engine->httpPort());
    ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 2; }));
    EXPECT_TRUE(first.readUntil(": keep-alive\n\n", 2s));
    first.close();
    // The closed stream is noticed at its next writes.
    EXPECT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }, 3s));
    // Sent after the first stream has been dropped, to show that its removal leaves the second one
    // working.
    engine->broker().Broadcast("peers_changed", "{}");
    EXPECT_TRUE(second.readUntil("event: peers_changed\ndata: {}\n\n", 2s));
}

// A reloaded page leaves its old stream behind: it ends within about a
// second even when nothing is written to it, so its thread is free again.
TEST_F(EngineTest, StreamOfAPageThatHasGoneEndsWithoutWaitingForAWrite) {
    auto options = test::testEngineOptions(home.path());
    // Far longer than the 3 s allowed below, so no keep-alive can reveal the closed connection;
    // the engine has to notice it by itself.
    options.keepAliveInterval = 60s;
    startEngine(options);
    test::EventStreamReader stream(engine->httpPort());
    ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
    stream.close();
    EXPECT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 0; }, 3s));
}

TEST_F(EngineTest, StopEndsOpenEventStreams) {
    startEngine();
    test::EventStreamReader stream(engine->httpPort());
    // Without this wait, stop() could run before the stream is registered and the test would prove
    // nothing.
    ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
    auto begin = std::chrono::steady_clock::now();
    engine->stop();
    // A hang guard: a stop that waited for the stream would wait for its
    // next keep-alive (20 s by default) or longer.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
}

TEST_F(EngineTest, ForeignHostsAndOriginsAreRefused) {
    startEngine();
    int port = engine->httpPort();
    std::string self = "localhost:" + std::to_string(port);
    // `extra` holds complete header lines, each with its own line ending, because it is pasted
    // into the request as it stands. The table fixes some finer rules: an Origin must match in its
    // port too, and a Sec-Fetch-Site of same-origin outweighs a foreign Origin.
    struct Case {
        std::string path;
        std::string host;  // empty: no Host header
        std::string extra;
        int status;
    } cases[] = {
        {"/", self, "", 200},
        {"/", "127.0.0.1:" + std::to_string(port), "", 200},
        {"/", "[::1]:" + std::to_string(port), "", 200},
        {"/", "localhost.", "", 200},
        {"/", "app.localhost", "", 200},
        {"/", "127.8.9.10", "", 200},
        {"/", "evil.example", "", 403},
        {"/", "localhost.evil.example", "", 403},
        {"/", "192.168.1.10:" + std::to_string(port), "", 403},
        {"/", "", "", 403},
        {"/api/logs", self, "", 200},
        {"/api/logs", self, "Sec-Fetch-Site: same-origin\r\n", 200},
        {"/api/logs", self, "Sec-Fetch-Site: none\r\n", 200},
        {"/api/logs", self, "Sec-Fetch-Site: cross-site\r\n", 403},
        {"/api/logs", self, "Sec-Fetch-Site: same-site\r\n", 403},
        {"/api/logs", self, "Origin: http://" + self + "\r\n", 200},
        {"/api/logs", self, "Origin: http://localhost:1\r\n", 403},
        {"/api/logs", self, "Origin: null\r\n", 403},
        {"/api/logs", self, "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", 200},
        {"/", self, "Sec-Fetch-Site: cross-site\r\n", 200},  // pages may be linked to
    };
    for (const auto& c : cases) {
        // Written by hand because an HTTP client would add a Host header of its own, and one case
        // needs a request without any. "Connection: close" makes the server end the connection
        // after its answer.
        std::string request = "GET " + c.path + " HTTP/1.1\r\n" + (c.host.empty() ? "" : "Host: " + c.host + "\r\n") +
                              c.extra + "Connection: close\r\n\r\n";
        auto answer = test::rawHttp(port, request);
        // "HTTP/1.1 " has 9 characters and the status 3, so the first 12 hold both.
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.host << " " << c.extra;
        if (c.status == 403) {
            EXPECT_NE(answer.find("Zugriff verweigert"), std::string::npos);
            EXPECT_NE(answer.find("X-Frame-Options: SAMEORIGIN"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quorva
