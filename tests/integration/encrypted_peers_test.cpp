// Two engines that meet in TLS: the key each shows is pinned to the device
// its certificate names, both pages can compare the same code, a device
// that shows another key is refused, a peer once met in TLS is never dialled
// in plain packets again, and classic peers keep working in plain packets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "peer/framing.h"
#include "platform/tls.h"
#include "support/fake_peer.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The call goes to the sending engine's own HTTP API, and that engine then talks to the peer. The
// raw result is handed back, so callers check it for null before they read a status.
httplib::Result sendFrom(Engine& from, const std::string& content, const std::string& fileName,
                         const std::string& endpoint, const std::string& type = "") {
    httplib::Client c("127.0.0.1", from.httpPort());
    // The answer to a send that needs consent comes only after the other side has decided, so the
    // client has to wait longer than the 10s a test waits for the request event.
    c.set_read_timeout(30, 0);
    httplib::MultipartFormDataItems items = {{"file", content, fileName, "application/octet-stream"},
                                             {"endpoint", endpoint, "", ""},
                                             {"targetName", "Ziel", "", ""}};
    // The field is left out altogether for an ordinary file; only the walkie-talkie send sets it.
    if (!type.empty()) items.push_back({"type", type, "", ""});
    return c.Post("/api/send", items);
}

std::string get(Engine& on, const std::string& path) {
    httplib::Client c("127.0.0.1", on.httpPort());
    return test::checked(c.Get(path)).body;
}

int post(Engine& on, const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", on.httpPort());
    return test::checked(c.Post(path, body, "application/json")).status;
}

// The value of the string member `name` in the object of `list` that also
// holds `anchor`; empty when there is none.
std::string memberNear(const std::string& list, const std::string& anchor, const std::string& name) {
    auto at = list.find(anchor);
    if (at == std::string::npos) return {};
    // The object is cut out by the nearest brace on each side of the anchor. That works only for
    // flat objects whose strings hold no braces; with a nested object the member could be looked
    // up in the wrong one.
    auto open = list.rfind('{', at);
    auto close = list.find('}', at);
    std::string object = list.substr(open, close - open);
    // The key ends with the opening quote of the value, so only string members match; a number or
    // a boolean reads as missing. In {"uuid":"u1","state":"new"} the key for state ends right
    // before new, and the next quote ends the value.
    std::string key = "\"" + name + "\":\"";
    auto start = object.find(key);
    // A missing member gives the same empty string as an empty value. Tests that expect ""
    // therefore accept either.
    if (start == std::string::npos) return {};
    start += key.size();
    return object.substr(start, object.find('"', start) - start);
}

// The closing quote is part of the anchor, so an id matches only as a whole and not as the
// beginning of a longer one.
std::string uuidMember(const std::string& uuid) { return "\"uuid\":\"" + uuid + "\""; }

