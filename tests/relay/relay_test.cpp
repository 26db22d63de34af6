// The relay end to end: the real quorva-relay on loopback, the client side
// of src/relay, and hostile clients as raw sockets from other loopback
// addresses.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <thread>

#include "core/identity.h"
#include "platform/device_signature.h"
#include "platform/hash.h"
#include "relay/relay_client.h"
#include "relay/relay_protocol.h"
#include "relay_process.h"

namespace quorva::relay::test {
namespace {

using namespace std::chrono_literals;
using platform::DeviceSigner;
using platform::SocketError;
using platform::TcpConnection;

constexpr auto patience = 10s;

std::shared_ptr<DeviceSigner> freshKey() {
    auto key = DeviceSigner::generate();
    EXPECT_TRUE(key.ok());
    return key.value();
}

std::string upperCase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

RelayEndpoint at(const RelayProcess& relay) { return {"127.0.0.1", relay.port()}; }

std::unique_ptr<RelayWaiter> waitAt(const RelayProcess& relay, const std::string& id,
                                    std::shared_ptr<DeviceSigner> key) {
    auto opened = RelayWaiter::open(at(relay), id, std::move(key));
    if (auto* failure = std::get_if<RelayFailure>(&opened)) {
        ADD_FAILURE() << "waiting failed: " << relayFailureText(*failure) << " " << failure->detail;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<RelayWaiter>>(opened));
}

std::optional<Refusal> refusalOf(const RelayConnection& connection) {
    if (auto* failure = std::get_if<RelayFailure>(&connection)) return failure->refusal;
    return std::nullopt;
}

std::unique_ptr<TcpConnection> joined(RelayConnection connection) {
    if (auto* failure = std::get_if<RelayFailure>(&connection)) {
        ADD_FAILURE() << "session failed: " << relayFailureText(*failure) << " " << failure->detail;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<TcpConnection>>(connection));
}

// The device's side of one session, on a thread of its own.
std::future<RelayConnection> nextSessionOf(RelayWaiter& waiter) {
    return std::async(std::launch::async, [&waiter] { return waiter.nextSession(); });
}

// A sender's session joined with the device's data connection.
struct JoinedPair {
    std::unique_ptr<TcpConnection> sender;
    std::unique_ptr<TcpConnection> device;
};

JoinedPair joinPair(const RelayProcess& relay, RelayWaiter& waiter, const std::string& id,
                    const std::optional<std::string>& pin) {
    auto device = nextSessionOf(waiter);
    auto sender = joined(openRelaySession(at(relay), id, pin, patience));
    return {std::move(sender), joined(device.get())};
}

// A reproducible stream of bytes, `seed` apart.
void fillPattern(std::vector<char>& buffer, std::uint64_t& state) {
    for (auto& c : buffer) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 24);
    }
}

// Writes `size` bytes of the pattern and returns their SHA-256.
std::string sendPattern(TcpConnection& to, std::size_t size, std::uint64_t seed, std::string_view marker = {}) {
    platform::Sha256 hash;
    std::vector<char> chunk(256 << 10);
    while (size > 0) {
        fillPattern(chunk, seed);
        if (!marker.empty()) std::copy(marker.begin(), marker.end(), chunk.begin());
        auto n = std::min(size, chunk.size());
        hash.update(chunk.data(), n);
        if (to.writeAll(chunk.data(), n)) return "write failed";
        size -= n;
    }
    return hash.finishHex();
}

// Reads `size` bytes; their SHA-256.
std::string receive(TcpConnection& from, std::size_t size) {
    platform::Sha256 hash;
    std::vector<char> chunk(256 << 10);
    while (size > 0) {
        auto got = from.readSome(chunk.data(), std::min(size, chunk.size()));
        if (!got.ok() || got.value() == 0) return "stream ended early";
        hash.update(chunk.data(), got.value());
        size -= got.value();
    }
    return hash.finishHex();
}

// Whether the relay closes `connection` (the stream ends or resets) before
// the deadline.
bool closedByRelay(TcpConnection& connection, std::chrono::seconds within = 10s) {
    connection.setReadDeadline(platform::Clock::now() + within);
    char sink[4096];
    for (;;) {
        auto got = connection.readSome(sink, sizeof sink);
        if (!got.ok()) return got.error().kind != SocketError::Kind::timeout;
        if (got.value() == 0) return true;
    }
}

// The reply to `line` sent on a raw connection, if it comes within `within`.
Reply ask(TcpConnection& connection, const std::string& line, std::chrono::milliseconds within = patience) {
    connection.setReadDeadline(platform::Clock::now() + within);
    if (!line.empty() && connection.writeAll(line.data(), line.size())) return {};
    auto answer = readLine(connection);
    if (std::holds_alternative<SocketError>(answer)) return {};
    return parseReply(std::get<std::string>(answer));
}

