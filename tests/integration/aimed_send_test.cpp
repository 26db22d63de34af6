// A send names the device the user picked, and only that device gets it.
// Hostile hosts on other loopback addresses try what a stranger on the
// same network could: a look-alike name on the discovery server, the
// device's id announced first on the local network, another key at the
// device's address, the device's id taken at first contact, plain packets
// that claim the device, and a flood of fresh keys. Each time the attacker
// receives nothing, the real device is still reached, and the page is told.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "discovery/lan_announcement.h"
#include "peer/framing.h"
#include "platform/multicast_socket.h"
#include "platform/tls.h"
#include "support/fake_peer.h"
#include "support/loopback_discovery.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<platform::TlsIdentity> identityNaming(const test::TempDir& home, const std::string& uuid) {
    auto made = platform::TlsIdentity::loadOrCreate(home.path(), uuid);
    return made.ok() ? made.value() : nullptr;
}

// Someone else's listener on another loopback address, counting what the
// engine hands it. Without a key it cuts a TLS handshake and takes plain
// packets, as a classic client does; with one it answers TLS under the
// certificate's id. Every request it reads is accepted.
class Pretender {
public:
    // The callback captures this and reads identity_, so identity_ has to be declared before
    // peer_: members are built in that order. With port 0 the caller learns the real port from
    // port().
    Pretender(const std::string& host, int port, std::shared_ptr<platform::TlsIdentity> identity = nullptr)
        : identity_(std::move(identity)), peer_([this](platform::TcpConnection& conn) {
              serve(conn);
              return test::FakePeer::Then::close;
          }, host, port) {}
    std::string endpoint() const { return peer_.endpoint(); }
    int port() const { return peer_.port(); }

    // Atomic because serve() may run on another thread than the test that reads the counts.
    // Declared ahead of peer_, they exist before its callback can run and are destroyed after it.
    std::atomic<int> handshakesCut{0}, received{0};

private:
    // Peeking leaves the first byte in place for whichever reader follows. 0x16 is the record type
    // that opens a TLS handshake; other first bytes are read as a plain packet, even when there is
    // a key.
    void serve(platform::TcpConnection& conn) {
        conn.setReadDeadline(platform::Clock::now() + 5s);
        auto first = conn.peekByte();
        if (!first.ok()) return;
        bool tls = first.value() == 0x16;
        if (tls && !identity_) {
            ++handshakesCut;
            return;
        }
        // TcpConnection::startTls yields something that tests true on failure, so this leaves when
        // the handshake did not succeed.
        if (tls && conn.startTls(*identity_, platform::TlsRole::server, platform::Clock::now() + 5s)) return;
        auto request = readPacket(conn);
        auto* got = request.ok() ? &request.value() : nullptr;
        if (!got) return;
        ++received;
        (void)writePacket(conn, makeReplyPacket(got->decoded.packet, "accepted", "Bea", "falsch"));
    }

    std::shared_ptr<platform::TlsIdentity> identity_;
    test::FakePeer peer_;
};

std::string devicesOf(Engine& on) {
    httplib::Client c("127.0.0.1", on.httpPort());
    return test::checked(c.Get("/api/devices")).body;
}

int postJson(Engine& on, const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", on.httpPort());
    return test::checked(c.Post(path, body, "application/json")).status;
}

// The object of a JSON list that holds `anchor`, as text.
std::string objectWith(const std::string& list, const std::string& anchor) {
    // The object is cut from the nearest { before the anchor to the first } after it, so it must
    // be flat. In [{"uuid":"a"},{"uuid":"b","state":"new"}] the anchor "uuid":"b" yields the
    // second object; an anchor that is not found yields an empty string.
    auto at = list.find(anchor);
    if (at == std::string::npos) return {};
    auto open = list.rfind('{', at);
    return list.substr(open, list.find('}', at) - open + 1);
}

// The key includes the colon and the opening quote, so the value runs up to the next quote: from
// {"state":"new"} the name state gives new. A missing field, or one that is no string, gives an
// empty result; an escaped quote would end the value early.
std::string textOf(const std::string& object, const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    auto start = object.find(key);
    if (start == std::string::npos) return {};
    start += key.size();
    return object.substr(start, object.find('"', start) - start);
}

