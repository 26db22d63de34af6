// The discovery server against a handful of hostile addresses rather than
// one: 16 or 64 loopback addresses (127.0.0.2 upwards, and other /24s of
// 127/8) fill its connections or its client table, clients ask for the
// largest list and never read it, and it listens on IPv6 too. A bystander
// (127.0.0.1 or another network) is served throughout.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery_server.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

DiscoveryServer::Options loopbackOptions() {
    DiscoveryServer::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.dial = [](const std::string&, int, std::chrono::milliseconds) { return false; };
    options.log = [](const std::string&) {};
    return options;
}

std::string attacker(int a) { return "127.0.0." + std::to_string(2 + a); }
// One address in each of many /24s.
std::string spreadAttacker(int a) { return "127.0." + std::to_string(1 + a) + ".2"; }

std::string registration(const std::string& id, const std::string& group, std::size_t fill = 8) {
    const std::string name(fill, 'n');
    std::string clients;
    for (int i = 0; i < 16 && fill >= 32; ++i) clients += std::string(clients.empty() ? "" : ",") + "\"" + std::string(31, 'c') + "\"";
    // At the largest sizes allowed, when `fill` is.
    const std::string local = fill >= 32 ? std::string(fill, 'l') : "127.0.0.1";
    const std::string padding = fill >= 32 ? std::string(fill - id.size(), 'i') : "";
    return R"({"group_id":")" + group + R"(","peer":{"id":")" + id + padding + R"(","name":")" + name +
           R"(","ip":"127.0.0.1","port":9,"clients":[)" + clients + R"(],"local_ip":")" + local + R"("}})";
}

// A socket from `source` to the server; -1 when it cannot connect.
int connectFrom(const std::string& source, int port, int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that send part of a request and then nothing.
class IdleConnections {
public:
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
    }
    void open(const std::string& source, int port) {
        int fd = connectFrom(source, port);
        if (fd < 0) return;
        ::send(fd, "GET /peers", 10, MSG_NOSIGNAL);
        fds_.push_back(fd);
    }

private:
    std::vector<int> fds_;
};

// Of `count` GETs from 127.0.0.1, each with 3 s to be answered, how many were.
int servedOf(int count, int port, const std::string& path) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(3, 0);
        c.set_read_timeout(3, 0);
        auto res = c.Get(path);
        if (res && res->status == 200) ++served;
    }
    return served;
}

TEST(DiscoveryServerManyAddresses, SixteenAddressesFillingTheConnectionsLeaveRoomForABystander) {
    struct Case {
        const char* name;
        std::size_t perNetwork;
    } cases[] = {
        // Idle connections give way to the newcomer, oldest first.
        {"connections per network as many as in all", 256},
        // The cap per /24 keeps most slots free in the first place.
        {"the cap per network", 64},
    };
    for (const auto& c : cases) {
        auto options = loopbackOptions();
        options.maxConnectionsPerNetwork = c.perNetwork;
        options.requestLimit = 30s;  // no deadline frees a slot during the test
        DiscoveryServer server(options);
        ASSERT_GT(server.start(), 0);
        IdleConnections idle;
        for (int a = 0; a < 16; ++a)
            for (int i = 0; i < 16; ++i) idle.open(attacker(a), server.port());
        EXPECT_EQ(servedOf(20, server.port(), "/peers?group_id=G"), 20) << c.name;
        // The attackers come back for their places: the bystander is still served.
        for (int a = 0; a < 16; ++a) idle.open(attacker(a), server.port());
        EXPECT_EQ(servedOf(5, server.port(), "/api/all_peers"), 5) << c.name;
    }
}

