// Two engines and the shipped discovery server on loopback, driven through
// their HTTP APIs as the web page drives them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include "app/settings_api.h"
#include "peer/base64.h"
#include "platform/platform.h"
#include "support/fake_peer.h"
#include "support/loopback_discovery.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A and B in one group of the shipped discovery server.
class TwoClients : public test::TwoEngines {
protected:
    // The discovery server has to run before the base SetUp brings up the engines, because
    // tuneBoth ties their options to it. A failed ASSERT in the base SetUp returns only from that
    // function, so the check for a fatal failure keeps the last line from using engines that never
    // came up. The wait ends once A has found a peer; B's own list is not waited for.
    void SetUp() override {
        ASSERT_GT(discovery.start(), 0);
        TwoEngines::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::waitFor([&] { return !a->discovery().discoveredPeers()->empty(); }));
    }

    void tuneBoth(EngineOptions& options) override {
        discovery.join(options);
    }

    // Reads the settings anew on each call, so it also shows a port that was changed through
    // /api/settings during a test.
    int port(Engine& e) { return static_cast<int>(e.settings().read().Port); }

    // Blocks until /api/send answers. That answer can depend on a decision at the receiver, so the
    // tests that accept or decline on B run this on a second thread and keep their own thread free
    // to decide.
    httplib::Result send(Engine& from, const std::string& content, const std::string& fileName,
                         const std::string& endpoint, const std::string& type = "",
                         const std::string& targetName = "Bea") {
        httplib::Client c("127.0.0.1", from.httpPort());
        // The answer can take as long as the receiver's decision, so the limit lies well above the
        // 10 s that B's event is given to show up.
        c.set_read_timeout(70, 0);
        httplib::MultipartFormDataItems items = {{"file", content, fileName, "application/octet-stream"},
                                                 {"endpoint", endpoint, "", ""},
                                                 {"targetName", targetName, "", ""}};
        // For an empty type the field is left out of the form, not sent as an empty value.
        if (!type.empty()) items.push_back({"type", type, "", ""});
        return c.Post("/api/send", items);
    }

    // How long B's event stream may take to show an event.
    static constexpr auto eventDeadline = 10s;

    test::LoopbackDiscovery discovery;
};

TEST_F(TwoClients, FileSentByAIsAcceptedOnBAndStored) {
    auto peers = a->discovery().discoveredPeers();
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0].Name, "Bea Gateway");
    std::string content(300000, 'q');
    auto endpoint = "127.0.0.1:" + std::to_string(port(*b));

    // A's call returns only after B has decided, so it runs beside this thread. `pending` is
    // declared after `content` and `endpoint`, which the lambda holds by reference: if an ASSERT
    // leaves the test early, the future's destructor waits for the call before those two are
    // destroyed.
    auto pending = std::async(std::launch::async, [&] { return send(*a, content, "ordner/bericht.pdf", endpoint); });
    auto request = test::awaitEvent(*eventsB, "file_request", 0, eventDeadline);
    // The folder part is gone: "ordner/bericht.pdf" is announced as "bericht.pdf". Matching both
    // keys in one piece also fixes their order in the JSON.
    EXPECT_NE(request.find(R"("deviceName":"Anna Gateway","filename":"bericht.pdf")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("size":300000)"), std::string::npos);
    decide(request, "/api/accept");
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status":"success"})");
    // Checked only after A has its 200, so a success reported before the file is complete on B
    // could fail here.
    EXPECT_EQ(test::readFile(b->downloadsDir() / "bericht.pdf"), content);
    auto history = b->history().list();
    // list() gives something that tests false when there is no history, so it is checked before it
    // is dereferenced. The last check of this test relies on the same rule for A.
    ASSERT_TRUE(history && history->size() == 1);
    EXPECT_EQ((*history)[0].DeviceName, "Anna Gateway");
    EXPECT_FALSE(a->history().list());  // nothing on the sending side
}

TEST_F(TwoClients, DeclineIsReportedWithTheReceiversName) {
    auto pending = std::async(std::launch::async, [&] {
        return send(*a, "x", "a.txt", "127.0.0.1:" + std::to_string(port(*b)));
    });
    decide(test::awaitEvent(*eventsB, "file_request", 0, eventDeadline), "/api/decline");
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    // The name in the message is the one B gives itself, "Bea Gateway", not the "Bea" that was
    // sent as targetName. The raw string needs the delimiter j because the text itself contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(res->body, R"j({"error":"Übertragung abgelehnt durch Bea Gateway (Status: rejected)"})j");
}

