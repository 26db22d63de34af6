/*
 * Drives a running engine over real local sockets: raw TCP peers send framed packets, HTTP posts
 * play the user who accepts or declines, and an event stream reader collects what the engine
 * announces. A file, text or station becomes a waiting request, is announced as file_request, and
 * ends by decision or timeout with a reply on the same connection. The tests then check that
 * reply, the download folder, the history and the log. To be found, a decision must come after its
 * file_request event, because an id that is not waiting gets a 404.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/text.h"
#include "peer/base64.h"
#include "peer/file_naming.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;

class PeerTransportTest : public ::testing::Test {
protected:
    void SetUp() override { start(60000ms); }

    // Can be called again within a test: the old engine is stopped first, and the new one runs on
    // the same home folder. Ports and peers taken before belong to the old engine. An ASSERT that
    // fails here leaves start() but not its caller.
    void start(std::chrono::milliseconds approval) {
        if (engine) engine->stop();
        auto options = test::testEngineOptions(home.path());
        options.approvalTimeout = approval;
        engine = std::make_unique<Engine>(options);
        ASSERT_FALSE(engine->start());
        events = std::make_unique<test::EventStreamReader>(engine->httpPort());
        // An event sent before the engine counts the reader as its client could be missed, and the
        // event indexes used in the tests would then be off.
        ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
    }

    // Asks the settings anew at each call, since a restart or a moved listener changes the port.
    int peerPort() { return static_cast<int>(engine->settings().read().Port); }

    httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", engine->httpPort());
        return c.Post(path, body, "application/json");
    }

    NetworkPacket request(std::string type, std::string id) {
        NetworkPacket p;
        p.Type = std::move(type);
        p.DeviceName = "Ben Gateway";
        p.Status = "pending";
        p.RequestID = std::move(id);
        return p;
    }

    // For type "file" the name travels in TextContent and the content as base64 in FileData.
    NetworkPacket fileRequest(std::string id, std::string name, std::string content) {
        auto p = request("file", std::move(id));
        p.TextContent = std::move(name);
        p.FileData = base64Encode(content);
        return p;
    }

    // How long a log line may take to appear.
    static constexpr auto logDeadline = 3s;

    // Members are destroyed in reverse order: the event reader first, then the engine, and the
    // folder last.
    TempDir home;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<test::EventStreamReader> events;
};

TEST_F(PeerTransportTest, AcceptedFileIsStoredAnsweredAndRecorded) {
    test::RawPeer peer(peerPort());
    // The sender's folders must not reach this side: of the path, just the part after the last
    // backslash is kept. The angle brackets stay in the file name and are escaped in the events
    // alone.
    peer.send(fileRequest("r-1", "C:\\Users\\ben\\Bericht <1>.pdf", "PDF-Inhalt"));
    // The size counts decoded bytes: "PDF-Inhalt" has 10, its base64 text 16.
    EXPECT_EQ(test::awaitEvent(*events, "file_request"),
              R"({"deviceName":"Ben Gateway","filename":"Bericht \u003c1\u003e.pdf","requestID":"r-1",)"
              R"("size":10,"textContent":"","type":"file"})");
    auto accepted = post("/api/accept", R"({"requestID":"r-1"})");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(accepted->body, R"({"status":"success"})");

    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Type, "file");
    EXPECT_EQ(reply->Status, "accepted");
    EXPECT_EQ(reply->RequestID, "r-1");
    EXPECT_EQ(reply->DeviceName, "Virel-Client Gateway");
    EXPECT_EQ(reply->TargetDeviceName, "Ben Gateway");
    EXPECT_EQ(reply->SenderUUID, engine->deviceUUID());
    // The request carried the file name in this field; the reply leaves it unset.
    EXPECT_FALSE(reply->TextContent);

    EXPECT_EQ(test::readFile(engine->downloadsDir() / "Bericht <1>.pdf"), "PDF-Inhalt");
    EXPECT_EQ(test::awaitEvent(*events, "file_received"), R"({"filename":"Bericht \u003c1\u003e.pdf"})");
    auto history = engine->history().list();
    ASSERT_TRUE(history && history->size() == 1);
    EXPECT_EQ((*history)[0].FileName, "Bericht <1>.pdf");
    EXPECT_EQ((*history)[0].Size, 10);
    EXPECT_EQ((*history)[0].AppName, "Clipboard");
    EXPECT_TRUE(test::awaitLogLine(*engine,
                                   "[Incoming] Empfange Datei 'Bericht <1>.pdf' von Client 'Ben Gateway' "
                                   "(P2P)... Warte auf Bestätigung durch User...",
                                   logDeadline));
    EXPECT_TRUE(test::awaitLogLine(*engine,
                                   "[Success] Datei 'Bericht <1>.pdf' erfolgreich heruntergeladen und als "
                                   "'Bericht <1>.pdf' gespeichert!",
                                   logDeadline));

    // The same name again lands next to it; the connection is still open.
    peer.send(fileRequest("r-2", "Bericht <1>.pdf", "zwei"));
    // Index 1 is the second file_request, as counting starts at 0. Without this wait the accept
    // could arrive before r-2 is waiting.
    test::awaitEvent(*events, "file_request", 1);
    post("/api/accept", R"({"requestID":"r-2"})");
    ASSERT_TRUE(peer.read());
    // The counter goes before the extension, so the file still ends in .pdf.
    EXPECT_EQ(test::readFile(engine->downloadsDir() / "Bericht <1> (1).pdf"), "zwei");
}

TEST_F(PeerTransportTest, DeclineAndTimeoutAnswerRejected) {
    test::RawPeer peer(peerPort());
    peer.send(fileRequest("d-1", "a.txt", "x"));
    test::awaitEvent(*events, "file_request");
    // Spelled RequestID here, while the event says requestID; the request is found all the same.
    auto declined = post("/api/decline", R"({"RequestID":"d-1"})");
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status, 200);
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, "rejected");
    EXPECT_EQ(test::awaitEvent(*events, "file_declined"), R"({"requestID":"d-1"})");
    EXPECT_TRUE(test::awaitLogLine(
        *engine, "[Warning] Übertragung von 'a.txt' von 'Ben Gateway' abgelehnt.", logDeadline));
    EXPECT_FALSE(fs::exists(engine->downloadsDir() / "a.txt"));

    // A new engine with 300 ms to decide. The next peer has to be created after this, because
    // peerPort() now names the new listener.
    start(300ms);
    test::RawPeer late(peerPort());
    late.send(fileRequest("t-1", "b.txt", "x"));
    // Nobody decides, so this reply comes from the timeout. Its status is the same as after a
    // decline; the log line tells the two apart.
    auto timedOut = late.read();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->Status, "rejected");
    EXPECT_TRUE(test::awaitLogLine(
        *engine, "[Warning] Übertragungsanfrage für 'b.txt' von 'Ben Gateway' zeitlich abgelaufen.", logDeadline));
    // The timeout has already ended the request, so a late accept finds nothing to store.
    auto tooLate = post("/api/accept", R"({"requestID":"t-1"})");
    ASSERT_TRUE(tooLate);
    EXPECT_EQ(tooLate->status, 404);
    EXPECT_EQ(tooLate->body, "Übertragungsanfrage nicht gefunden oder abgelaufen\n");
}

TEST_F(PeerTransportTest, DecisionEndpointsRefuseBadRequests) {
    httplib::Client c("127.0.0.1", engine->httpPort());
    auto get = c.Get("/api/accept");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->body, "Method not allowed\n");
    // An id that is missing, empty, of the wrong kind or in an unreadable body is a fault of the
    // body and gives 400.
    for (auto body : {"{}", R"({"requestID":""})", "kaputt", R"({"requestID":5})", ""}) {
        auto res = post("/api/decline", body);
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, 400) << body;
        EXPECT_EQ(res->body, "Ungültige RequestID\n");
    }
    // A well-formed id that is not waiting gives 404, so the two failures can be told apart.
    EXPECT_EQ(test::checked(post("/api/accept", R"({"requestID":"unbekannt"})")).status, 404);
}

TEST_F(PeerTransportTest, TextsGoToTheHistoryAndStationsToRadioFiles) {
    test::RawPeer peer(peerPort());
    auto text = request("text", "x-1");
    text.TextContent = "Ein Text, der deutlich länger als dreißig Bytes ist.";
    text.AppName = "Notizen";
    peer.send(text);
    auto shown = test::awaitEvent(*events, "file_request");
    // The preview has 30 bytes: the text up to "län" takes 27, as "ä" counts two, and the dots add
    // three.
    EXPECT_NE(shown.find(R"("filename":"Ein Text, der deutlich län...")"), std::string::npos) << shown;
    post("/api/accept", R"({"requestID":"x-1"})");
    EXPECT_EQ(test::checked(peer.read()).Status, "accepted");
    auto history = engine->history().list();
    ASSERT_TRUE(history && !history->empty());
    // The history keeps the whole text, not the preview; the file name stays empty because a text
    // is not stored as a file.
    EXPECT_EQ((*history)[0].Content, *text.TextContent);
    EXPECT_EQ((*history)[0].AppName, "Notizen");
    EXPECT_EQ((*history)[0].FileName, "");

    auto station = request("radioStation", "s-1");
    // The peer chooses this name, and it holds a path step. The event shows it as sent, but the
    // file is named after the last part alone: "Radio ../Nord" becomes "Nord.radio" and stays in
    // the download folder.
    station.TextContent = R"({"name":"Radio ../Nord","url":"http://radio.example/stream"})";
    peer.send(station);
    EXPECT_NE(test::awaitEvent(*events, "file_request", 1).find(R"("filename":"Radio ../Nord")"), std::string::npos);
    post("/api/accept", R"({"requestID":"s-1"})");
    EXPECT_EQ(test::checked(peer.read()).Status, "accepted");
    EXPECT_EQ(test::readFile(engine->downloadsDir() / "Nord.radio"), *station.TextContent);
    // Index 1, since accepting the text before has already sent a file_received event.
    EXPECT_EQ(test::awaitEvent(*events, "file_received", 1), R"({"filename":"Nord.radio","type":"radioStation"})");

    auto broken = request("radioStation", "s-2");
    // Without readable JSON there is no name to take, so the file gets the fixed name
    // "Radiosender" and the text is stored unchanged.
    broken.TextContent = "kein json";
    peer.send(broken);
    test::awaitEvent(*events, "file_request", 2);
    post("/api/accept", R"({"requestID":"s-2"})");
    EXPECT_EQ(test::checked(peer.read()).Status, "accepted");
    EXPECT_EQ(test::readFile(engine->downloadsDir() / "Radiosender.radio"), "kein json");

    // Names starting with a dot are left out of the count; what remains is Nord.radio and
    // Radiosender.radio.
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(engine->downloadsDir())) files += e.path().filename().string()[0] != '.';
    EXPECT_EQ(files, 2u);  // the text made no file
}

TEST_F(PeerTransportTest, SeveralPacketsOnOneConnectionInOrder) {
    test::RawPeer peer(peerPort());
    // An unknown type is logged and passed over: the connection stays open, and the first reply
    // read below belongs to the sync, not to the ping.
    peer.send(request("ping", "p"));
    auto sync = request("deviceListSync", "r1");
    peer.send(sync);
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Type, "deviceListSync");
    EXPECT_EQ(reply->TextContent, R"(["Virel-Client"])");
    EXPECT_EQ(reply->Status, "accepted");
    EXPECT_EQ(reply->RequestID, "r1");
    EXPECT_FALSE(reply->TargetDeviceName);
    EXPECT_TRUE(test::awaitLogLine(
        *engine, "[Incoming] Eingehendes TCP-Paket mit nicht unterstütztem Typ erhalten: ping", logDeadline));
    EXPECT_TRUE(test::awaitLogLine(*engine, "[System] Device-List-Sync an 'Ben Gateway' zurückgesendet.", logDeadline));

    auto ask = request("screenShareRequest", "sess");
    peer.send(ask);
    auto frame = request("screenShareFrame", "sess");
    // Reaches the event as the same base64 text.
    frame.FileData = "/9j/AAAA";
    peer.send(frame);
    auto empty = request("screenShareFrame", "sess");  // no picture: no event
    peer.send(empty);
    auto stop = request("screenShareStop", "sess");
    peer.send(stop);
    // Packets of one connection are handled in order, so once the stop has arrived the frames
    // before it are done too. Without this wait, the check for a missing second frame would prove
    // nothing.
    EXPECT_EQ(test::awaitEvent(*events, "screenshare_stop"), R"({"sender":"Ben Gateway","sessionId":"sess"})");
    const auto& got = events->received();
    EXPECT_EQ(test::eventData(got, "screenshare_request"),
              R"({"sender":"Ben Gateway","sessionId":"sess","status":"pending","target":""})");
    EXPECT_EQ(test::eventData(got, "screenshare_frame"),
              R"({"frame":"/9j/AAAA","sender":"Ben Gateway","sessionId":"sess"})");
    EXPECT_FALSE(test::eventData(got, "screenshare_frame", 1));
    EXPECT_LT(got.find("screenshare_request"), got.find("screenshare_frame"));
    EXPECT_LT(got.find("screenshare_frame"), got.find("screenshare_stop"));
}

// No decision is posted in this test: a voice message is stored and answered "accepted" by itself.
TEST_F(PeerTransportTest, VoiceMessagesAreStoredWithoutAsking) {
    test::RawPeer peer(peerPort());
    auto voice = request("walkieTalkie", "w-1");
    voice.FileData = base64Encode("RIFFdata");
    voice.FileExtension = ".ogg";
    peer.send(voice);
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, "accepted");
    auto clip = test::awaitEvent(*events, "clip_received");
    auto history = engine->history().list();
    ASSERT_TRUE(history && !history->empty());
    const auto& entry = (*history)[0];
    EXPECT_EQ(entry.Type, "walkieTalkie");
    // Decoded bytes again: "RIFFdata" is 8, its base64 text 12.
    EXPECT_EQ(entry.Size, 8);
    // The test fixes just the start and end of the generated name; the event and the file on disk
    // must agree with the name in the history.
    EXPECT_EQ(entry.FileName.rfind("WalkieTalkie_", 0), 0u);
    EXPECT_EQ(entry.FileName.substr(entry.FileName.size() - 4), ".ogg");
    EXPECT_EQ(clip, R"({"filename":")" + entry.FileName + R"(","sender":"Ben Gateway","type":"walkieTalkie"})");
    EXPECT_EQ(test::readFile(engine->downloadsDir() / entry.FileName), "RIFFdata");

    // Without an extension the name falls back to .wav. The data is present but empty, which is
    // accepted, while a voice packet with no fileData at all is refused as a bad packet.
    voice.RequestID = "w-2";
    voice.FileExtension.reset();
    voice.FileData = "";
    peer.send(voice);
    ASSERT_TRUE(peer.read());
    auto later = engine->history().list();
    ASSERT_TRUE(later && !later->empty());
    // front() is the newer of the two entries, so the history lists the latest first.
    EXPECT_NE(later->front().FileName.find(".wav"), std::string::npos);
}

TEST_F(PeerTransportTest, BadPacketsCloseTheConnectionWithTheirLogLine) {
    // Raw bytes and the log line they must lead to. The first case is a bare length, highest byte
    // first: 0x03200001 is 52,428,801, one more than the allowed 52,428,800. It must be refused
    // without waiting for a body that never comes. The explicit 4 keeps the zero byte from ending
    // the string. The other cases are whole frames that fail in the JSON or in a field their type
    // needs.
    struct Case {
        std::string bytes;
        std::string line;
    } cases[] = {
        {std::string("\x03\x20\x00\x01", 4), "[Error] Eingehende Paketlänge überschreitet das Limit von 50MB"},
        {test::frameBytes("{kaputt"), "[Error] JSON Parsing Fehler für TCP-Paket: "},
        {test::frameBytes(R"({"type":1})"), "[Error] JSON Parsing Fehler für TCP-Paket: "},
        {test::frameBytes(R"({"type":"file","requestID":"z"})"),
         "[Error] Erhaltenes Datei-Paket enthält keine Dateiinhalte"},
        {test::frameBytes(R"({"type":"image","fileData":"abc"})"), "[Error] Base64 Dekodierungsfehler für Clipboard_"},
        {test::frameBytes(R"({"type":"link"})"), "[Error] Erhaltenes Text-Paket enthält keinen Inhalt"},
        {test::frameBytes(R"({"type":"radioStation"})"), "[Error] Erhaltenes Radiosender-Paket enthält keinen Inhalt"},
        {test::frameBytes(R"({"type":"walkieTalkie"})"), "[Error] Erhaltenes Walkie-Talkie-Paket enthält keine Audiodaten"},
        {test::frameBytes(R"({"type":"walkieTalkie","fileData":"@@@@"})"),
         "[Error] Base64 Dekodierungsfehler für Walkie-Talkie-Audio: illegal base64 data at input byte 0"},
        {test::frameBytes(""), "[Error] JSON Parsing Fehler für TCP-Paket: "},
    };
    for (const auto& c : cases) {
        // Several cases expect the same line, so one left by an earlier case must not satisfy the
        // check.
        engine->log().clear();
        test::RawPeer peer(peerPort());
        peer.sendRaw(c.bytes);
        EXPECT_TRUE(peer.closedByPeer()) << c.line;
        EXPECT_TRUE(test::awaitLogLine(*engine, test::LogLinePrefix{c.line})) << c.line;
    }
    // None of the packets is left waiting for a decision, and none was recorded.
    EXPECT_EQ(engine->pendingTransfers().size(), 0u);
    EXPECT_FALSE(engine->history().list());
}

// Texts from another machine end up in log lines, events and the history
// file, which is rewritten on every transfer: they must stay small.
TEST_F(PeerTransportTest, HugePeerTextsNeverBloatLogOrHistory) {
    // 5 MiB is well under the 50 MB a packet may have, so the limit on single texts is tested and
    // not the one on the packet.
    const std::string huge(5 << 20, 'n');
    // Reads the log when called, at the end of the test, so it covers the refused and the
    // shortened texts alike.
    auto everyLogLineShort = [&] {
        for (auto& l : engine->log().lines())
            if (l.size() > 2048) return false;
        return true;
    };
    {  // a device name or type beyond 1 KiB makes the packet unreadable
        test::RawPeer peer(peerPort());
        auto voice = request("walkieTalkie", "w-big");
        voice.DeviceName = huge;
        voice.FileData = base64Encode("RIFF");
        peer.send(voice);
        EXPECT_TRUE(peer.closedByPeer());
        EXPECT_TRUE(test::awaitLogLine(
            *engine, "[Error] JSON Parsing Fehler für TCP-Paket: deviceName too long", logDeadline));
        // The refused packet closed its connection, so the type is tried on a second one.
        test::RawPeer other(peerPort());
        other.send(request(huge, "t-big"));
        EXPECT_TRUE(other.closedByPeer());
        EXPECT_TRUE(test::awaitLogLine(
            *engine, "[Error] JSON Parsing Fehler für TCP-Paket: type too long", logDeadline));
        // Refused packets are not recorded; the history file is not even created.
        EXPECT_FALSE(fs::exists(engine->history().file()));
    }
    {  // shorter names and other labels are cut, marked with "…"
        test::RawPeer peer(peerPort());
        auto voice = request("walkieTalkie", "w-long");
        // 1000 bytes pass the 1 KiB limit on device names, so the packet is accepted and the name
        // is cut to peerTextLimit. An app name or extension of 5 MiB does not refuse the packet;
        // it is cut as well.
        voice.DeviceName = std::string(1000, 'd');
        voice.AppName = huge;
        voice.FileExtension = huge;
        voice.FileData = base64Encode("RIFF");
        peer.send(voice);
        auto reply = peer.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, "accepted");
        auto history = engine->history().list();
        ASSERT_TRUE(history && history->size() == 1);
        const auto& entry = (*history)[0];
        EXPECT_EQ(entry.DeviceName, std::string(peerTextLimit, 'd') + "…");
        EXPECT_EQ(entry.AppName, std::string(peerTextLimit, 'n') + "…");
        // The extension becomes part of the file name, which must keep to its own limit whatever
        // the peer sent.
        EXPECT_LE(entry.FileName.size(), maxFileNameLength);
        // The labels in the packet came to more than 10 MiB; the entry made from them has to fit
        // in 4 KiB.
        EXPECT_LT(fs::file_size(engine->history().file()), 4096u);
        EXPECT_NE(test::awaitEvent(*events, "clip_received").find(std::string(peerTextLimit, 'd') + "…"),
                  std::string::npos);
    }
    EXPECT_TRUE(everyLogLineShort());
}

// A request id sent again while the first still waits: each waiting request
// leaves only itself when it ends.
TEST_F(PeerTransportTest, SameRequestIdTwiceKeepsTheNewerWaiting) {
    // The first request ends after about 1500 ms and the second, sent some 500 ms later, at about
    // 2000 ms. The accept has to fall into the half second between.
    start(1500ms);
    test::RawPeer first(peerPort());
    first.send(fileRequest("dup", "eins.txt", "1"));
    test::awaitEvent(*events, "file_request");
    std::this_thread::sleep_for(500ms);
    test::RawPeer second(peerPort());
    second.send(fileRequest("dup", "zwei.txt", "2"));
    test::awaitEvent(*events, "file_request", 1);
    auto timedOut = first.read(3s);  // the older one times out
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->Status, "rejected");
    // This would be a 404 if the older request, on timing out, had removed whatever waits under
    // its id.
    auto accepted = post("/api/accept", R"({"requestID":"dup"})");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    auto reply = second.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, "accepted");
    EXPECT_EQ(test::readFile(engine->downloadsDir() / "zwei.txt"), "2");
}

TEST_F(PeerTransportTest, FramesSurviveAnySegmentation) {
    test::RawPeer peer(peerPort());
    std::string first = test::frameBytes(R"({"type":"deviceListSync","requestID":"a"})");
    std::string second = test::frameBytes(R"({"type":"deviceListSync","requestID":"b"})");
    // The length in front and the JSON both arrive in pieces, so the reader has to keep what it
    // has until the frame is whole.
    for (char byte : first) {  // one byte per segment
        peer.sendRaw(std::string(1, byte));
        // Makes it likely that the bytes travel singly and are not merged on the way.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(test::checked(peer.read()).RequestID, "a");
    // The reader must take one frame and keep the rest; bytes dropped after the first frame would
    // cost the second reply.
    peer.sendRaw(second + second);  // two frames in one segment
    EXPECT_EQ(test::checked(peer.read()).RequestID, "b");
    EXPECT_EQ(test::checked(peer.read()).RequestID, "b");
}

TEST_F(PeerTransportTest, LargestValidFrameIsRead) {
    // A body of exactly 52,428,800 bytes: an unknown type padded with spaces.
    std::string body = R"({"type":"gross"})";
    // Spaces after the closing brace are legal JSON, so the body still parses at the full length.
    // One byte more is refused, as the bad packets show.
    body.resize(maxPacketLength, ' ');
    test::RawPeer peer(peerPort());
    peer.sendRaw(test::frameBytes(body));
    // An unknown type gets no reply, so the log line is the sign that the whole frame was read.
    EXPECT_TRUE(test::awaitLogLine(
        *engine, "[Incoming] Eingehendes TCP-Paket mit nicht unterstütztem Typ erhalten: gross", logDeadline));
}

TEST_F(PeerTransportTest, ListenerRestartsOnlyWhenThePortChanges) {
    int first = peerPort();
    engine->log().clear();
    // The port is the one already in use, so the call leaves the listener alone and logs nothing.
    engine->peerListener().startTCPListener();
    EXPECT_TRUE(engine->log().lines().empty());

    test::RawPeer during(first);  // a connection of the old listener keeps working
    // Taken by the old listener before it stops, not left waiting in its queue.
    ASSERT_TRUE(test::awaitLogLine(*engine, test::LogLinePrefix{"[System] Neue TCP-Verbindung von "}));
    // Occupies the port the settings are about to name, which forces the listener to look for
    // another.
    test::PortHolder taken(0);
    engine->settings().setPort(taken.port());
    engine->peerListener().startTCPListener();
    // The port the listener really got is written back to the settings, so this is no longer the
    // one set above.
    int fallback = peerPort();
    EXPECT_NE(fallback, taken.port());
    std::vector<std::string> lines;
    // Lines about single connections are dropped, since `during` adds one. Left are the stop, the
    // failure and the new port, in that order.
    for (auto& l : engine->log().lines())
        if (l.find("TCP-Verbindung") == std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    // The message begins at character 11 of a stored line; what stands before it is not compared.
    EXPECT_EQ(lines[0].substr(11), "[System] Stoppe alten TCP listener auf Port " + std::to_string(first) + "...");
    std::string warning = "[Warning] TCP Listener Fehler auf 0.0.0.0:" + std::to_string(taken.port()) + ": ";
    EXPECT_EQ(lines[1].substr(11, warning.size()), warning);
    EXPECT_NE(lines[1].find(". Suche alternativen Port..."), std::string::npos);
    EXPECT_EQ(lines[2].substr(11), "[System] TCP Client listener aktiv auf 0.0.0.0:" + std::to_string(fallback));

    // The old port takes no new connections, though the one made before is still served.
    EXPECT_FALSE(test::RawPeer(first).connected());
    during.send(request("deviceListSync", "still-here"));
    EXPECT_EQ(test::checked(during.read()).RequestID, "still-here");
}

}  // namespace
}  // namespace quorva