// Proves `key` under `id` on a raw connection; the last reply.
Reply proveOn(TcpConnection& connection, const std::string& id, const DeviceSigner& key) {
    auto challenge = ask(connection, waitLine(id, key.publicKey()));
    if (challenge.kind != Reply::Kind::challenge) return challenge;
    return ask(connection, proofLine(*key.sign(waitMessage(challenge.value, id))));
}

TEST(RelayProtocol, RequestLinesAreCheckedWordForWord) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string key(64, 'a');
    struct Case {
        std::string line;
        std::optional<Refusal> refusal;
    };
    const std::vector<Case> cases{
        {"QRELAY1 WAIT " + id + " " + key, std::nullopt},
        {"QRELAY1 WAIT 0F8FAD5B-D9CB-469F-A165-70867728950E " + key, std::nullopt},
        {"QRELAY1 CONNECT " + id + " -", std::nullopt},
        {"QRELAY1 CONNECT " + id + " " + key, std::nullopt},
        {"QRELAY1 DATA " + std::string(32, 'f'), std::nullopt},
        {"QRELAY2 CONNECT " + id + " -", Refusal::badVersion},
        {"GET / HTTP/1.1", Refusal::badRequest},
        {"QRELAY1 WAIT " + id + " " + key.substr(2), Refusal::badRequest},
        {"QRELAY1 WAIT " + id + "  " + key, Refusal::badRequest},
        {"QRELAY1 CONNECT " + id + " - extra", Refusal::badRequest},
        {"QRELAY1 CONNECT not-a-uuid -", Refusal::badRequest},
        {"QRELAY1 CONNECT " + id + " " + std::string(64, 'g'), Refusal::badRequest},
        {"QRELAY1 DATA " + std::string(31, 'f'), Refusal::badRequest},
        {"", Refusal::badRequest},
    };
    for (const auto& c : cases) {
        auto parsed = parseRequest(c.line);
        if (c.refusal)
            EXPECT_EQ(std::get_if<Refusal>(&parsed) ? *std::get_if<Refusal>(&parsed) : Refusal::relayFull, *c.refusal)
                << c.line;
        else
            EXPECT_TRUE(std::holds_alternative<Request>(parsed)) << c.line;
    }
    auto upper = parseRequest("QRELAY1 WAIT 0F8FAD5B-D9CB-469F-A165-70867728950E " + key);
    ASSERT_TRUE(std::holds_alternative<Request>(upper));
    EXPECT_EQ(std::get<Request>(upper).deviceId, id);
}

TEST(Relay, ProvenDeviceAndSenderExchangeBytesUnchangedBothWays) {
    RelayProcess relay;
    auto key = freshKey();
    auto id = generateUUID();
    // The device over IPv6, the sender over IPv4: one listening socket for both.
    auto opened = RelayWaiter::open({"::1", relay.port()}, id, key);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RelayWaiter>>(opened));
    auto waiter = std::move(std::get<std::unique_ptr<RelayWaiter>>(opened));
    // The sender writes the id in capitals: the same device.
    auto pair = joinPair(relay, *waiter, upperCase(id), key->publicKey());
    ASSERT_TRUE(pair.sender && pair.device);

    // Both directions at once, each far larger than the relay's buffers.
    constexpr std::size_t toDevice = 50u << 20, toSender = 7u << 20;
    const std::string marker = "GEHEIMER-INHALT";
    auto sentToDevice = std::async(std::launch::async, [&] { return sendPattern(*pair.sender, toDevice, 1, marker); });
    auto receivedBySender = std::async(std::launch::async, [&] { return receive(*pair.sender, toSender); });
    auto sentToSender = sendPattern(*pair.device, toSender, 2);
    auto receivedByDevice = receive(*pair.device, toDevice);
    EXPECT_EQ(receivedByDevice, sentToDevice.get());
    EXPECT_EQ(receivedBySender.get(), sentToSender);
    // The device hangs up: the sender's end follows.
    pair.device.reset();
    EXPECT_TRUE(closedByRelay(*pair.sender));
    pair.sender.reset();

    EXPECT_TRUE(relay.awaitLog("Bytes zum Gerät"));
    bool counted = false;
    for (const auto& line : relay.log()) {
        EXPECT_EQ(line.find(marker), std::string::npos) << "content in the log: " << line;
        counted = counted || line.find(std::to_string(toDevice) + " Bytes zum Gerät") != std::string::npos;
    }
    EXPECT_TRUE(counted);
}

