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

#include "discovery_server.h"
#include "discovery/lan_announcement.h"
#include "platform/multicast_socket.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

// A UDP port free right now, for the group both engines share.
int freeGroupPort() {
    auto probe = platform::MulticastSocket::open({lanGroupAddress, 0, true});
    return probe.ok() ? probe.value()->port() : 0;
}

// One datagram from `from` (a loopback address of its own) to 127.0.0.1:port.
void sendFrom(const std::string& from, int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

class LanAndServer : public test::TwoEngines {
protected:
    void SetUp() override {
        DiscoveryServer::Options options;
        options.host = "127.0.0.1";
        options.port = 0;
        server = std::make_unique<DiscoveryServer>(options);
        ASSERT_GT(server->start(), 0);
        groupPort = freeGroupPort();
        ASSERT_GT(groupPort, 0);
        TwoEngines::SetUp();
    }

    void tuneBoth(EngineOptions& options) override {
        options.defaults.GroupID = "Team";
        options.defaults.DiscoveryURL = "http://127.0.0.1:" + std::to_string(server->port());
        options.discoveryInterval = 200ms;
        options.lan.port = groupPort;
        options.lan.announceInterval = 200ms;
        options.lan.peers.expiry = 1500ms;
    }

    // A's /api/peers as the page reads it.
    std::string peersOfA() {
        httplib::Client c("127.0.0.1", a->httpPort());
        return test::checked(c.Get("/api/peers")).body;
    }

    std::string viaOfB() {
        for (const auto& p : *a->peerDirectory().peers())
            if (p.ID == b->deviceUUID()) return p.Via;
        return "";
    }

    std::unique_ptr<DiscoveryServer> server;
    int groupPort = 0;
};

TEST_F(LanAndServer, APeerHeardBothWaysIsListedOnceAtItsLanAddress) {
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "both"; })) << peersOfA();
    std::string body = peersOfA();
    auto first = body.find(b->deviceUUID());
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(body.find(b->deviceUUID(), first + 1), std::string::npos) << "listed once: " << body;
    EXPECT_NE(body.find(R"("via":"both")"), std::string::npos) << body;
    const auto& listed = (*a->peerDirectory().peers())[0];
    EXPECT_EQ(listed.IP, "127.0.0.1");
    EXPECT_EQ(listed.Port, b->settings().read().Port);

    // Another address claiming B's UUID changes nothing.
    LanAnnouncement spoof{LanAnnouncement::Kind::query, b->deviceUUID(), "Mallory", "Team", 9, {}};
    for (int i = 0; i < 20; ++i) sendFrom("127.0.0.2", groupPort, encodeAnnouncement(spoof).value());
    ASSERT_TRUE(test::awaitLogLine(*a, test::LogLinePrefix{"[Warning] Lokale Suche: 127.0.0.2 meldet die Geräte-ID"}));
    EXPECT_EQ((*a->peerDirectory().peers())[0].IP, "127.0.0.1");
    EXPECT_EQ(a->peerDirectory().peers()->size(), 1u);

    httplib::Client c("127.0.0.1", a->httpPort());
    EXPECT_NE(test::checked(c.Get("/api/status")).body.find(R"("LocalDiscoveryActive":true)"), std::string::npos);
}

TEST_F(LanAndServer, SwitchedOffItNeitherAnnouncesNorListens) {
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "both"; }));
    // A listener of the test on the same group hears B's announcements.
    auto listener = platform::MulticastSocket::open({lanGroupAddress, groupPort, true});
    ASSERT_TRUE(listener.ok()) << listener.message();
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
    ASSERT_TRUE(heardFromB(3s));

    b->settings().update([](Config& c) { c.LocalDiscovery = false; });
    b->lanDiscovery().settingsChanged();
    ASSERT_TRUE(test::waitFor([&] { return b->lanDiscovery().port() == 0; }));
    EXPECT_FALSE(b->lanDiscovery().active());
    ASSERT_TRUE(test::awaitLogLine(*b, "[System] Lokale Suche beendet."));
    // Ten announce intervals of silence; B's list is back to the server's.
    EXPECT_FALSE(heardFromB(2s));
    ASSERT_TRUE(test::waitFor([&] { return viaOfB() == "server"; }));
    for (const auto& p : *b->peerDirectory().peers()) EXPECT_EQ(p.Via, "server");

    b->settings().update([](Config& c) { c.LocalDiscovery = true; });
    b->lanDiscovery().settingsChanged();
    EXPECT_TRUE(heardFromB(3s));
    EXPECT_TRUE(test::waitFor([&] { return viaOfB() == "both"; }));
}

}  // namespace
}  // namespace quorva
