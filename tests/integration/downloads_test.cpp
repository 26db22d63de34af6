/*
 * Checks the engine's download pages (listing, serving and revealing stored files) and its check
 * of radio stream addresses, all through real HTTP requests to a running engine. The download
 * tests put files straight into the storage folder and compare status, headers and body with exact
 * expected values. The stream tests point the engine at a local server whose paths refuse,
 * redirect, fail or never end, and read back whether it reports the stream as online. Opening a
 * file in a file manager goes through a launcher that fails under the default test options, so one
 * test supplies its own function to see the path handed over.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DownloadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<Engine>(test::testEngineOptions(home.path()));
        ASSERT_FALSE(engine->start());
        // Read after start(), so the tests place their files in the folder the running engine
        // really uses.
        folder = engine->downloadsDir();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", engine->httpPort());
        c.set_read_timeout(10, 0);
        return c;
    }
    std::string url(const std::string& name, bool inline_ = false) {
        // The name is encoded here, so callers pass it raw. A name that already holds "%2e"
        // reaches the engine with those percent signs as literal characters.
        return "/api/download/file?name=" + httplib::detail::encode_query_param(name) + (inline_ ? "&inline=true" : "");
    }

    test::TempDir home;
    std::unique_ptr<Engine> engine;
    fs::path folder;
};

TEST_F(DownloadsTest, ListShowsFilesByNameWithoutHiddenOnesOrFolders) {
    auto c = client();
    EXPECT_EQ(test::checked(c.Get("/api/downloads")).body, "null\n");  // only .device_uuid so far
    // "b.txt" is written before "A.txt", so a list in order of creation would fail the check
    // below.
    test::writeFile(folder / "b.txt", "bb");
    test::writeFile(folder / "A.txt", "a");
    test::writeFile(folder / ".history.json", "[]");
    fs::create_directory(folder / "ordner");
    auto res = c.Get("/api/downloads");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Converts the file clock to system time, because the page gives seconds since 1970 while
    // file_clock may count from another epoch.
    auto time = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::file_clock::to_sys(fs::last_write_time(folder / "A.txt")).time_since_epoch())
                                   .count());
    // The text up to "Time": has 33 characters and nine digits of the time follow, which makes 42.
    // The tenth digit is left out of the comparison. Matching at the start of the body also proves
    // that A.txt comes first.
    EXPECT_EQ(res->body.substr(0, 42), R"([{"Name":"A.txt","Size":1,"Time":)" + time.substr(0, 9));
    EXPECT_NE(res->body.find(R"({"Name":"b.txt","Size":2,)"), std::string::npos);
    EXPECT_EQ(res->body.find("ordner"), std::string::npos);
    EXPECT_EQ(res->body.find("history"), std::string::npos);

    // With the folder gone the listing must fail with 500 and the system's message, not pass as an
    // empty list.
    fs::remove_all(folder);
    auto broken = c.Get("/api/downloads");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    EXPECT_NE(broken->body.find("No such file or directory"), std::string::npos);
}

TEST_F(DownloadsTest, NamesNeverLeaveTheStorageFolder) {
    // The file outside has a name that does not exist inside, and "passwd" exists inside. A
    // request that escaped would therefore return "GEHEIM" or the system's own file instead of the
    // expected answer.
    test::writeFile(folder.parent_path() / "geheim.txt", "GEHEIM");
    test::writeFile(folder / "passwd", "im Ordner");
    fs::create_symlink(folder.parent_path() / "geheim.txt", folder / "link.txt");
    fs::create_symlink("passwd", folder / "innen.txt");
    auto c = client();
    // Folder parts are dropped from a name, with slashes and backslashes alike: "/etc/passwd" and
    // "..\\..\\passwd" both end at the stored "passwd", and "../geheim.txt" becomes a name the
    // folder lacks, hence 404. The length 15 given for the name with a zero byte keeps the part
    // after it, which a plain literal would lose. Only an empty name is a 400.
    struct Case {
        std::string name;
        int status;
        std::string body;
    } cases[] = {
        {"..\\geheim.txt", 404, "Datei nicht gefunden\n"},
        {"../geheim.txt", 404, "Datei nicht gefunden\n"},
        {"%2e%2e%2fgeheim.txt", 404, "Datei nicht gefunden\n"},
        {(folder.parent_path() / "geheim.txt").string(), 404, "Datei nicht gefunden\n"},
        {"C:\\Windows\\win.ini", 404, "Datei nicht gefunden\n"},
        {std::string("geheim.txt\0/../", 15), 404, "Datei nicht gefunden\n"},
        {"ctl\x01\x1b.txt", 404, "Datei nicht gefunden\n"},
        {std::string(5000, 'a'), 404, "Datei nicht gefunden\n"},
        {"..", 404, "Datei nicht gefunden\n"},
        {".", 404, "Datei nicht gefunden\n"},
        {"/etc/passwd", 200, "im Ordner"},
        {"..\\..\\passwd", 200, "im Ordner"},
        {"link.txt", 404, "Datei nicht gefunden\n"},  // a link out of the folder
        {"innen.txt", 200, "im Ordner"},               // a link that stays inside
        {"", 400, "Fehlender Dateiname\n"},
    };
    for (const auto& k : cases) {
        auto res = c.Get(url(k.name));
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(res->status, k.status) << k.name;
        EXPECT_EQ(res->body, k.body) << k.name;
        // The empty and the 5000 character name are checked for downloads only.
        if (k.name.empty() || k.name.size() > 100) continue;
        auto reveal = c.Post("/api/reveal?name=" + httplib::detail::encode_query_param(k.name));
        ASSERT_TRUE(reveal) << k.name;
        // A name that can be downloaded gets as far as the launcher, which fails with 500. A
        // refused name must stop earlier with the same 404 as the download.
        EXPECT_EQ(reveal->status, k.status == 200 ? 500 : k.status) << k.name;  // the test's launcher fails
    }
}

TEST_F(DownloadsTest, ServesFilesLikeAStandardFileServer) {
    std::string content = "0123456789abcdefghij";
    // The quotes in the name test the escaping in Content-Disposition, and the 20 bytes of content
    // make the ranges below easy to follow.
    test::writeFile(folder / "Mein \"Text\".txt", content);
    // Without an extension the type has to come from the content: the leading "%PDF-" gives
    // application/pdf.
    test::writeFile(folder / "ohne_endung", "%PDF-1.4 rest");
    auto c = client();
    auto whole = c.Get(url("Mein \"Text\".txt"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, content);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(whole->get_header_value("Cache-Control"), "private, no-cache, must-revalidate");
    // Read raw: the test client percent-decodes header values.
    auto raw = test::rawHttp(engine->httpPort(), "GET " + url("Mein \"Text\".txt") +
                                                     " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // The name is sent twice: quoted with backslashes, and percent-encoded as UTF-8 in filename*.
    EXPECT_NE(raw.find("Content-Disposition: attachment; filename=\"Mein \\\"Text\\\".txt\"; "
                       "filename*=UTF-8''Mein%20%22Text%22.txt\r\n"),
              std::string::npos) << raw;
    EXPECT_EQ(whole->get_header_value("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    const std::string lastModified = whole->get_header_value("Last-Modified");
    const std::string etag = whole->get_header_value("ETag");
    ASSERT_FALSE(lastModified.empty());

    auto preview = c.Get(url("Mein \"Text\".txt", true));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->get_header_value("Cache-Control"), "private, max-age=60");
    // An inline preview must not carry Content-Disposition, or the browser would save the file
    // instead of showing it.
    EXPECT_FALSE(preview->has_header("Content-Disposition"));
    auto upper = c.Get("/api/download/file?name=ohne_endung&inline=TRUE");
    ASSERT_TRUE(upper);
    // Only the exact value "true" asks for a preview. "TRUE" is still served as an attachment.
    EXPECT_TRUE(upper->has_header("Content-Disposition"));
    EXPECT_EQ(upper->get_header_value("Content-Type"), "application/pdf");

    // The file has 20 bytes, at positions 0 to 19. "bytes=-3" means the last three, 17 to 19, and
    // "bytes=50-" starts past the end, hence 416 with just the total size. If-Range honours the
    // range only while the tag matches; with another tag the whole file comes back with 200.
    struct Case {
        httplib::Headers headers;
        int status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {{{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
        {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
        {{{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
        {{{"Range", "bytes=50-"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
        {{{"If-Modified-Since", lastModified}}, 304, "", ""},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, content, ""},
        {{{"If-None-Match", etag}}, 304, "", ""},
        {{{"If-None-Match", "\"anders\""}}, 200, content, ""},
        {{{"If-Match", "\"anders\""}}, 412, "412 Precondition Failed\n", ""},
        {{{"Range", "bytes=0-4"}, {"If-Range", "\"anders\""}}, 200, content, ""},
        {{{"Range", "bytes=0-4"}, {"If-Range", etag}}, 206, "01234", "bytes 0-4/20"},
    };
    for (const auto& k : cases) {
        auto res = c.Get(url("Mein \"Text\".txt"), k.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status) << k.headers.begin()->first << ": " << k.headers.begin()->second;
        EXPECT_EQ(res->body, k.body) << k.headers.begin()->second;
        // A missing header reads as an empty string, so the cases with an empty contentRange also
        // prove that no Content-Range was sent.
        EXPECT_EQ(res->get_header_value("Content-Range"), k.contentRange) << k.headers.begin()->second;
    }

    auto multi = c.Get(url("Mein \"Text\".txt"), {{"Range", "bytes=0-1,10-11"}});
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->status, 206);
    auto type = multi->get_header_value("Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    // "multipart/byteranges; boundary=" is 31 characters long, and the rest is the boundary. It is
    // taken from the response because the test cannot know it beforehand.
    auto boundary = type.substr(31);
    // Each part repeats its own range and the file's type. Positions 0-1 hold "01" and 10-11 hold
    // "ab"; the closing boundary ends in two more dashes.
    EXPECT_EQ(multi->body, "--" + boundary + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                               boundary + "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab\r\n--" +
                               boundary + "--\r\n");

    auto head = c.Head(url("Mein \"Text\".txt"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD announces the full length of 20 but sends no body.
    EXPECT_EQ(head->get_header_value("Content-Length"), "20");
    EXPECT_TRUE(head->body.empty());
}

TEST_F(DownloadsTest, RevealRefusesOtherMethodsAndReportsLauncherErrors) {
    auto c = client();
    auto get = c.Get("/api/reveal?name=x");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->body, "Methode nicht erlaubt\n");
    EXPECT_EQ(test::checked(c.Post("/api/reveal")).body, "Fehlender Dateiname\n");
    test::writeFile(folder / "da.txt", "x");
    auto failed = c.Post("/api/reveal?name=da.txt");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // The text after this prefix is the launcher's own error, so only the start is compared.
    EXPECT_EQ(failed->body.rfind("Fehler beim Öffnen: ", 0), 0u) << failed->body;
    bool logged = false;
    for (auto& l : engine->log().lines()) logged |= l.find("[Error] HTTP Reveal: Fehler beim Öffnen von 'da.txt': ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(RevealWithFileManager, CallsItWithTheCleanPath) {
    test::TempDir home;
    auto options = test::testEngineOptions(home.path());
    // Declared before the engine because the reveal function holds a reference to it and must not
    // outlive it.
    std::vector<fs::path> shown;
    options.reveal = [&](const fs::path& p) -> Status {
        shown.push_back(p);
        return {};
    };
    Engine engine(options);
    ASSERT_FALSE(engine.start());
    test::writeFile(engine.downloadsDir() / "da.txt", "x");
    httplib::Client c("127.0.0.1", engine.httpPort());
    // The name decodes to "../da.txt". The function must receive the file inside the folder, with
    // the leading folder part gone.
    auto res = c.Post("/api/reveal?name=..%2Fda.txt");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "OK");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], engine.downloadsDir() / "da.txt");
}

// Stream servers for the check, each behaving differently.
class StreamServers : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = served.server;
        // The library routes HEAD requests to Get handlers too. This path refuses HEAD but answers
        // GET, so the check has to try again with GET before it calls the stream offline.
        server.Get("/head-refused", [](const httplib::Request& req, httplib::Response& res) {
            res.status = req.method == "HEAD" ? 405 : 200;
        });
        server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/stream"); });
        server.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        server.Get("/redirect-gopher", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("gopher://127.0.0.1/");
        });
        server.Get("/stream", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "audio/mpeg"); });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server.Get("/endless", [](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD") {
                res.status = 405;
                return;
            }
            // The provider never signals an end, so the body goes on until the client closes the
            // connection. Refusing HEAD above forces the check to use GET and meet this body.
            res.set_chunked_content_provider("audio/mpeg", [](std::size_t, httplib::DataSink& sink) {
                std::string chunk(65536, 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server.Get("/agent", [this](const httplib::Request& req, httplib::Response& res) {
            agent = req.get_header_value("User-Agent");
            res.status = 200;
        });
        port = served.start();
        ASSERT_GT(port, 0);
        engine = std::make_unique<Engine>(test::testEngineOptions(home.path()));
        ASSERT_FALSE(engine->start());
    }
    void TearDown() override {
        // TearDown also runs when SetUp has failed, and the engine is still null if the stream
        // server did not start.
        if (engine) engine->stop();
    }
    std::string check(const std::string& target) {
        httplib::Client c("127.0.0.1", engine->httpPort());
        // This has to be longer than the engine's own limits for a silent server, otherwise the
        // request would fail here before the answer "offline" arrives.
        c.set_read_timeout(15, 0);
        auto res = test::checked(c.Get("/api/radio/check-stream?url=" + httplib::detail::encode_query_param(target)));
        EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*");
        // Joins status and body into one string, such as 200 {"online":true}, so that a case needs
        // a single expected value.
        return std::to_string(res.status) + " " + res.body;
    }
    std::string at(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    int port = 0;
    std::string agent;
    test::LoopbackServer served;  // after what its handlers use
    test::TempDir home;
    std::unique_ptr<Engine> engine;
};

TEST_F(StreamServers, CheckReportsWhetherTheStreamAnswers) {
    // An offline stream is a normal result with status 200, and only a missing address is a 400. A
    // redirect counts as online when it leads to another HTTP page that answers. Redirects to file
    // or gopher addresses, and ftp or file addresses given directly, are reported as offline.
    struct Case {
        std::string url, expected;
    } cases[] = {
        {at("/head-refused"), R"(200 {"online":true})"},
        {at("/redirect"), R"(200 {"online":true})"},
        {at("/redirect-file"), R"(200 {"online":false})"},  // a redirect not followed is no answer
        {at("/redirect-gopher"), R"(200 {"online":false})"},
        {at("/missing"), R"(200 {"online":false})"},
        {"http://127.0.0.1:" + std::to_string(test::closedLocalPort()) + "/", R"(200 {"online":false})"},
        {"ftp://127.0.0.1/stream", R"(200 {"online":false})"},
        {"file:///etc/passwd", R"(200 {"online":false})"},
        {"", "400 {\"error\":\"Missing url parameter\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.url), c.expected) << c.url;
    // Answered once the stream starts, without reading it (how soon:
    // bench/stream_check.sh).
    EXPECT_EQ(check(at("/endless")), R"(200 {"online":true})");
    check(at("/agent"));
    EXPECT_EQ(agent, "Quorva-RadioChecker/1.0");
}

// How long both limits take: bench/stream_check.sh.
TEST_F(StreamServers, SilentServerIsOfflineAfterBothLimits) {
    // The system completes the connection although no program replies, so this reaches the wait
    // for a response, unlike the closed port above where connecting already fails.
    test::PortHolder silent(0);  // accepts into its backlog, never answers
    EXPECT_EQ(check("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), R"(200 {"online":false})");
}

}  // namespace
}  // namespace quorva
