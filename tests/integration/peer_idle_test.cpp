// A connection to the peer listener must deliver its next whole packet
// within the idle time, or it is closed: a silent or dribbling connection
// holds no slot, while a large frame that keeps arriving and the sessions
// peers keep open on purpose (a screen share, device-list syncs) go on.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "peer/packet_codec.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

constexpr auto idleTime = 400ms;

NetworkPacket packetOf(const std::string& type, const std::string& requestID) {
    NetworkPacket p;
    p.Type = type;
    p.DeviceName = "Test Gateway";
    p.Status = "pending";
    p.RequestID = requestID;
    return p;
}

std::string frameOf(const NetworkPacket& packet) {
    auto frame = encodeFrame(packet);
    return frame ? std::string(frame->chars(), frame->size()) : std::string();
}

// Writes `bytes` in pieces of `piece` with `pause` between them.
void dribble(test::RawPeer& peer, const std::string& bytes, std::size_t piece, std::chrono::milliseconds pause) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(pause);
        peer.sendRaw(bytes.substr(at, piece));
    }
}

class PeerIdle : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = test::testEngineOptions(home.path());
        options.peerIdleTimeout = idleTime;
        engine = std::make_unique<Engine>(options);
        ASSERT_FALSE(engine->start());
    }

    // True when a device-list request on `peer` is answered (after the
    // answers to what the peer sent before).
    bool syncAnswered(test::RawPeer& peer, const std::string& id) {
        peer.send(packetOf("deviceListSync", id));
        while (auto reply = peer.read(3s))
            if (reply->RequestID == id) return true;
        return false;
    }

    test::TempDir home;
    std::unique_ptr<Engine> engine;
};

TEST_F(PeerIdle, OnlyTheWaitForTheNextPacketIsLimited) {
    NetworkPacket large = packetOf("deviceListSync", "large");
    large.TextContent = std::string(1 << 20, 'x');
    struct Case {
        const char* name;
        std::function<void(test::RawPeer&)> before;  // what the peer does first
        bool servedAfter;                            // whether the next request is still answered
    } cases[] = {
        {"silent after connecting", [](test::RawPeer&) { std::this_thread::sleep_for(idleTime * 5 / 2); }, false},
        {"a small packet dribbled for longer than the idle time",
         [](test::RawPeer& p) { dribble(p, frameOf(packetOf("deviceListSync", "slow")), 8, idleTime / 4); },
         false},
        {"silent after an unknown packet",
         [](test::RawPeer& p) {
             p.send(packetOf("ping", "p1"));
             std::this_thread::sleep_for(idleTime * 5 / 2);
         },
         false},
        {"a large frame arriving steadily for longer than the idle time",
         [&](test::RawPeer& p) {
             dribble(p, frameOf(large), 64 << 10, idleTime / 4);
             EXPECT_EQ(test::checked(p.read(3s)).RequestID, "large");
         },
         true},
        {"a screen share that pauses while its viewer decides",
         [](test::RawPeer& p) {
             p.send(packetOf("screenShareRequest", "s1"));
             std::this_thread::sleep_for(idleTime * 5 / 2);
         },
         true},
        {"a device-list sync repeated later on its connection",
         [](test::RawPeer& p) {
             p.send(packetOf("deviceListSync", "first"));
             EXPECT_TRUE(p.read(3s));
             std::this_thread::sleep_for(idleTime * 5 / 2);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawPeer peer(engine->peerListener().port());
        c.before(peer);
        EXPECT_EQ(syncAnswered(peer, "next"), c.servedAfter);
    }
}

TEST_F(PeerIdle, SilentConnectionIsClosedAfterTheIdleTime) {
    test::RawPeer peer(engine->peerListener().port());
    EXPECT_TRUE(peer.closedByPeer(10 * idleTime));
}

}  // namespace
}  // namespace quorva
