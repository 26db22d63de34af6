// Two engines that find each other both through the shipped discovery
// server and on the local network (multicast on loopback, on a port of
// their own): one record per client, and switching local discovery off
// stops announcing and listening.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/config.h"
#include "core/identity.h"
#include "discovery/discovery_client.h"
#include "discovery/lan_announcement.h"
#include "discovery/peer_directory.h"
#include "outbound/secure_dial.h"
#include "platform/multicast_socket.h"
#include "platform/socket.h"
#include "support/fake_peer.h"
#include "support/loopback_discovery.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

// A UDP port free right now, for the group both engines share.
int freeGroupPort() {
    // Port 0 lets the system choose. A failed open gives 0, which SetUp catches before an engine
    // is built on it.
    auto probe = platform::MulticastSocket::open({lanGroupAddress, 0, true, {}});
    return probe.ok() ? probe.value()->port() : 0;
}

class LanAndServer : public test::TwoEngines {
protected:
    // tuneBoth reads the server and groupPort, so both must be ready before the base class sets up
    // the engines.
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        groupPort = freeGroupPort();
        ASSERT_GT(groupPort, 0);
        TwoEngines::SetUp();
    }

    void tuneBoth(EngineOptions& options) override {
        server.join(options);
        options.lan.port = groupPort;
        // Seven announcements fit into one expiry of 1500 ms, so a single lost datagram does not
        // drop a peer from the list.
        options.lan.announceInterval = 200ms;
        options.lan.peers.expiry = 1500ms;
    }

    // A's /api/peers as the page reads it.
    std::string peersOfA() {
        httplib::Client c("127.0.0.1", a->httpPort());
        return test::checked(c.Get("/api/peers")).body;
    }

    // How A knows B: "both" when the server and the local network report it, "server" when only
    // the server does, and empty when B is not listed at all.
    std::string viaOfB() {
        for (const auto& p : *a->peerDirectory().peers())
            if (p.ID == b->deviceUUID()) return p.Via;
        return "";
    }

    test::LoopbackDiscovery server;
    int groupPort = 0;
};

TEST_F(LanAndServer, APeerHeardBothWaysIsListedOnceAtItsLanAddress) {
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "both"; })) << peersOfA();
    std::string body = peersOfA();
    auto first = body.find(b->deviceUUID());
    EXPECT_NE(first, std::string::npos);
    // The second search starts one character behind the first hit, so a further record with the
    // same UUID anywhere in the body would be found.
    EXPECT_EQ(body.find(b->deviceUUID(), first + 1), std::string::npos) << "listed once: " << body;
    EXPECT_NE(body.find(R"("via":"both")"), std::string::npos) << body;
    const auto& listed = (*a->peerDirectory().peers())[0];
    EXPECT_EQ(listed.IP, "127.0.0.1");
    EXPECT_EQ(listed.Port, b->settings().read().Port);

    // Another address claiming B's UUID changes nothing.
    LanAnnouncement spoof{LanAnnouncement::Kind::query, b->deviceUUID(), "Mallory", "Team", 9, {}};
    // Sent twenty times because a datagram may be lost, and because repetition must not win the
    // record over either.
    for (int i = 0; i < 20; ++i) test::sendDatagram("127.0.0.2", groupPort, encodeAnnouncement(spoof).value());
    // The warning proves that a spoofed datagram has been handled. Without this wait the checks
    // below could pass simply because none had arrived yet.
    ASSERT_TRUE(test::awaitLogLine(*a, test::LogLinePrefix{"[Warning] Lokale Suche: 127.0.0.2 meldet die Geräte-ID"}));
    EXPECT_EQ((*a->peerDirectory().peers())[0].IP, "127.0.0.1");
    EXPECT_EQ(a->peerDirectory().peers()->size(), 1u);

    httplib::Client c("127.0.0.1", a->httpPort());
    EXPECT_NE(test::checked(c.Get("/api/status")).body.find(R"("LocalDiscoveryActive":true)"), std::string::npos);
}