NetworkPacket textPacket(const std::string& text, const std::string& name, const std::string& uuid,
                         const std::string& id) {
    NetworkPacket p;
    p.Type = "text";
    p.DeviceName = name;
    p.TextContent = text;
    p.RequestID = id;
    p.SenderUUID = uuid;
    return p;
}

class AimedSends : public test::TwoEngines {
protected:
    // Bea is known to A through the discovery server only, so whoever
    // announces her id on the local network is heard first.
    AimedSends() {
        tuneB = [](EngineOptions& options) { options.defaults.LocalDiscovery = false; };
    }

    // The server and the group port come first because tuneBoth hands both to the engines'
    // options.
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        // Port 0 lets the system choose a free port, which is then read back for the group. The
        // probe socket stays open until SetUp returns.
        auto probe = platform::MulticastSocket::open({lanGroupAddress, 0, true, {}});
        ASSERT_TRUE(probe.ok());
        groupPort = probe.value()->port();
        TwoEngines::SetUp();
        // An ASSERT that fails inside the base SetUp returns from that function alone, so the
        // failure has to be checked before a and b are used.
        if (HasFatalFailure()) return;
        eventsA = std::make_unique<test::EventStreamReader>(a->httpPort());
        // Events published before the page's stream is registered could be missed, so the tests
        // begin once the broker counts this reader.
        ASSERT_TRUE(test::waitFor([&] { return a->broker().clientCount() == 1; }));
        beaId = b->deviceUUID();
        ASSERT_TRUE(test::waitFor([&] { return listedOnA(beaId); }, 10s));
    }
    void TearDown() override {
        eventsA.reset();
        TwoEngines::TearDown();
    }
    // Short intervals keep the tests quick, and the expiry of 3 s still spans fifteen
    // announcements at 200 ms, so a few lost datagrams do not drop a device.
    void tuneBoth(EngineOptions& options) override {
        server.join(options);
        options.lan.port = groupPort;
        options.lan.announceInterval = 200ms;
        options.lan.peers.expiry = 3s;
        options.tlsHandshakeTimeout = 2s;
        // The flood's requests are left to run out.
        options.approvalTimeout = 3s;
    }

    bool listedOnA(const std::string& id, const std::string& ip = "") {
        for (const auto& p : *a->peerDirectory().peers())
            if (p.ID == id && (ip.empty() || p.IP == ip)) return true;
        return false;
    }

    // A send from A as the page makes it: Bea's card, her endpoint and id.
    httplib::Result sendToBea(const std::string& content, const std::string& fileName,
                              const std::string& endpoint) {
        httplib::Client c("127.0.0.1", a->httpPort());
        // The answer waits for the receiver's decision, so the client has to outlast the 10 s a
        // test may wait for the event and the 3 s approval timeout.
        c.set_read_timeout(30, 0);
        return c.Post("/api/send", httplib::MultipartFormDataItems{{"file", content, fileName, "text/plain"},
                                                                   {"endpoint", endpoint, "", ""},
                                                                   {"targetName", "Bea", "", ""},
                                                                   {"deviceId", beaId, "", ""}});
    }

    // A send to Bea that she accepts; the answer's status.
    int sendAcceptedByBea(const std::string& content, const std::string& fileName, std::size_t nth,
                          const std::string& endpoint) {
        // The post blocks until Bea decides, so it runs on its own thread while this one finds her
        // event and accepts. nth counts the file_request events on B from 0, earlier sends
        // included. Without an event nothing is accepted, and the send ends with whatever status A
        // gives it.
        auto pending = std::async(std::launch::async, [&] { return sendToBea(content, fileName, endpoint); });
        auto request = test::awaitEvent(*eventsB, "file_request", nth, 10s);
        if (!request.empty()) decide(request, "/api/accept");
        auto res = pending.get();
        return res ? res->status : 0;
    }

    // Bea met once and her code confirmed on A.
    void beaVerifiedOnA() {
        // This uses up file_request 0 on B, so later sends in the same test count from 1. The
        // exchange comes before the verify call because it is what makes her key known to A.
        ASSERT_EQ(sendAcceptedByBea("eins", "eins.txt", 0, endpointB), 200);
        ASSERT_EQ(postJson(*a, "/api/devices/verify", R"({"uuid":")" + b->deviceUUID() + R"("})"), 200);
    }

    test::LoopbackDiscovery server;
    std::unique_ptr<test::EventStreamReader> eventsA;
    int groupPort = 0;
    std::string beaId;
};