TEST(Relay, NobodyWaitsUnderAnotherDevicesIdWithoutItsKey) {
    RelayProcess relay;
    auto id = generateUUID();
    auto owner = freshKey();
    auto intruder = freshKey();

    // Showing the owner's key without being able to sign with it.
    auto raw = connectFrom("127.0.0.2", relay.port());
    ASSERT_TRUE(raw);
    auto challenge = ask(*raw, waitLine(id, owner->publicKey()));
    ASSERT_EQ(challenge.kind, Reply::Kind::challenge);
    auto forged = ask(*raw, proofLine(*intruder->sign(waitMessage(challenge.value, id))));
    EXPECT_EQ(forged.refusal, Refusal::proofFailed);
    // A signature of the owner's over another challenge (or another id) is no proof either.
    auto replay = connectFrom("127.0.0.2", relay.port());
    auto second = ask(*replay, waitLine(id, owner->publicKey()));
    ASSERT_EQ(second.kind, Reply::Kind::challenge);
    auto stale = ask(*replay, proofLine(*owner->sign(waitMessage(challenge.value, id))));
    EXPECT_EQ(stale.refusal, Refusal::proofFailed);

    // With a key of its own the intruder may wait, but only as that key.
    auto intruderWaits = waitAt(relay, id, intruder);
    ASSERT_TRUE(intruderWaits);
    EXPECT_EQ(refusalOf(openRelaySession(at(relay), id, owner->publicKey(), patience)), Refusal::notWaiting);

    auto ownerWaits = waitAt(relay, upperCase(id), owner);  // the same id, however written
    ASSERT_TRUE(ownerWaits);
    // Two keys under one id and a sender without a pin: nobody is chosen.
    EXPECT_EQ(refusalOf(openRelaySession(at(relay), id, std::nullopt, patience)), Refusal::ambiguousDevice);
    // A sender with the pin reaches the owner, and the intruder hears nothing.
    auto intruderHears = nextSessionOf(*intruderWaits);
    auto pair = joinPair(relay, *ownerWaits, id, owner->publicKey());
    ASSERT_TRUE(pair.sender && pair.device);
    EXPECT_EQ(pair.sender->writeAll("hallo", 5), std::nullopt);
    char got[5] = {};
    EXPECT_EQ(pair.device->readExactly(got, 5), std::nullopt);
    EXPECT_EQ(std::string(got, 5), "hallo");
    EXPECT_EQ(intruderHears.wait_for(200ms), std::future_status::timeout);
    intruderWaits->stop();
    EXPECT_TRUE(std::holds_alternative<RelayFailure>(intruderHears.get()));
}

TEST(Relay, AFloodFromOneAddressLeavesAnotherServed) {
    RelayProcess relay({"--handshakes-per-address", "8", "--control-per-address", "4", "--sessions-per-address", "4",
                        "--handshake-seconds", "20"});
    // 127.0.0.2: silent connections, proven control connections and session
    // requests that a waiting device of its own lets through.
    std::vector<std::unique_ptr<TcpConnection>> flood;
    std::size_t refusedAtDoor = 0, refusedControl = 0, refusedSessions = 0;
    for (int i = 0; i < 20; ++i) {
        auto c = connectFrom("127.0.0.2", relay.port());
        if (c) flood.push_back(std::move(c));
    }
    for (auto& c : flood) {
        c->setReadDeadline(platform::Clock::now() + 200ms);
        auto line = readLine(*c);
        if (auto* text = std::get_if<std::string>(&line); text && parseReply(*text).refusal == Refusal::addressLimit)
            ++refusedAtDoor;
    }
    EXPECT_EQ(refusedAtDoor, 12u);
    flood.clear();
    ASSERT_TRUE(waitUntil([&] {  // the relay has seen the silent ones go
        auto probe = connectFrom("127.0.0.2", relay.port());
        probe->setReadDeadline(platform::Clock::now() + 100ms);
        return std::holds_alternative<SocketError>(readLine(*probe));
    }));

    auto floodKey = freshKey();
    auto floodId = generateUUID();
    std::vector<std::unique_ptr<TcpConnection>> controls;
    for (int i = 0; i < 8; ++i) {
        auto c = connectFrom("127.0.0.2", relay.port());
        auto reply = proveOn(*c, floodId, *floodKey);
        if (reply.refusal == Refusal::addressLimit) ++refusedControl;
        if (reply.kind == Reply::Kind::waiting) controls.push_back(std::move(c));
    }
    EXPECT_EQ(refusedControl, 4u);
    // All requests first, then the answers: the refused ones answer at once,
    // the others wait for a data connection that never comes.
    std::vector<std::unique_ptr<TcpConnection>> sessions;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(connectFrom("127.0.0.2", relay.port()));
        auto line = connectLine(floodId, keyFingerprintHex(floodKey->publicKey()));
        ASSERT_EQ(sessions.back()->writeAll(line.data(), line.size()), std::nullopt);
    }
    auto answersBy = platform::Clock::now() + 3s;
    for (auto& c : sessions) {
        c->setReadDeadline(answersBy);
        auto line = readLine(*c);
        if (auto* text = std::get_if<std::string>(&line); text && parseReply(*text).refusal == Refusal::addressLimit)
            ++refusedSessions;
    }
    EXPECT_EQ(refusedSessions, 4u);

    // 127.0.0.1 waits and is reached as if nothing were going on.
    auto key = freshKey();
    auto id = generateUUID();
    auto waiter = waitAt(relay, id, key);
    ASSERT_TRUE(waiter);
    auto pair = joinPair(relay, *waiter, id, key->publicKey());
    ASSERT_TRUE(pair.sender && pair.device);
    EXPECT_EQ(pair.device->writeAll("ok", 2), std::nullopt);
    char got[2] = {};
    EXPECT_EQ(pair.sender->readExactly(got, 2), std::nullopt);
    EXPECT_EQ(std::string(got, 2), "ok");
    // One line per kind of refusal, not one per refusal.
    std::size_t addressLines = 0;
    for (const auto& line : relay.log()) addressLines += line.find("address-limit") != std::string::npos;
    EXPECT_EQ(addressLines, 1u);
}