bool logHas(Engine& e, const std::string& text) {
    for (auto& line : e.log().lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Adds an event stream on A to the pair of engines, since some tests must also see what the
// sender's page is told.
class EncryptedPeers : public test::TwoEngines {
protected:
    void SetUp() override {
        TwoEngines::SetUp();
        // A fatal assertion in the base SetUp leaves only that function. Without this check the
        // next line could use an engine that did not start.
        if (HasFatalFailure()) return;
        eventsA = std::make_unique<test::EventStreamReader>(a->httpPort());
        // Waits until the broker counts the reader as a client, so that no event of the test is
        // sent before anyone listens.
        ASSERT_TRUE(test::waitFor([&] { return a->broker().clientCount() == 1; }));
    }
    void TearDown() override {
        // The reader holds a connection to A, so it goes before the base class takes the engines
        // down.
        eventsA.reset();
        TwoEngines::TearDown();
    }
    void tuneBoth(EngineOptions& options) override { options.tlsHandshakeTimeout = 2s; }

    // A sends a file to B, which accepts it through its own API; the
    // "file_request" event B showed.
    std::string sendAccepted(const std::string& content, const std::string& name, std::size_t nth) {
        // The POST returns only once B has decided, so it runs on a second thread while this one
        // waits for the request and accepts it. Called in line, it would block before decide() is
        // reached.
        auto pending = std::async(std::launch::async, [&] { return sendFrom(*a, content, name, endpointB); });
        // nth counts B's file_request events from 0 over the whole test, including requests that
        // did not come from this helper.
        auto request = test::awaitEvent(*eventsB, "file_request", nth, 10s);
        decide(request, "/api/accept");
        auto res = pending.get();
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "keine Antwort");
        return request;
    }

    std::unique_ptr<test::EventStreamReader> eventsA;
};

TEST_F(EncryptedPeers, FirstContactIsEncryptedAndBothSidesShowTheSameCode) {
    auto request = sendAccepted("geheim", "brief.txt", 0);
    EXPECT_NE(request.find(R"("encrypted":true,"deviceState":"new")"), std::string::npos) << request;
    EXPECT_EQ(test::readFile(b->downloadsDir() / "brief.txt"), "geheim");

    // Nobody accepts this one: the clip has to go through without a decision on B, or the call
    // would not come back with 200.
    auto voice = sendFrom(*a, "RIFF....WAVE", "aufnahme.wav", endpointB, "walkieTalkie");
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->status, 200);
    EXPECT_FALSE(test::awaitEvent(*eventsB, "clip_received", 0, 10s).empty());

    auto onA = get(*a, "/api/devices"), onB = get(*b, "/api/devices");
    auto codeOnA = memberNear(onA, uuidMember(b->deviceUUID()), "comparisonCode");
    EXPECT_EQ(codeOnA.size(), 7u) << onA;  // "123 456"
    EXPECT_EQ(codeOnA, memberNear(onB, uuidMember(a->deviceUUID()), "comparisonCode")) << onB;
    EXPECT_EQ(memberNear(onB, uuidMember(a->deviceUUID()), "name"), "Anna Gateway");
    // Each side pinned the fingerprint the other shows as its own.
    auto statusB = get(*b, "/api/status");
    auto fingerprintB = memberNear(onA, uuidMember(b->deviceUUID()), "fingerprint");
    // 16 * 4 characters and 15 separators make 79.
    EXPECT_EQ(fingerprintB.size(), 79u);  // 16 groups of four
    EXPECT_NE(statusB.find("\"Fingerprint\":\"" + fingerprintB + "\""), std::string::npos) << statusB;

    EXPECT_EQ(post(*b, "/api/devices/verify", "{\"uuid\":\"" + a->deviceUUID() + "\"}"), 200);
    onB = get(*b, "/api/devices");
    EXPECT_EQ(memberNear(onB, uuidMember(a->deviceUUID()), "state"), "verified");
    // Once the device is verified, the list no longer offers a code to compare.
    EXPECT_EQ(memberNear(onB, uuidMember(a->deviceUUID()), "comparisonCode"), "");

    // The key, the certificate and the pins are the user's alone.
    for (auto* name : {".device_key.pem", ".device_cert.pem", ".trusted_devices.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((b->downloadsDir() / name).c_str(), &st), 0) << name;
        // The mask drops the file type bits that st_mode also carries and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(EncryptedPeers, VerifiedDeviceWithAnotherKeyIsRefusedUntilForgotten) {
    sendAccepted("eins", "eins.txt", 0);
    ASSERT_EQ(post(*a, "/api/devices/verify", "{\"uuid\":\"" + b->deviceUUID() + "\"}"), 200);
    // C claims to be B, with a key of its own.
    test::TempDir homeC;
    auto options = test::testEngineOptions(homeC.path());
    options.defaults.PeerName = "Falsche Bea";
    options.tlsHandshakeTimeout = 2s;
    // The first run creates C's folder with a key of its own. Only after that engine is gone is
    // the id replaced by B's, so the second start finds B's id beside C's key.
    auto first = std::make_unique<Engine>(options);
    ASSERT_FALSE(first->start());
    auto folderC = first->downloadsDir();
    first.reset();
    test::writeFile(folderC / ".device_uuid", b->deviceUUID());
    Engine c(options);
    ASSERT_FALSE(c.start());
    // Without the borrowed id, C would be just another new device and the refusals below would
    // prove nothing.
    ASSERT_EQ(c.deviceUUID(), b->deviceUUID());
    auto endpointC = "127.0.0.1:" + std::to_string(c.peerListener().port());
    // Taken before the contact, to show later that a refused key leaves the stored pins unchanged
    // byte for byte.
    auto pinsBefore = test::readFile(a->downloadsDir() / ".trusted_devices.json");

    auto res = sendFrom(*a, "zwei", "zwei.txt", endpointC);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_NE(res->body.find(R"("reason":"key_mismatch")"), std::string::npos) << res->body;
    EXPECT_FALSE(test::awaitEvent(*eventsA, "device_key_changed", 0, 5s).empty());
    EXPECT_TRUE(logHas(*a, "mit einem anderen Schlüssel"));
    auto onA = get(*a, "/api/devices");
    EXPECT_EQ(memberNear(onA, uuidMember(b->deviceUUID()), "state"), "key_changed") << onA;
    EXPECT_EQ(test::readFile(a->downloadsDir() / ".trusted_devices.json"), pinsBefore);
    // Nor does C get through the other way.
    auto back = sendFrom(c, "drei", "drei.txt", "127.0.0.1:" + std::to_string(a->peerListener().port()));
    ASSERT_TRUE(back);
    EXPECT_NE(back->status, 200);
    // While the device stands as key_changed, verifying it is refused too; the way out is to
    // forget it first.
    EXPECT_EQ(post(*a, "/api/devices/verify", "{\"uuid\":\"" + b->deviceUUID() + "\"}"), 409);

    // Forgotten, the device is met anew and pinned with the key it shows now.
    EXPECT_EQ(post(*a, "/api/devices/forget", "{\"uuid\":\"" + b->deviceUUID() + "\"}"), 200);
    // C is not part of the fixture, so it needs its own event reader, and the accept below goes to
    // C instead of B.
    auto events = std::make_unique<test::EventStreamReader>(c.httpPort());
    ASSERT_TRUE(test::waitFor([&] { return c.broker().clientCount() == 1; }));
    auto pending = std::async(std::launch::async, [&] { return sendFrom(*a, "vier", "vier.txt", endpointC); });
    auto request = test::awaitEvent(*events, "file_request", 0, 10s);
    EXPECT_NE(request.find(R"("encrypted":true,"deviceState":"new")"), std::string::npos) << request;
    EXPECT_EQ(postRequestId(c, "/api/accept", test::requestIdOf(request)), 200);
    EXPECT_EQ(pending.get()->status, 200);
    onA = get(*a, "/api/devices");
    // Forgetting dropped the verification along with the old key: the state is new, although this
    // id was verified before.
    EXPECT_EQ(memberNear(onA, uuidMember(b->deviceUUID()), "state"), "new") << onA;
    events.reset();
    c.stop();
}

// A listener that takes every connection, notes its first byte and closes
// it, as a classic client does with a TLS handshake.
class Cutter {
public:
    explicit Cutter(int port) : peer_([this](platform::TcpConnection& conn) { return cut(conn); }, "127.0.0.1", port) {}
    std::string endpoint() const { return peer_.endpoint(); }
    // Atomic because the peer's callback counts while the test reads. Both are declared before
    // peer_, so they exist before the first connection and outlive the last one.
    std::atomic<int> tls{0}, plain{0};

private:
    test::FakePeer::Then cut(platform::TcpConnection& conn) {
        std::uint8_t first = 0;
        conn.setReadDeadline(platform::Clock::now() + 5s);
        // readExactly returns an error or nothing, so the negation means a byte arrived. 0x16 is
        // the record type that opens a TLS handshake; a connection that sends nothing within 5s
        // counts as neither kind.
        if (!conn.readExactly(&first, 1)) (first == 0x16 ? tls : plain)++;
        return test::FakePeer::Then::close;
    }
    test::FakePeer peer_;
};

TEST_F(EncryptedPeers, CutHandshakeDoesNotMakeAPinnedPeerFallBackToPlain) {
    sendAccepted("eins", "eins.txt", 0);
    // The port has to be read while B still lives. The cutter then listens on it, so endpointB,
    // the address A has pinned, leads to the cutter.
    int port = b->peerListener().port();
    eventsB.reset();
    b.reset();
    Cutter cutter(port);
    auto res = sendFrom(*a, "zwei", "zwei.txt", endpointB);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504);
    EXPECT_EQ(cutter.tls, 1);
    // The decisive check: after the cut handshake A gives up with 504 and does not send the file
    // in the clear.
    EXPECT_EQ(cutter.plain, 0);
    EXPECT_TRUE(logHas(*a, "daher kein unverschlüsselter Versuch"));
}

// A classic client: reads frames, closes on one it cannot read (a TLS
// handshake) and accepts every request.
class ClassicPeer {
public:
    std::string endpoint() const { return peer_.endpoint(); }
    std::atomic<int> unreadable{0}, served{0};

private:
    test::FakePeer::Then serve(platform::TcpConnection& conn) {
        auto request = readPacket(conn);
        auto* got = request.ok() ? &request.value() : nullptr;
        if (!got) {
            // A TLS handshake is no readable packet, so it ends up here, and the close is what
            // tells the sender to try again in plain packets.
            ++unreadable;
            return test::FakePeer::Then::close;
        }
        ++served;
        (void)writePacket(conn, makeReplyPacket(got->decoded.packet, "accepted", "Klassik", "klassik-uuid"));
        return test::FakePeer::Then::close;
    }
    // Declared last so that the counters are ready before a connection can arrive and are still
    // there while the peer shuts down.
    test::FakePeer peer_{[this](platform::TcpConnection& conn) { return serve(conn); }};
};

TEST_F(EncryptedPeers, ClassicPeerSendsAndReceivesInPlainPacketsAndIsMarkedUnencrypted) {
    ClassicPeer classic;
    // Two sends make three connections: the first tries TLS, is cut off and repeats in plain
    // packets, the second goes straight to plain. Hence 2 served and 1 unreadable.
    for (int i = 0; i < 2; ++i) {
        auto res = sendFrom(*a, "hallo", "hallo.txt", classic.endpoint());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
    }
    EXPECT_EQ(classic.served, 2);
    EXPECT_EQ(classic.unreadable, 1);  // only the first contact tried TLS
    auto onA = get(*a, "/api/devices");
    EXPECT_EQ(memberNear(onA, "\"endpoint\":\"" + classic.endpoint() + "\"", "state"), "plain") << onA;

    test::RawPeer peer(b->peerListener().port(), "127.0.0.2");
    NetworkPacket p;
    p.Type = "text";
    p.DeviceName = "Klassik";
    p.TextContent = "aus alten Zeiten";
    p.RequestID = "klassik-1";
    p.SenderUUID = "klassik-uuid";
    peer.send(p);
    auto request = test::awaitEvent(*eventsB, "file_request", 0, 10s);
    // A plain request does not carry the member at all, so the search is for its name and not for
    // a false value.
    EXPECT_EQ(request.find(R"("encrypted")"), std::string::npos) << request;
    decide(request, "/api/accept");
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, "accepted");
    auto onB = get(*b, "/api/devices");
    EXPECT_EQ(memberNear(onB, uuidMember("klassik-uuid"), "state"), "plain") << onB;
}