TEST_F(LanAndServer, SwitchedOffItNeitherAnnouncesNorListens) {
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "both"; }));
    // A listener of the test on the same group hears B's announcements.
    auto listener = platform::MulticastSocket::open({lanGroupAddress, groupPort, true, {}});
    ASSERT_TRUE(listener.ok()) << listener.message();
    // Returns at the first datagram that contains B's UUID; A's announcements on the same group
    // are passed over. Each receive waits at most 50 ms, so the end time is looked at often, and
    // silence takes the whole span.
    auto heardFromB = [&](std::chrono::milliseconds within) {
        std::array<char, 2048> buffer;
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto got = listener.value()->receive(buffer, 50ms);
            if (got && std::string_view(buffer.data(), got->size).find(b->deviceUUID()) != std::string_view::npos)
                return true;
        }
        return false;
    };
    // Hearing B once shows that the listener works; otherwise the silence expected later would
    // prove nothing.
    ASSERT_TRUE(heardFromB(3s));

    // The flag is written before settingsChanged() is called, so the new value is in place when
    // the discovery is told to look.
    b->settings().update([](Config& c) { c.LocalDiscovery = false; });
    b->lanDiscovery().settingsChanged();
    // Port 0 stands for no open socket. The test polls for it instead of expecting it the moment
    // settingsChanged() returns.
    ASSERT_TRUE(test::waitFor([&] { return b->lanDiscovery().port() == 0; }));
    EXPECT_FALSE(b->lanDiscovery().active());
    ASSERT_TRUE(test::awaitLogLine(*b, "[System] Lokale Suche beendet."));
    // Ten announce intervals of silence; B's list is back to the server's.
    EXPECT_FALSE(heardFromB(2s));
    // Only the local half of A's record goes away; the server still lists B, so "both" turns into
    // "server" and not into an empty string.
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "server"; }));
    for (const auto& p : *b->peerDirectory().peers()) EXPECT_EQ(p.Via, "server");

    b->settings().update([](Config& c) { c.LocalDiscovery = true; });
    b->lanDiscovery().settingsChanged();
    EXPECT_TRUE(heardFromB(3s));
    EXPECT_TRUE(test::waitFor([&] { return viaOfB() == "both"; }));
}

TEST(DialWay, FollowsWhatIsKnownOfThePeer) {
    struct Case {
        const char* name;
        // In order, as the rows show: this device has a key, the peer is pinned from an earlier
        // TLS meeting, it cut a handshake before, its announcement offers tls (nullopt when only
        // the server knows it), and its identity is disputed. The dispute alone turns the plain of
        // "announced without tls" into tls in the last row.
        DialFacts facts;
        DialWay expected;
    };
    const Case cases[] = {
        {"no own key, never met", {false, false, false, true, false}, DialWay::plain},
        // A pinned device is never sent plain packets, not even when this
        // device's own key is broken.
        {"no own key, pinned", {false, true, false, true, false}, DialWay::none},
        {"announced without tls", {true, false, false, false, false}, DialWay::plain},
        {"announced with tls", {true, false, false, true, false}, DialWay::tls},
        {"announced with tls after a cut handshake", {true, false, true, true, false}, DialWay::tls},
        {"met in TLS, now announced without", {true, true, false, false, false}, DialWay::tls},
        {"server only, never met", {true, false, false, std::nullopt, false}, DialWay::tlsThenPlain},
        {"server only, cut a handshake before", {true, false, true, std::nullopt, false}, DialWay::plain},
        {"server only, met in TLS", {true, true, false, std::nullopt, false}, DialWay::tls},
        {"disputed, announced without tls", {true, false, false, false, true}, DialWay::tls},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseDialWay(c.facts), c.expected) << c.name;
}