TEST(Relay, AFullOrGoneRelayRefusesWithItsCode) {
    RelayProcess relay({"--max-sessions", "1", "--max-control", "1"});
    auto key = freshKey();
    auto id = generateUUID();
    auto waiter = waitAt(relay, id, key);
    ASSERT_TRUE(waiter);
    auto first = joinPair(relay, *waiter, id, key->publicKey());
    ASSERT_TRUE(first.sender && first.device);

    auto second = openRelaySession(at(relay), id, key->publicKey(), patience);
    EXPECT_EQ(refusalOf(second), Refusal::relayFull);
    EXPECT_EQ(relayFailureText(std::get<RelayFailure>(second)), "Das Relay ist voll.");
    auto other = RelayWaiter::open(at(relay), generateUUID(), freshKey());
    ASSERT_TRUE(std::holds_alternative<RelayFailure>(other));
    EXPECT_EQ(std::get<RelayFailure>(other).refusal, Refusal::relayFull);
    // Nobody waiting under the id.
    EXPECT_EQ(refusalOf(openRelaySession(at(relay), generateUUID(), std::nullopt, patience)), Refusal::notWaiting);

}

TEST(Relay, AFullRelayMakesRoomForANewAddressAtTheCostOfTheLargest) {
    RelayProcess relay({"--max-control", "4", "--control-per-address", "4"});
    auto key = freshKey();
    std::vector<std::unique_ptr<TcpConnection>> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(connectFrom("127.0.0.2", relay.port()));
        ASSERT_EQ(proveOn(*crowd.back(), generateUUID(), *key).kind, Reply::Kind::waiting);
    }
    // 127.0.0.1 gets in; 127.0.0.2's oldest goes.
    auto id = generateUUID();
    auto waiter = waitAt(relay, id, freshKey());
    ASSERT_TRUE(waiter);
    EXPECT_TRUE(closedByRelay(*crowd[0]));
    // 127.0.0.3 too, again at 127.0.0.2's cost (it holds three, 127.0.0.1 one).
    auto third = connectFrom("127.0.0.3", relay.port());
    ASSERT_EQ(proveOn(*third, generateUUID(), *key).kind, Reply::Kind::waiting);
    EXPECT_TRUE(closedByRelay(*crowd[1]));
    auto fourth = connectFrom("127.0.0.4", relay.port());
    ASSERT_EQ(proveOn(*fourth, generateUUID(), *key).kind, Reply::Kind::waiting);
    EXPECT_TRUE(closedByRelay(*crowd[2]));
    // One each now: pushing out an equal share would only move the
    // unfairness, so a fifth address is refused.
    auto fifth = connectFrom("127.0.0.5", relay.port());
    EXPECT_EQ(proveOn(*fifth, generateUUID(), *key).refusal, Refusal::relayFull);
    EXPECT_TRUE(relay.awaitLog("um 127.0.0.1 Platz zu machen"));
}