TEST_F(TwoClients, VoiceMessageIsStoredWithoutApproval) {
    // The endpoint the browser sends is stale; the peer list decides.
    auto res = send(*a, "RIFF....WAVE", "aufnahme.wav", "127.0.0.1:1", "walkieTalkie");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto clip = test::awaitEvent(*eventsB, "clip_received", 0, eventDeadline);
    EXPECT_NE(clip.find(R"("sender":"Anna Gateway","type":"walkieTalkie")"), std::string::npos);
    auto history = b->history().list();
    ASSERT_TRUE(history && !history->empty());
    // The size counts the raw bytes of the clip: "RIFF", four dots and "WAVE" make 12. The Base64
    // form of the same clip would have 16 characters.
    EXPECT_EQ(history->front().Size, 12);
}

// Sends one request, three frames and one stop from A, then checks three things: the relay's cache
// on A, the events on B and the number of connections opened according to A's log.
TEST_F(TwoClients, ScreenShareReachesBAsEventsOverOneConnection) {
    httplib::Client c("127.0.0.1", a->httpPort());
    auto post = [&](const std::string& body) {
        return test::checked(c.Post("/api/screenshare/send", body, "application/json"));
    };
    // 100000 bytes become 33334 groups of four, so 133336 characters. Bytes of 0xff encode almost
    // entirely to '/', so the exact comparison further down would also notice slashes that were
    // escaped on the way.
    std::string frame = base64Encode(std::string(100000, '\xff'));
    EXPECT_EQ(post(R"({"targetName":"Bea","type":"screenShareRequest","sessionId":"s1"})").status, 200);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post(R"({"targetName":"Bea","type":"screenShareFrame","sessionId":"s1","status":"accepted","frame":")" +
                       frame + R"("})").status, 200);
    // The request and the three frames share one cached connection. The stop that follows must
    // drop it, or the relay would keep a connection for a session that has ended.
    EXPECT_EQ(a->screenShareRelay().cachedConnections(), 1u);
    EXPECT_EQ(post(R"({"targetName":"Bea","type":"screenShareStop","sessionId":"s1"})").status, 200);
    EXPECT_EQ(a->screenShareRelay().cachedConnections(), 0u);

    // The stop was sent last, so once it has arrived the earlier events are expected in the
    // received text too. That is why the checks below read them without waiting again.
    EXPECT_EQ(test::awaitEvent(*eventsB, "screenshare_stop", 0, eventDeadline),
              R"({"sender":"Anna Gateway","sessionId":"s1"})");
    EXPECT_EQ(test::eventData(eventsB->received(), "screenshare_request"),
              R"({"sender":"Anna Gateway","sessionId":"s1","status":"pending","target":"Bea"})");
    // The index counts from 0, so 2 asks for the third frame; finding it shows that none was
    // dropped. The "accepted" status that was posted with the frame does not appear in B's event.
    auto got = test::eventData(eventsB->received(), "screenshare_frame", 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"frame":")" + frame + R"(","sender":"Anna Gateway","sessionId":"s1"})");
    // Each log line adds 0 or 1. A total of 1 for five messages means that the connection opened
    // for the first one carried the rest.
    std::size_t reconnects = 0;
    for (auto& line : a->log().lines()) reconnects += line.find("Verbinde neu mit screenshare endpoint Bea") != std::string::npos;
    EXPECT_EQ(reconnects, 1u);
}

TEST_F(TwoClients, NewPortOnAReachesBAfterThePoll) {
    // A port with no listener, so that A can move its own listener there.
    int fresh = test::closedLocalPort();
    httplib::Client c("127.0.0.1", a->httpPort());
    // Group and discovery URL are sent along unchanged: a field left out would be emptied, and A
    // would then leave the group in which B looks for it.
    auto res = c.Post("/api/settings",
                      R"({"PeerName":"Anna","GroupID":"Team","Port":)" + std::to_string(fresh) +
                          R"(,"DiscoveryURL":"http://127.0.0.1:)" + std::to_string(discovery->port()) + R"("})",
                      "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status":"success"})");
    EXPECT_EQ(port(*a), fresh);
    auto status = test::checked(c.Get("/api/status")).body;
    // The text that follows the number is part of the search, so the whole port has to match.
    // Without it, 4000 would also be found inside 40001.
    EXPECT_NE(status.find("\"Port\":" + std::to_string(fresh) + ",\"PublicIP\""), std::string::npos) << status;
    // B learns of the change only by its own polling, hence the wait. A size of 1 also demands
    // that the new port replaces A's old entry and does not stand beside it.
    EXPECT_TRUE(test::waitFor([&] {
        auto peers = b->discovery().discoveredPeers();
        return peers->size() == 1 && (*peers)[0].Port == fresh;
    }, 5s));
}