// A LAN peer is found by the endpoint the page dials, an IPv6 one (with
// its interface) in brackets or without.
TEST(LanOffersTls, FindsTheListedPeerByEitherFormOfItsEndpoint) {
    Broker broker;
    Settings settings{Config{}};
    Addresses addresses;
    ActivityLog log{nullptr};
    const std::string uuid = "00000000-1111-4111-8111-111111111111";
    DiscoveryClient discovery{{settings, addresses, log, broker, uuid, "", std::nullopt}};
    PeerDirectory directory{broker, discovery};
    auto lanPeer = [](std::string id, std::string ip, std::vector<std::string> caps) {
        DiscoveredPeer p;
        p.ID = std::move(id);
        // LocalIP takes its copy first; the next line moves ip away and leaves nothing to copy.
        p.LocalIP = ip;
        p.IP = std::move(ip);
        p.Port = 12345;
        p.Via = "lan";
        p.LanCapabilities = std::move(caps);
        return p;
    };
    directory.setLanPeers({lanPeer("a", "fe80::1%veth0", {"stream", "tls"}), lanPeer("b", "10.0.0.2", {"stream"})});
    struct Case {
        const char* endpoint;
        // True and false both mean that a listed peer matched, with or without "tls" among its
        // capabilities. nullopt means that none did: another interface, another port or a missing
        // port is enough.
        std::optional<bool> offersTls;
    } cases[] = {
        {"[fe80::1%veth0]:12345", true},
        {"fe80::1%veth0:12345", true},
        {"[fe80::1%veth1]:12345", std::nullopt},
        {"[fe80::1%veth0]:12346", std::nullopt},
        {"10.0.0.2:12345", false},
        {"[10.0.0.2]:12345", false},
        {"10.0.0.2:", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lanOffersTls(directory, c.endpoint), c.offersTls) << c.endpoint;
}

// A test peer at 127.0.0.2 that takes connections, notes the first byte
// of each and closes it.
struct FirstByteTaker {
    // The deadline keeps a silent connection from blocking the peer for good. The counter is
    // raised last, so whoever sees it at 1 also finds the byte stored. A failed peek is counted
    // too but stores no byte.
    test::FakePeer::Then take(platform::TcpConnection& conn) {
        conn.setReadDeadline(platform::Clock::now() + 5s);
        auto byte = conn.peekByte();
        if (byte.ok()) firstBytes.push_back(byte.value());
        connections++;
        return test::FakePeer::Then::close;
    }
    std::string endpoint() const { return peer.endpoint(); }

    std::atomic<int> connections{0};
    std::vector<std::uint8_t> firstBytes;  // read after `connections` counted them
    // Declared last because its handler uses the members above: they exist before the first
    // connection can arrive and outlive the peer on destruction.
    test::FakePeer peer{[this](platform::TcpConnection& conn) { return take(conn); }, "127.0.0.2"};
};

TEST_F(LanAndServer, TheAnnouncementOffersTlsAndDecidesHowAPeerIsDialled) {
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "both"; }));
    // Returns a copy, or an empty peer when B is not listed; its capabilities are then unset,
    // which the assertion below catches before they are read.
    auto bListed = [&] {
        for (const auto& p : *a->peerDirectory().peers())
            if (p.ID == b->deviceUUID()) return p;
        return DiscoveredPeer{};
    };
    ASSERT_TRUE(bListed().LanCapabilities);
    EXPECT_EQ(*bListed().LanCapabilities, (std::vector<std::string>{"stream", "tls"}));
    std::string bEndpoint = "127.0.0.1:" + std::to_string(b->settings().read().Port);
    auto toB = dialSecure(a->outbound(), DialTarget::at(bEndpoint), 2s);
    ASSERT_TRUE(toB.ok());
    EXPECT_TRUE(toB.value()->encrypted());

    struct Case {
        const char* name;
        std::vector<std::string> offered;
        bool dialled;          // dialSecure hands back a connection
        std::uint8_t firstByte;  // what the peer saw first
    };
    const Case cases[] = {
        // Plain at once: the byte the test writes arrives first.
        {"announced without tls", {"stream"}, true, 0x00},
        // TLS only: the peer cuts the handshake, and no plain retry follows.
        {"announced with tls", {"stream", "tls"}, false, 0x16},
    };
    int n = 0;
    for (const auto& c : cases) {
        FirstByteTaker peer;
        // Each case gets a UUID of its own, 00000001 and then 00000002 in front, so the second
        // peer is not taken for the first one at a new port.
        std::string uuid = "0000000" + std::to_string(++n) + "-1111-4111-8111-111111111111";
        LanAnnouncement heard{LanAnnouncement::Kind::announce, uuid, "Klassik", "Team",
                              static_cast<std::uint16_t>(peer.peer.port()), c.offered};
        ASSERT_TRUE(test::waitFor([&] {
            test::sendDatagram("127.0.0.2", groupPort, encodeAnnouncement(heard).value());
            return lanOffersTls(a->peerDirectory(), peer.endpoint()).has_value();
        }))
            << c.name;
        auto dialled = dialSecure(a->outbound(), DialTarget::at(peer.endpoint()), 2s);
        auto* conn = dialled.ok() ? &dialled.value() : nullptr;
        EXPECT_EQ(conn != nullptr, c.dialled) << c.name;
        // A plain connection sends nothing by itself, so the test writes a zero byte for the peer
        // to see. A TLS handshake would have put 0x16 in front of it.
        if (conn) {
            std::uint8_t zero = 0;
            ASSERT_FALSE((*conn)->writeAll(&zero, 1)) << c.name;
        }
        ASSERT_TRUE(test::waitFor([&] { return peer.connections.load() >= 1; })) << c.name;
        // A count of two would mean a second dial, such as a plain retry after the cut handshake.
        EXPECT_EQ(peer.connections.load(), 1) << c.name;
        EXPECT_EQ(peer.firstBytes.at(0), c.firstByte) << c.name;
    }
}

}  // namespace
}  // namespace quorva