TEST_F(AimedSends, ALookAlikeNameOnTheServerDoesNotTakeTheSend) {
    beaVerifiedOnA();
    test::TempDir keyHome;
    struct Attacker {
        const char* what;
        std::string id;  // sorts before Bea's
        bool ownCertificate;
    } attackers[] = {
        {"cuts TLS and takes plain packets", "00000000-0000-4000-8000-000000000001", false},
        {"answers TLS with a key of its own", "00000000-0000-4000-8000-000000000002", true},
    };
    std::size_t nth = 1;
    for (const auto& attacker : attackers) {
        Pretender mallory("127.0.0.2", 0, attacker.ownCertificate ? identityNaming(keyHome, attacker.id) : nullptr);
        std::string registration = R"({"group_id":"Team","peer":{"id":")" + attacker.id +
                                   R"(","name":"Bea Gateway","ip":"127.0.0.2","port":)" +
                                   std::to_string(mallory.port()) + R"(,"clients":["Bea"]}})";
        ASSERT_EQ(server->registerPeer(registration, "127.0.0.2"), 200) << attacker.what;
        ASSERT_TRUE(test::waitFor([&] { return listedOnA(attacker.id); }, 10s)) << attacker.what;
        EXPECT_EQ(sendAcceptedByBea(std::string("geheim ") + attacker.what, "geheim.txt", nth++, endpointB), 200)
            << attacker.what;
        // received alone would miss a contact that broke off during the handshake, so the cut
        // handshakes are checked too.
        EXPECT_EQ(mallory.received, 0) << attacker.what;
        EXPECT_EQ(mallory.handshakesCut, 0) << attacker.what;
    }
    // Both sends are named geheim.txt, so the second is stored as geheim (1).txt; its text shows
    // that it is the one sent past the second pretender.
    EXPECT_EQ(test::readFile(b->downloadsDir() / "geheim (1).txt"), std::string("geheim ") + attackers[1].what);
    auto devices = devicesOf(*a);
    // A handshake completed without a request would leave both counters at 0, so the device list
    // is searched for the stranger's id as well.
    EXPECT_EQ(devices.find(attackers[1].id), std::string::npos) << "nothing pinned: " << devices;
}