TEST_F(EncryptedPeers, AutoAcceptTakesOnlyThatDeviceAndOnlyWhileSwitchedOn) {
    sendAccepted("eins", "eins.txt", 0);
    // Left without its closing brace so that each call can add further members or just close it.
    const std::string anna = "{\"uuid\":\"" + a->deviceUUID() + "\"";
    EXPECT_EQ(post(*b, "/api/devices/auto-accept", anna + ",\"enabled\":true}"), 409);  // not verified yet
    EXPECT_EQ(post(*b, "/api/devices/verify", anna + "}"), 200);
    EXPECT_EQ(post(*b, "/api/devices/auto-accept", anna + ",\"enabled\":true}"), 200);

    // Runs on the test's own thread with nobody to accept, so a 200 already shows that B did not
    // ask.
    auto res = sendFrom(*a, "zwei", "zwei.txt", endpointB);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(test::awaitEvent(*eventsB, "auto_accepted", 0, 10s).empty());
    EXPECT_EQ(test::readFile(b->downloadsDir() / "zwei.txt"), "zwei");
    // Index 0 is the request for eins.txt; a second one would mean that B had asked about zwei.txt
    // as well.
    EXPECT_FALSE(test::eventData(eventsB->received(), "file_request", 1));

    // The same UUID in plain packets is not that device.
    test::RawPeer peer(b->peerListener().port(), "127.0.0.2");
    NetworkPacket p;
    p.Type = "text";
    p.DeviceName = "Anna Gateway";
    p.TextContent = "ich bin Anna";
    p.RequestID = "falsch-1";
    p.SenderUUID = a->deviceUUID();
    peer.send(p);
    auto plain = test::awaitEvent(*eventsB, "file_request", 1, 10s);
    EXPECT_EQ(plain.find(R"("encrypted")"), std::string::npos) << plain;
    decide(plain, "/api/decline");

    EXPECT_EQ(post(*b, "/api/devices/auto-accept", anna + ",\"enabled\":false}"), 200);
    // Index 2, because eins.txt was request 0 and the plain text was request 1; the automatically
    // accepted file raised none.
    sendAccepted("drei", "drei.txt", 2);
    // The one automatic acceptance, zwei.txt, has index 0, so nothing may stand at index 1 after
    // switching off.
    EXPECT_FALSE(test::eventData(eventsB->received(), "auto_accepted", 1));
}

}  // namespace
}  // namespace quorva