// A peer that answers /api/send the way the test says.
// Like a classic client it closes a connection whose first frame it cannot
// read (a TLS handshake) and serves the next one; after the script it
// takes no further connection.
class ScriptedPeer {
public:
    using Script = std::function<void(platform::TcpConnection&, const NetworkPacket&)>;
    // The callback captures `this` and runs on the peer's thread, so an object of this class must
    // stay where it was built.
    explicit ScriptedPeer(Script script)
        : script_(std::move(script)), peer_([this](platform::TcpConnection& conn) { return serve(conn); }) {}
    std::string endpoint() const { return peer_.endpoint(); }

private:
    // An unreadable first frame closes only this connection and lets the next one in, which gives
    // the sender a second try without TLS. The script therefore runs at most once, for the first
    // packet that can be read.
    test::FakePeer::Then serve(platform::TcpConnection& conn) {
        auto request = readPacket(conn);
        auto* r = request.ok() ? &request.value() : nullptr;
        if (!r) return test::FakePeer::Then::close;
        script_(conn, r->decoded.packet);
        return test::FakePeer::Then::stopAccepting;
    }
    // Has to stay above peer_: members are built in order and destroyed in reverse, so the script
    // exists before the peer can call it and until the peer's thread has ended.
    Script script_;
    test::FakePeer peer_;
};

TEST_F(TwoClients, SendAnswersEveryOutcome) {
    // Echoes the request's type but leaves id and status to the caller, as these two decide how
    // the sender takes the answer. The device name comes back in the sender's error texts.
    auto reply = [](const NetworkPacket& request, std::string id, std::string status) {
        NetworkPacket p;
        p.Type = request.Type;
        p.DeviceName = "Skript Gateway";
        p.RequestID = std::move(id);
        p.Status = std::move(status);
        return p;
    };
    {
        // Sends three answers in a row: one with a foreign id, one whose frame is whole but whose
        // JSON is broken, and one that fits. The fitting one must come last, since the sender
        // stops reading at it. Its id is in capitals, so the test passes only if ids are compared
        // without regard to case.
        ScriptedPeer peer([&](platform::TcpConnection& conn, const NetworkPacket& request) {
            (void)writePacket(conn, reply(request, "andere-id", "accepted"));
            std::string broken = test::frameBytes("{kaputt");
            conn.writeAll(broken.data(), broken.size());
            std::string upper = request.RequestID;
            // toupper is undefined for negative values, which a plain char can hold, so the
            // character goes through unsigned char first.
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            (void)writePacket(conn, reply(request, upper, "accepted"));
        });
        auto res = send(*a, "inhalt", "notes.tar.gz", peer.endpoint(), "", "Skript");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // The 200 alone would not show that the first two answers were read; the two log lines
        // prove that they were seen and passed over.
        bool skipped = false, brokenLogged = false;
        for (auto& l : a->log().lines()) {
            skipped |= l.find("Ignoriere anderes Paket (Typ: file, ID: andere-id)") != std::string::npos;
            brokenLogged |= l.find("[Error] Fehler beim Dekodieren des Antwort-Pakets: ") != std::string::npos;
        }
        EXPECT_TRUE(skipped);
        EXPECT_TRUE(brokenLogged);
    }
    struct Case {
        std::function<void(platform::TcpConnection&, const NetworkPacket&)> script;
        int status;
        std::string body;
    } cases[] = {
        {[](platform::TcpConnection&, const NetworkPacket&) {}, 504,
         R"j({"error":"Keine Antwort vom Empfänger erhalten (Timeout/Geschlossen)"})j"},
        {[&](platform::TcpConnection& conn, const NetworkPacket& r) {
             (void)writePacket(conn, reply(r, r.RequestID, "failed"));
         },
         403, R"j({"error":"Übertragung abgelehnt durch Skript Gateway (Status: failed)"})j"},
        {[&](platform::TcpConnection& conn, const NetworkPacket& r) {
             // Same status as a plain refusal, but with a text. The text turns the answer into a
             // 502 that quotes it, where a refusal without one gives a 403 that names the device
             // and the status.
             auto busy = reply(r, r.RequestID, "rejected");
             busy.TextContent = "Der Empfänger ist ausgelastet";
             (void)writePacket(conn, busy);
         },
         502, R"j({"error":"Der Empfänger kann die Datei nicht annehmen: Der Empfänger ist ausgelastet"})j"},
        {[](platform::TcpConnection& conn, const NetworkPacket&) {
             // The four bytes are a big-endian length of 52428801, one more than 50 * 1024 * 1024.
             // The count of 4 is needed because the string holds a zero byte. No body follows, so
             // the limit has to be applied to the announced length; waiting for the data would end
             // as a read error instead.
             std::string huge("\x03\x20\x00\x01", 4);
             conn.writeAll(huge.data(), huge.size());
         },
         502, R"({"error":"Antwort des Empfängers überschreitet das Limit von 50MB"})"},
        {[](platform::TcpConnection& conn, const NetworkPacket&) {
             // The JSON has 15 characters. After the four length bytes only 6 of them are sent
             // before the connection ends. Ending inside a frame gives a 500, while ending before
             // any answer, as in the first case, gives a 504.
             std::string cut = test::frameBytes("{\"type\":\"file\"}").substr(0, 10);
             conn.writeAll(cut.data(), cut.size());
         },
         500, R"({"error":"Lesefehler bei Empfängerantwort"})"},
    };
    for (auto& c : cases) {
        // Each case needs a peer of its own, because a scripted peer takes no further connection
        // once its script has run.
        ScriptedPeer peer(c.script);
        auto res = send(*a, "x", "x.bin", peer.endpoint(), "", "Skript");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.body;
        EXPECT_EQ(res->body, c.body);
    }
}

