// The peer listener's shared slots are full of connections that never
// brought a packet: a newcomer from another address is still served, by
// closing the oldest of them; a connection that did bring one stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

NetworkPacket syncRequest(const std::string& id) {
    NetworkPacket p;
    p.Type = "deviceListSync";
    p.DeviceName = "Nachbar";
    p.RequestID = id;
    return p;
}

bool syncAnswered(test::RawPeer& peer, const std::string& id) {
    peer.send(syncRequest(id));
    while (auto reply = peer.read(3s))
        if (reply->RequestID == id) return true;
    return false;
}

std::size_t openedLines(Engine& engine) {
    auto lines = engine.log().lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Neue TCP-Verbindung von 127.0.0.") != std::string::npos;
    }));
}

TEST(ListenerRoom, IdleConnectionsOfEightAddressesMakeRoomForANewcomer) {
    test::TempDir home;
    auto options = test::testEngineOptions(home.path());
    // Longer than the test: only making room can let the newcomer in.
    options.peerIdleTimeout = 120s;
    Engine engine(options);
    ASSERT_FALSE(engine.start());
    const int port = engine.peerListener().port();

    std::vector<std::unique_ptr<test::RawPeer>> hostile;
    for (int host = 2; host <= 9; ++host)
        for (int i = 0; i < 16; ++i)
            hostile.push_back(std::make_unique<test::RawPeer>(port, "127.0.0." + std::to_string(host)));
    // The oldest of them has brought a packet: it is established.
    ASSERT_TRUE(syncAnswered(*hostile.front(), "alt"));
    ASSERT_TRUE(test::waitFor([&] { return openedLines(engine) >= 128; }, 10s));

    test::RawPeer bystander(port, "127.0.0.20");
    EXPECT_TRUE(syncAnswered(bystander, "neu"));
    EXPECT_TRUE(syncAnswered(*hostile.front(), "alt-2"));
    // The one that gave way is the oldest idle one.
    EXPECT_TRUE(hostile[1]->closedByPeer(3s));
}

}  // namespace
}  // namespace quorva