TEST(Relay, AGoneRelayEndsWaitsAndSessionsAtOnce) {
    auto relay = std::make_unique<RelayProcess>();
    int port = relay->port();
    auto key = freshKey();
    auto id = generateUUID();
    auto waiter = waitAt(*relay, id, key);
    ASSERT_TRUE(waiter);
    auto pending = nextSessionOf(*waiter);
    relay.reset();
    auto lost = pending.get();
    ASSERT_TRUE(std::holds_alternative<RelayFailure>(lost));
    EXPECT_TRUE(waiter->lost());
    auto gone = openRelaySession({"127.0.0.1", port}, id, std::nullopt, patience);
    ASSERT_TRUE(std::holds_alternative<RelayFailure>(gone));
    EXPECT_EQ(std::get<RelayFailure>(gone).kind, RelayFailure::Kind::unreachable);
    EXPECT_EQ(relayFailureText(std::get<RelayFailure>(gone)), "Das Relay ist nicht erreichbar.");
}

TEST(Relay, DeadlinesCloseSilentConnectionsAndIdleSessions) {
    RelayProcess relay({"--handshake-seconds", "1", "--idle-seconds", "1", "--control-idle-seconds", "1"});
    // Connected and silent; half a request line.
    auto silent = connectFrom("127.0.0.1", relay.port());
    auto halfLine = connectFrom("127.0.0.1", relay.port());
    EXPECT_EQ(halfLine->writeAll("QRELAY1 CONN", 12), std::nullopt);
    EXPECT_TRUE(closedByRelay(*silent));
    EXPECT_TRUE(closedByRelay(*halfLine));
    // A line longer than any request is refused without waiting for its end.
    auto endless = connectFrom("127.0.0.1", relay.port());
    EXPECT_EQ(ask(*endless, std::string(maxLineBytes + 100, 'A')).refusal, Refusal::badRequest);
    // A proven device that stops pinging.
    auto key = freshKey();
    auto id = generateUUID();
    auto quietControl = connectFrom("127.0.0.1", relay.port());
    ASSERT_EQ(proveOn(*quietControl, id, *key).kind, Reply::Kind::waiting);
    EXPECT_TRUE(closedByRelay(*quietControl));

    // A device that pings stays, one that does not is dropped.
    RelayWaiter::Timing timing;
    timing.ping = 300ms;
    auto opened = RelayWaiter::open(at(relay), id, key, timing);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RelayWaiter>>(opened));
    auto waiter = std::move(std::get<std::unique_ptr<RelayWaiter>>(opened));
    auto device = nextSessionOf(*waiter);
    std::this_thread::sleep_for(1500ms);  // past the control idle deadline: pings keep the waiter

    // Traffic in one direction only keeps a session alive past the idle
    // deadline; silence in both ends it.
    JoinedPair pair{joined(openRelaySession(at(relay), id, key->publicKey(), patience)), joined(device.get())};
    ASSERT_TRUE(pair.sender && pair.device);
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(pair.sender->writeAll("x", 1), std::nullopt);
    }
    char got[8] = {};
    pair.device->setReadDeadline(platform::Clock::now() + patience);
    EXPECT_EQ(pair.device->readExactly(got, 8), std::nullopt);
    EXPECT_TRUE(closedByRelay(*pair.sender));
    EXPECT_TRUE(closedByRelay(*pair.device));
    EXPECT_TRUE(relay.awaitLog("8 Bytes zum Gerät, 0 Bytes zum Sender (untätig)"));
}

TEST(Relay, ASenderWhoseDeviceNeverAnswersGetsDeviceTimeout) {
    RelayProcess relay({"--handshake-seconds", "1"});
    auto key = freshKey();
    auto id = generateUUID();
    auto deaf = connectFrom("127.0.0.1", relay.port());
    ASSERT_EQ(proveOn(*deaf, id, *key).kind, Reply::Kind::waiting);
    EXPECT_EQ(refusalOf(openRelaySession(at(relay), id, key->publicKey(), patience)), Refusal::deviceTimeout);
    // It was told, though.
    deaf->setReadDeadline(platform::Clock::now() + patience);
    auto told = readLine(*deaf);
    ASSERT_TRUE(std::holds_alternative<std::string>(told));
    EXPECT_EQ(parseReply(std::get<std::string>(told)).kind, Reply::Kind::session);
    // A data connection with a token that is not pending.
    auto stray = connectFrom("127.0.0.1", relay.port());
    EXPECT_EQ(ask(*stray, dataLine(std::string(32, '0'))).refusal, Refusal::unknownToken);
}

}  // namespace
}  // namespace quorva::relay::test