TEST_F(TwoClients, TextSnippetsTravelAsTextContent) {
    const std::string text = "Zeile <eins>\nhttps://example.org/?a=1&b=2";
    for (std::string type : {"text", "link", "code"}) {
        NetworkPacket got;
        // Declared outside the inner block so that the answer outlives the peer, whose destruction
        // has to come before `got` is read.
        std::optional<httplib::Result> res;
        {
            ScriptedPeer peer([&](platform::TcpConnection& conn, const NetworkPacket& request) {
                // Runs on the peer's thread, so the test must not look at `got` until that thread
                // has been joined.
                got = request;
                NetworkPacket reply;
                reply.Type = request.Type;
                reply.DeviceName = "Skript Gateway";
                reply.RequestID = request.RequestID;
                reply.Status = "accepted";
                (void)writePacket(conn, reply);
            });
            res = send(*a, text, "snippet.txt", peer.endpoint(), type, "Skript");
        }  // the peer's thread is joined: `got` is settled
        // The star unwraps the optional; what is tested is the httplib result, so whether an HTTP
        // answer came at all.
        ASSERT_TRUE(*res);
        EXPECT_EQ((*res)->status, 200) << type;
        EXPECT_EQ(got.Type, type);
        EXPECT_EQ(got.TextContent, text);
        EXPECT_FALSE(got.FileData) << type;
        EXPECT_FALSE(got.FileExtension) << type;
    }
    // On a real receiver the accepted text lands in the history, not in a file.
    auto pending = std::async(std::launch::async, [&] {
        return send(*a, text, "snippet.txt", "127.0.0.1:" + std::to_string(port(*b)), "link");
    });
    auto request = test::awaitEvent(*eventsB, "file_request", 0, eventDeadline);
    EXPECT_NE(request.find(R"("type":"link")"), std::string::npos) << request;
    decide(request, "/api/accept");
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto history = b->history().list();
    ASSERT_TRUE(history && history->size() == 1);
    EXPECT_EQ((*history)[0].Content, text);
    EXPECT_FALSE(fs::exists(b->downloadsDir() / "snippet.txt"));
}