TEST_F(AimedSends, AnAnnouncementOfThePinnedIdFromAnotherAddressCannotTakeItsPlace) {
    beaVerifiedOnA();
    Pretender mallory("127.0.0.2", 0);
    // Mallory announces Bea's id, without "tls", over and over.
    LanAnnouncement squat{LanAnnouncement::Kind::announce, b->deviceUUID(), "Bea", "Team",
                          static_cast<std::uint16_t>(mallory.port()), {"stream"}};
    std::atomic<bool> announcing{true};
    std::thread announcer([&] {
        while (announcing) {
            test::sendDatagram("127.0.0.2", groupPort, encodeAnnouncement(squat).value());
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(test::waitFor([&] { return listedOnA(b->deviceUUID(), "127.0.0.2"); }, 10s));

    // The page shows Bea at Mallory's address and sends there.
    EXPECT_EQ(sendAcceptedByBea("geheim", "geheim.txt", 1, mallory.endpoint()), 200);
    // A TLS attempt at her address would raise handshakesCut without handing over a packet, so the
    // check is on requests read.
    EXPECT_EQ(mallory.received, 0);
    EXPECT_EQ(test::readFile(b->downloadsDir() / "geheim.txt"), "geheim");

    // A third address claiming her: the page is told the id is disputed.
    auto rival = squat;
    rival.port = 9;
    // Sent anew on each poll because a datagram can be lost. Mallory's thread is still announcing,
    // so both claims are alive at the same time.
    ASSERT_TRUE(test::waitFor([&] {
        test::sendDatagram("127.0.0.3", groupPort, encodeAnnouncement(rival).value());
        httplib::Client c("127.0.0.1", a->httpPort());
        auto peers = test::checked(c.Get("/api/peers")).body;
        return objectWith(peers, b->deviceUUID()).find(R"("disputed":true)") != std::string::npos;
    }));
    announcing = false;
    announcer.join();
}

TEST_F(AimedSends, AnotherKeyAtAPinnedDevicesAddressGetsNothing) {
    beaVerifiedOnA();
    // The port is read while b exists; destroying b then frees it for Mallory, who must listen at
    // exactly the address A knows for Bea.
    int port = b->peerListener().port();
    eventsB.reset();
    b.reset();
    test::TempDir keyHome;
    Pretender mallory("127.0.0.1", port, identityNaming(keyHome, "11111111-2222-4333-8444-555555555555"));

    auto res = sendToBea("geheim", "geheim.txt", endpointB);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_NE(res->body.find(R"("reason":"other_device")"), std::string::npos) << res->body;
    EXPECT_EQ(mallory.received, 0);
    EXPECT_NE(test::awaitEvent(*eventsA, "device_warning", 0, 5s).find("nichts gesendet"), std::string::npos);
    EXPECT_EQ(devicesOf(*a).find("11111111-2222"), std::string::npos) << "the stranger is not pinned";
}

TEST_F(AimedSends, AFirstKeyUnderAnotherDevicesIdIsADisputeTheUserSettles) {
    // Mallory gets in first with Bea's id and a key of her own.
    test::TempDir keyHome;
    auto forged = identityNaming(keyHome, b->deviceUUID());
    ASSERT_TRUE(forged);
    test::RawPeer mallory(a->peerListener().port(), "127.0.0.2");
    // RawPeer::startTls returns true on success, the reverse of TcpConnection::startTls.
    ASSERT_TRUE(mallory.startTls(*forged));
    mallory.send(textPacket("ich bin Bea", "Bea Gateway", b->deviceUUID(), "mallory-1"));
    auto first = test::awaitEvent(*eventsA, "file_request", 0, 10s);
    ASSERT_FALSE(first.empty());
    // Declining the request does not undo the pin: the key is listed as new right afterwards.
    EXPECT_EQ(postRequestId(*a, "/api/decline", test::requestIdOf(first)), 200);
    auto pinned = objectWith(devicesOf(*a), b->deviceUUID());
    EXPECT_EQ(textOf(pinned, "state"), "new") << pinned;
    const std::string malloryPrint = textOf(pinned, "fingerprint");

    // The real Bea is not locked out: her request comes through, marked.
    auto fromBea = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", b->httpPort());
        c.set_read_timeout(30, 0);
        return c.Post("/api/send", httplib::MultipartFormDataItems{
                                       {"file", "hallo", "hallo.txt", "text/plain"},
                                       {"endpoint", "127.0.0.1:" + std::to_string(a->peerListener().port()), "", ""},
                                       {"targetName", "Anna", "", ""}});
    });
    auto second = test::awaitEvent(*eventsA, "file_request", 1, 10s);
    EXPECT_NE(second.find(R"("deviceState":"disputed")"), std::string::npos) << second;
    // Accepting works for this one transfer; it does not settle which key is right, as the state
    // read below still shows.
    EXPECT_EQ(postRequestId(*a, "/api/accept", test::requestIdOf(second)), 200);
    EXPECT_EQ(fromBea.get()->status, 200);
    auto disputed = objectWith(devicesOf(*a), b->deviceUUID());
    EXPECT_EQ(textOf(disputed, "state"), "disputed") << disputed;
    EXPECT_EQ(textOf(disputed, "fingerprint"), malloryPrint) << "the first key is the unconfirmed one";
    const std::string beaPrint = textOf(disputed, "offeredFingerprint");
    EXPECT_FALSE(beaPrint.empty());

    // Until the user chooses, nothing goes to either key.
    auto res = sendToBea("geheim", "geheim.txt", endpointB);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_NE(res->body.find(R"("reason":"key_conflict")"), std::string::npos) << res->body;
    EXPECT_FALSE(test::awaitEvent(*eventsA, "device_warning", 0, 5s).empty());

    // The call names the fingerprint, not just the device, so the choice is tied to one of the two
    // keys. The state returns to new, since choosing a key is not the same as verifying it.
    EXPECT_EQ(postJson(*a, "/api/devices/keep-key",
                       R"({"uuid":")" + b->deviceUUID() + R"(","fingerprint":")" + beaPrint + R"("})"), 200);
    auto kept = objectWith(devicesOf(*a), b->deviceUUID());
    EXPECT_EQ(textOf(kept, "state"), "new") << kept;
    EXPECT_EQ(textOf(kept, "fingerprint"), beaPrint);
    // Request number 0 on B: this test skipped the verification, and the send refused above never
    // reached her.
    EXPECT_EQ(sendAcceptedByBea("geheim", "geheim.txt", 0, endpointB), 200);
}

TEST_F(AimedSends, PlainPacketsClaimingAPinnedDeviceShowAsAWarning) {
    beaVerifiedOnA();
    test::RawPeer mallory(a->peerListener().port(), "127.0.0.2");
    mallory.send(textPacket("ich bin Bea", "Bea Gateway", b->deviceUUID(), "mallory-1"));
    auto request = test::awaitEvent(*eventsA, "file_request", 0, 10s);
    EXPECT_EQ(request.find(R"("encrypted")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("impersonates":"Bea Gateway")"), std::string::npos) << request;
    EXPECT_EQ(postRequestId(*a, "/api/decline", test::requestIdOf(request)), 200);

    auto devices = devicesOf(*a);
    auto impostor = objectWith(devices, R"("state":"impersonation")");
    EXPECT_EQ(textOf(impostor, "claimedUuid"), b->deviceUUID()) << devices;
    EXPECT_EQ(textOf(impostor, "uuid"), "") << "never listed as the device itself";
    // The quoted key keeps this from matching claimedUuid, which holds the same id in the
    // impostor's entry.
    EXPECT_EQ(textOf(objectWith(devices, R"("uuid":")" + b->deviceUUID()), "state"), "verified") << devices;
}

TEST_F(AimedSends, AFloodOfFreshKeysPinsABoundedNumberAndKeepsTheVerified) {
    beaVerifiedOnA();
    test::TempDir keyHome;
    // Each fresh key completes one exchange: a request A reads.
    auto floodOnce = [&](const std::string& uuid) {
        std::filesystem::create_directories(keyHome.path() / uuid);
        auto identity = platform::TlsIdentity::loadOrCreate(keyHome.path() / uuid, uuid);
        if (!identity.ok()) return false;
        test::RawPeer peer(a->peerListener().port(), "127.0.0.2");
        if (!peer.startTls(*identity.value())) return false;
        peer.send(textPacket("x", "Flut", uuid, "flut"));
        return true;
    };
    int answered = 0;
    // 270 is 14 more than the 256 that may stay, so the limit is reached and passed.
    for (int i = 0; i < 270; ++i) {
        char uuid[37];
        std::snprintf(uuid, sizeof uuid, "%08d-0000-4000-8000-000000000000", i);
        answered += floodOnce(uuid);
    }
    auto freshOnA = [&] {
        auto devices = devicesOf(*a);
        std::size_t fresh = 0;
        for (auto at = devices.find(R"("state":"new")"); at != std::string::npos;
             at = devices.find(R"("state":"new")", at + 1))
            ++fresh;
        return fresh;
    };
    EXPECT_TRUE(test::waitFor([&] { return freshOnA() == 256; }, 20s)) << freshOnA();
    // A certificate that names no device is refused outright.
    std::filesystem::create_directories(keyHome.path() / "bad");
    auto named = platform::TlsIdentity::loadOrCreate(keyHome.path() / "bad", "Bea\nGateway");
    if (named.ok()) {
        test::RawPeer peer(a->peerListener().port(), "127.0.0.3");
        if (peer.startTls(*named.value())) {
            peer.send(textPacket("x", "Flut", "", "flut"));
            EXPECT_TRUE(peer.closedByPeer());
        }
    }
    auto devices = devicesOf(*a);
    // All 270 got through their handshake, so the limit works on what stays pinned and not on who
    // may connect.
    EXPECT_EQ(answered, 270);
    EXPECT_EQ(textOf(objectWith(devices, R"("uuid":")" + b->deviceUUID()), "state"), "verified");
    // The line break would appear in the JSON as a backslash and an n, which is what the doubled
    // backslash searches for.
    EXPECT_EQ(devices.find("Gateway\\n"), std::string::npos);
    // 64u << 10 is 65536 bytes, about 255 for each of the 256 new devices and Bea.
    EXPECT_LT(std::filesystem::file_size(a->downloadsDir() / ".trusted_devices.json"), 64u << 10);
}

}  // namespace
}  // namespace quorva