TEST(DiscoveryServerManyAddresses, SixtyFourAddressesFillingTheTableCannotKeepANewcomerOut) {
    struct Case {
        const char* name;
        std::string (*address)(int);
        std::size_t stored;  // of the attackers' 4,096
    } cases[] = {
        {"64 addresses of one /24: its cap", attacker, 1024},
        {"64 addresses of 64 /24s: the table is full", spreadAttacker, 4096},
    };
    for (const auto& c : cases) {
        DiscoveryServer server(loopbackOptions());
        std::size_t stored = 0;
        for (int a = 0; a < 64; ++a)
            for (int i = 0; i < 64; ++i)
                stored += server.registerPeer(registration("x" + std::to_string(a) + "-" + std::to_string(i),
                                                           "G" + std::to_string(i)),
                                              c.address(a)) == 412;
        EXPECT_EQ(stored, c.stored) << c.name;
        EXPECT_EQ(server.registerPeer(registration("bystander", "team"), "192.0.2.10"), 412) << c.name;
        // The attackers register again and again: they only take one
        // another's places.
        for (int round = 0; round < 256; ++round)
            server.registerPeer(registration("y" + std::to_string(round), "G0"), c.address(round % 64));
        auto team = decodePeerList(test::readable(server.peersJson("team")));
        ASSERT_TRUE(team.ok());
        ASSERT_EQ(team->size(), 1u) << c.name;
        EXPECT_EQ(team.value()[0].ID, "bystander");
        EXPECT_LE(server.clientCount(), 4096u);
    }
}

// 64 connections ask for the list of all groups (about 6 MB here) and never
// read: each is closed at its write deadline, the answer was built once,
// and the server serves a bystander meanwhile.
TEST(DiscoveryServerManyAddresses, ConnectionsThatDoNotReadTheirAnswerAreClosedAtTheDeadline) {
    auto options = loopbackOptions();
    options.writeLimit = 1500ms;
    options.maxConnectionsPerNetwork = 256;
    DiscoveryServer server(options);
    for (int a = 0; a < 64; ++a)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(server.registerPeer(registration("x" + std::to_string(a) + "-" + std::to_string(i),
                                                       std::string(200, 'g') + std::to_string(i), 256),
                                          spreadAttacker(a)),
                      412);
    // More than the kernel's buffers on both sides of a connection hold.
    const auto size = test::readable(server.allPeersJson()).size() + 1;
    ASSERT_GT(size, 5'000'000u);
    ASSERT_GT(server.start(), 0);
    std::vector<int> readers;
    const std::string ask = "GET /api/all_peers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 16; ++i) {
            int fd = connectFrom(attacker(a), server.port(), 4096);
            ASSERT_GE(fd, 0);
            ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            readers.push_back(fd);
        }
    EXPECT_EQ(servedOf(3, server.port(), "/peers?group_id=G"), 3);
    // After the deadline each reads what the kernel kept for it: the answer
    // ends early, the server has closed the connection.
    std::this_thread::sleep_for(options.writeLimit + 1s);
    for (int fd : readers) {
        std::size_t got = 0;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_LT(got, size);
        ::close(fd);
    }
    EXPECT_EQ(servedOf(3, server.port(), "/api/all_peers"), 3);
}

TEST(DiscoveryServerIpv6, ListensOnIpv6AndIpv4WithTheSameLimits) {
    DiscoveryServer::Options options;
    options.port = 0;
    options.maxConnectionsPerAddress = 2;
    options.requestLimit = 30s;
    options.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
    options.log = [](const std::string&) {};
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    httplib::Client six("::1", server.port());
    six.set_read_timeout(3, 0);
    auto res = six.Post("/register", registration("six", "G"), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(servedOf(1, server.port(), "/peers?group_id=G"), 1);  // IPv4 on the same socket
    // Two idle connections from ::1 take its share: a third is closed at once.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(static_cast<std::uint16_t>(server.port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::send(fd, "GET /peers", 10, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Two loops accept them, in either order: one of the three is closed.
    auto closed = [&] {
        int n = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            char c;
            n += ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
        }
        return n;
    };
    EXPECT_TRUE(test::waitFor([&] { return closed() >= 1; }, 3000ms));
    EXPECT_LE(closed(), 2);  // the registration's connection may have held a slot a moment longer
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace quorva