TEST_F(TwoClients, SendRefusesBadRequestsBeforeDialling) {
    httplib::Client c("127.0.0.1", a->httpPort());
    auto get = c.Get("/api/send");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->body, "Only POST allowed\n");
    // The file part has no file name, so it does not count as an upload, although a field called
    // "file" is there.
    auto noFile = c.Post("/api/send", httplib::MultipartFormDataItems{{"endpoint", "127.0.0.1:1", "", ""},
                                                                      {"file", "kein Dateiname", "", ""}});
    ASSERT_TRUE(noFile);
    EXPECT_EQ(noFile->status, 400);
    EXPECT_EQ(noFile->body, "{\"error\":\"Dateiupload fehlgeschlagen\"}\n");
    EXPECT_EQ(noFile->get_header_value("Content-Type"), "application/json");  // a JSON body says so
    // "Bea" is in A's peer list, yet the name does not stand in for the endpoint: the field itself
    // is required.
    auto noEndpoint = c.Post("/api/send", httplib::MultipartFormDataItems{{"file", "x", "a.txt", ""},
                                                                          {"targetName", "Bea", "", ""}});
    ASSERT_TRUE(noEndpoint);
    EXPECT_EQ(noEndpoint->status, 400);
    EXPECT_EQ(noEndpoint->body, "{\"error\":\"Ziel-Endpunkt fehlt\"}\n");
    // A body that is not a multipart form fails while the form is parsed and gets the same message
    // as one that is too large.
    auto notMultipart = c.Post("/api/send", "x", "text/plain");
    ASSERT_TRUE(notMultipart);
    EXPECT_EQ(notMultipart->status, 400);
    EXPECT_NE(notMultipart->body.find("Dateigröße überschreitet Limit: "), std::string::npos);

    auto closed = "127.0.0.1:" + std::to_string(test::closedLocalPort());
    // "Niemand" is not a known peer, so the endpoint from the form is dialled, and nothing listens
    // there. The error repeats that address.
    httplib::MultipartFormDataItems unreachable = {{"file", "x", "a.txt", ""}, {"endpoint", closed, "", ""},
                                                   {"targetName", "Niemand", "", ""}};
    auto res = c.Post("/api/send", unreachable);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504);
    EXPECT_EQ(res->body, R"({"error":"Konnte Peer auf )" + closed + R"( nicht erreichen. Offline oder Port blockiert."})");
}

TEST_F(TwoClients, SettingsAndStatusFollowTheirRules) {
    httplib::Client c("127.0.0.1", a->httpPort());
    struct Case {
        std::string body;
        int status;
    } refused[] = {{R"({"Port":"12345"})", 400}, {"", 400}, {"[]", 400}, {"kaputt", 400}};
    // The name is checked after each refusal because a body without PeerName would empty it if it
    // were applied. {"Port":"12345"} is such a body, so "Anna" still being there shows that
    // nothing was taken over.
    for (const auto& r : refused) {
        auto res = c.Post("/api/settings", r.body, "application/json");
        ASSERT_TRUE(res) << r.body;
        EXPECT_EQ(res->status, r.status) << r.body;
        EXPECT_EQ(a->settings().read().PeerName, "Anna");
    }
    EXPECT_EQ(test::checked(c.Get("/api/settings")).status, 400);
    auto before = port(*a);
    // Start-up lines are cleared so that the loop below sees only what this change logs. With the
    // port unchanged, the running listener must not be stopped.
    a->log().clear();
    c.Post("/api/settings", R"({"PeerName":"Anna","GroupID":"Team","Port":)" + std::to_string(before) +
                                R"(,"DiscoveryURL":""})", "application/json");
    for (auto& line : a->log().lines()) EXPECT_EQ(line.find("Stoppe alten TCP listener"), std::string::npos);

    // An empty object is valid: names, group and URL become empty, and the engine chooses a port
    // itself. That port is read back because the status body below contains it.
    auto res = c.Post("/api/settings", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    int chosen = port(*a);
    EXPECT_NE(chosen, 0);
    auto status = c.Get("/api/status");
    ASSERT_TRUE(status);
    const std::string fingerprint = a->deviceTrust().ownFingerprint();
    EXPECT_EQ(fingerprint.size(), 79u);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
    // The body is compared as a whole, so key order, spacing and the final line break all count.
    // The "\n" stands in an ordinary literal because a raw string would keep the backslash.
    EXPECT_EQ(status->body, R"({"DiscoveryRegistered":true,"DiscoveryURL":"","Fingerprint":")" + fingerprint +
                                R"(","GroupID":"","HostName":")" + offeredPeerName(platform::hostName()) +
                                R"(","LocalDiscovery":true,"LocalDiscoveryActive":true,"LocalIP":"127.0.0.1",)"
                                R"("PeerName":"","Port":)" + std::to_string(chosen) +
                                R"(,"PublicIP":"127.0.0.1","TCPListenerActive":true})" "\n");
}

}  // namespace
}  // namespace quorva
