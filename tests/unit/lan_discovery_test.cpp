// The datagram of local-network discovery, the table of clients heard and
// what a hostile or broken datagram can do to it, and the merge with the
// discovery server's list.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/activity_log.h"
#include "core/text.h"
#include "discovery/lan_announcement.h"
#include "discovery/lan_intake.h"
#include "discovery/lan_peers.h"
#include "discovery/peer_directory.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A valid announcement that the tests vary. Its group is the "Team" that the intake fixture
// listens for, so it is accepted unless a test changes something.
LanAnnouncement announcement(std::string id = "peer-1", std::string group = "Team") {
    return {LanAnnouncement::Kind::announce, std::move(id), "Bea Gateway", std::move(group), 12345, {"stream"}};
}

// Only adds the quotes and escapes nothing, so the text must already be fit for a JSON string.
std::string quoted(std::string text) {
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
}

// Needs an announcement that fits into a datagram, as it takes the value without looking at the
// error.
std::string datagram(const LanAnnouncement& a) { return encodeAnnouncement(a).value(); }

// A datagram with one member replaced (or removed when `value` is empty).
std::string withMember(const std::string& key, const std::string& value) {
    // Written out by hand so that a test can produce members the encoder would not. The search
    // below relies on there being no spaces around the colons.
    std::string base = R"({"protocol":"quorva-lan","version":1,"kind":"announce","id":"peer-1","name":"Bea Gateway",)"
                       R"("group":"Team","port":12345,"capabilities":["stream"]})";
    // Looking for the quotes and the colon together finds the key, not a value with the same text.
    auto at = base.find("\"" + key + "\":");
    auto end = base.find_first_of(",}", base.find(':', at) + (key == "capabilities" ? 12 : 1));
    // The value is an array, so the cut ends behind its bracket and not at a comma or brace.
    if (key == "capabilities") end = base.find(']', at) + 1;
    // The value goes in unchecked, so it can bring further members along: 1,"port":2 for "port"
    // gives a datagram with that key twice.
    std::string member = value.empty() ? "" : "\"" + key + "\":" + value;
    std::string out = base.substr(0, at) + member + base.substr(end);
    // Cutting out a member leaves its comma behind: a double one in the middle, one before the
    // closing brace for "capabilities", one after the opening brace for "protocol". Without this,
    // the text would be refused as broken JSON and not for the missing field.
    if (value.empty()) {  // no doubled or trailing comma
        if (auto p = out.find(",,"); p != std::string::npos) out.erase(p, 1);
        if (auto p = out.find(",}"); p != std::string::npos) out.erase(p, 1);
        if (auto p = out.find("{,"); p != std::string::npos) out.erase(p + 1, 1);
    }
    return out;
}

TEST(LanAnnouncementTest, RoundTripsAndCutsTheName) {
    auto a = announcement();
    a.kind = LanAnnouncement::Kind::query;
    auto back = decodeAnnouncement(datagram(a));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), a);

    // A long name is shortened to peerTextLimit characters plus an ellipsis and still gets
    // through. A long group is not shortened, so encoding fails.
    a.name = std::string(700, 'n');
    auto cut = decodeAnnouncement(datagram(a));
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->name, std::string(peerTextLimit, 'n') + "…");
    a.group = std::string(900, 'g');
    EXPECT_FALSE(encodeAnnouncement(a).ok()) << "would not fit into one datagram";
}

TEST(LanAnnouncementTest, BrokenDatagramsAreRefusedWithTheirFault) {
    using F = LanDatagramFault;
    std::string padded = datagram(announcement());
    // The spaces go in before the closing brace, where JSON allows them. The datagram stays well
    // formed, and its size is the only thing wrong with it.
    padded.insert(padded.size() - 1, std::string(maxLanDatagram, ' '));
    struct Case {
        const char* what;
        std::string bytes;
        F fault;
    } cases[] = {
        {"larger than 1 KiB", padded, F::tooLarge},
        {"not JSON", "quorva? \xff\xfe", F::notJson},
        {"an array", "[1,2]", F::notJson},
        {"two values", datagram(announcement()) + "{}", F::notJson},
        {"other protocol", withMember("protocol", R"("other")"), F::wrongProtocol},
        {"no protocol", withMember("protocol", ""), F::wrongProtocol},
        {"version 2", withMember("version", "2"), F::wrongVersion},
        {"version as text", withMember("version", R"("1")"), F::wrongVersion},
        {"no kind", withMember("kind", ""), F::badFields},
        {"unknown kind", withMember("kind", R"("shout")"), F::badFields},
        {"no id", withMember("id", ""), F::badFields},
        {"empty id", withMember("id", R"("")"), F::badFields},
        {"id with a space", withMember("id", R"("a b")"), F::badFields},
        {"id too long", withMember("id", quoted(std::string(65, 'a'))), F::badFields},
        {"no name", withMember("name", ""), F::badFields},
        {"name a number", withMember("name", "7"), F::badFields},
        {"no group", withMember("group", ""), F::badFields},
        {"no port", withMember("port", ""), F::badFields},
        {"port 0", withMember("port", "0"), F::badFields},
        {"port 70000", withMember("port", "70000"), F::badFields},
        {"port as text", withMember("port", R"("12345")"), F::badFields},
        {"negative port", withMember("port", "-1"), F::badFields},
        {"no capabilities", withMember("capabilities", ""), F::badFields},
        {"capability a number", withMember("capabilities", "[1]"), F::badFields},
        {"capabilities an object", withMember("capabilities", "{}"), F::badFields},
        {"port twice", withMember("port", "1,\"port\":2"), F::badFields},
    };
    for (const auto& c : cases) {
        auto decoded = decodeAnnouncement(c.bytes);
        ASSERT_FALSE(decoded.ok()) << c.what << ": " << c.bytes;
        // The exact fault is compared, since a row could otherwise pass for the wrong reason, such
        // as a slip in withMember that makes the text invalid JSON.
        EXPECT_EQ(decoded.error(), c.fault) << c.what << ": " << c.bytes;
    }
    EXPECT_TRUE(decodeAnnouncement(withMember("port", "12345,\"later\":{\"x\":1}")).ok()) << "unknown fields are for later";
}

// Feeds datagrams straight into the intake, without sockets or waiting. Each test passes the
// sender's address and the time itself, counted from t0, so that rate limits and expiry can be
// stepped through exactly. The log and the peer table are declared before the intake that is built
// on them.
class LanIntakeTest : public ::testing::Test {
protected:
    LanHeard take(const std::string& bytes, const std::string& from, Clock::time_point at, bool truncated = false) {
        return intake.take(bytes, truncated, from, "Team", at);
    }
    std::size_t logLines() const { return log.lines().size(); }

    ActivityLog log{nullptr};
    LanPeers peers;
    LanIntake intake{log, "Own-UUID", peers};
    Clock::time_point t0 = Clock::now();
};

TEST_F(LanIntakeTest, HostileAndBrokenDatagramsLeaveTheListAsItWas) {
    std::string padded = datagram(announcement("big"));
    padded.insert(padded.size() - 1, std::string(maxLanDatagram, ' '));
    // The last two rows are well formed and fail only on content: one names another group, the
    // other the intake's own UUID. That one is written in lower case against "Own-UUID", so the
    // comparison has to ignore case.
    struct Case {
        const char* what;
        std::string bytes;
        bool truncated = false;
    } cases[] = {
        {"oversized", padded},
        {"cut off by the socket", datagram(announcement("cut")), true},
        {"not JSON", "\x16\x03\x01 hello"},
        {"wrong version", withMember("version", "7")},
        {"missing field", withMember("port", "")},
        {"other group", datagram(announcement("other", "Elsewhere"))},
        {"own UUID", datagram(announcement("own-uuid"))},
    };
    auto at = t0;
    int source = 1;
    for (const auto& c : cases) {
        // Each from its own address, so no rate limit hides a fault.
        auto heard = take(c.bytes, "10.0.0." + std::to_string(source++), at += 1s, c.truncated);
        EXPECT_FALSE(heard.listed || heard.listChanged || heard.queried) << c.what;
        EXPECT_EQ(peers.size(), 0u) << c.what;
    }
    // The counterpart to the rows above: a good datagram is listed, so the empty table was not due
    // to an intake that refuses everything.
    auto heard = take(datagram(announcement()), "10.0.0.99", at);
    EXPECT_TRUE(heard.listChanged);
    ASSERT_EQ(peers.size(), 1u);
    auto records = peers.records();
    EXPECT_EQ(records[0].IP, "10.0.0.99") << "the address the datagram came from";
    EXPECT_EQ(records[0].Port, 12345);
    EXPECT_EQ(records[0].Via, "lan");
}

TEST_F(LanIntakeTest, BrokenDatagramsFromOneSenderLogOnceAMinute) {
    auto before = logLines();
    // The datagrams at 0, 1 and 2 s share one log line. The one at 61 s falls outside that minute
    // and gets a new line.
    for (int i = 0; i < 3; ++i) take("not json", "10.0.0.5", t0 + std::chrono::seconds(i));
    EXPECT_EQ(logLines(), before + 1);
    take("not json", "10.0.0.5", t0 + 61s);
    EXPECT_EQ(logLines(), before + 2);
}

// Whoever announces a UUID first cannot shut the device out: a second
// address is kept beside it as a rival, the record says it is disputed and
// names the rival's address for the sender, and when the first falls
// silent the rival takes its place.
TEST_F(LanIntakeTest, ASecondAddressClaimingAListedUUIDIsKeptAsARival) {
    take(datagram(announcement()), "10.0.0.1", t0);
    auto rival = announcement();
    rival.port = 4444;
    auto before = logLines();
    // The first claim changes the list because the record becomes disputed. Repeating it a second
    // later changes nothing and logs nothing.
    EXPECT_TRUE(take(datagram(rival), "10.0.0.66", t0 + 1s).listChanged);
    EXPECT_FALSE(take(datagram(rival), "10.0.0.66", t0 + 2s).listChanged);
    EXPECT_EQ(logLines(), before + 1) << "logged once";
    ASSERT_NE(peers.find("PEER-1"), nullptr);
    EXPECT_EQ(peers.find("peer-1")->address, "10.0.0.1");
    auto records = peers.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Disputed);
    EXPECT_EQ(records[0].OtherAddresses, std::vector<std::string>{"10.0.0.66:4444"});

    // Rivals are few per UUID and count towards their address's share.
    for (int i = 0; i < 5; ++i) take(datagram(rival), "10.0.1." + std::to_string(i), t0 + 2s);
    EXPECT_EQ(peers.find("peer-1")->rivals.size(), 3u);

    // The listed one may change its port; once it is silent for the
    // expiry, the rival heard last takes its place.
    auto moved = announcement();
    moved.port = 23456;
    EXPECT_TRUE(take(datagram(moved), "10.0.0.1", t0 + 3s).listChanged);
    // The listed address was last heard at 3 s and this rival at 32 s. At 33 s the first has been
    // silent for the full 30 s and the rival for one.
    take(datagram(rival), "10.0.0.66", t0 + 3s + 29s);
    bool rivalsChanged = false;
    // Empty because the UUID was not lost: its record passed to the rival, which is reported
    // through rivalsChanged. The other rivals were last heard at 2 s and have expired too, so none
    // remain and the dispute ends.
    EXPECT_TRUE(peers.expire(t0 + 3s + 30s, &rivalsChanged).empty());
    EXPECT_TRUE(rivalsChanged);
    EXPECT_EQ(peers.find("peer-1")->address, "10.0.0.66");
    EXPECT_TRUE(peers.find("peer-1")->rivals.empty());
    EXPECT_FALSE(peers.records()[0].Disputed);
}

// One machine on both IPv4 and IPv6 keeps one record at its IPv4 address,
// whichever family is heard first, without a spoof line; two addresses of
// one family still are a spoof.
TEST_F(LanIntakeTest, ADualStackMachineIsListedOnceAtItsIpv4Address) {
    const std::string v4 = "10.0.0.1", v6 = "fe80::1%veth0", v4b = "10.0.0.66", v6b = "fe80::66%veth0";
    struct Case {
        const char* what;
        std::vector<std::string> heardFrom;  // one datagram each, a second apart
        std::string listedAt;
        std::size_t spoofLines;
    } cases[] = {
        {"IPv4 first, IPv6 repeating", {v4, v6, v6, v4, v6}, v4, 0},
        {"IPv6 first, then IPv4", {v6, v4, v6, v6}, v4, 0},
        {"IPv6 only", {v6, v6}, v6, 0},
        {"a second IPv4 address", {v4, v6, v4b, v4b}, v4, 1},
        {"a second IPv6 address", {v6, v6b, v6b}, v6, 1},
        {"IPv6 first, a second IPv6 then IPv4", {v6, v6b, v4, v6b}, v4, 1},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh log, table and intake, so a spoof line or an address from one row
        // cannot count towards the next.
        ActivityLog caseLog{nullptr};
        LanPeers table;
        LanIntake caseIntake{caseLog, "Own-UUID", table};
        auto at = t0;
        for (const auto& from : c.heardFrom) caseIntake.take(datagram(announcement()), false, from, "Team", at += 1s);
        ASSERT_EQ(table.size(), 1u) << c.what;
        EXPECT_EQ(table.records()[0].IP, c.listedAt) << c.what;
        auto lines = caseLog.lines();
        // Spoof lines are recognised by the word "Geräte-ID", so this count depends on the wording
        // of the log message.
        auto spoofs = std::count_if(lines.begin(), lines.end(),
                                    [](const auto& l) { return l.find("Geräte-ID") != std::string::npos; });
        EXPECT_EQ(static_cast<std::size_t>(spoofs), c.spoofLines) << c.what;
    }
}

TEST_F(LanIntakeTest, AnIpv6DatagramOfAClientListedOverIpv4RefreshesNothing) {
    take(datagram(announcement()), "10.0.0.1", t0);
    auto q = announcement();
    q.kind = LanAnnouncement::Kind::query;
    // Sent at 20 s. If it refreshed the record, the client would stay listed until 50 s, but it is
    // gone at 30 s, counted from the IPv4 datagram at t0.
    auto heard = take(datagram(q), "fe80::1%veth0", t0 + 20s);
    EXPECT_FALSE(heard.listed || heard.listChanged || heard.queried) << "the IPv4 query is the one answered";
    EXPECT_EQ(peers.expire(t0 + 30s).size(), 1u) << "only IPv4 datagrams keep it listed";
}

TEST_F(LanIntakeTest, AFloodFromOneSourceIsCutToItsRateAndOthersAreStillHeard) {
    int handled = 0;
    // All 1000 datagrams carry the same time, so no allowance can build up again between them.
    for (int i = 0; i < 1000; ++i)
        handled += take(datagram(announcement("flood-" + std::to_string(i))), "10.0.0.7", t0).listChanged;
    EXPECT_EQ(handled, 4) << "the burst of one source, cut to what one address may hold";
    EXPECT_EQ(peers.size(), 4u);
    EXPECT_TRUE(take(datagram(announcement("quiet")), "10.0.0.8", t0).listChanged);
    EXPECT_EQ(peers.size(), 5u);
    // Over time one address still holds at most 4 clients, and so does one
    // IPv6 /64.
    for (int s = 1; s <= 60; ++s)
        for (int i = 0; i < 4; ++i) {
            // The ids differ in every round, since i stays below 10. The IPv6 senders change their
            // last group each second but share the first 64 bits, so they count as one source.
            auto at = t0 + std::chrono::seconds(s);
            take(datagram(announcement("later-" + std::to_string(s * 10 + i))), "10.0.0.7", at);
            take(datagram(announcement("six-" + std::to_string(s * 10 + i))), "2001:db8:0:1::" + std::to_string(s), at);
        }
    EXPECT_EQ(peers.size(), 9u);
}

// Forged datagrams from many addresses with invented UUIDs: a real machine
// started afterwards is listed all the same.
TEST_F(LanIntakeTest, ForgedClientsFromManyAddressesLeaveRoomForARealMachine) {
    // Each address invents 16 UUIDs but may hold only 4. With 18 addresses that makes 72 entries
    // and leaves room, while 64 addresses fill the table to its 256, so there the real machine can
    // get in only if another entry gives way.
    struct Case {
        int addresses;
        std::size_t listedBefore;
    } cases[] = {{18, 18 * 4}, {64, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addresses);
        peers.clear();
        for (int a = 0; a < c.addresses; ++a)
            for (int i = 0; i < 16; ++i)
                take(datagram(announcement("forged-" + std::to_string(a * 100 + i))), "10.9.0." + std::to_string(a),
                     t0 + std::chrono::seconds(i));
        EXPECT_EQ(peers.size(), c.listedBefore);
        EXPECT_TRUE(take(datagram(announcement("real")), "10.0.0.50", t0 + 20s).listChanged);
        EXPECT_NE(peers.find("real"), nullptr);
        // A newcomer takes a forger's place, not the real machine's.
        take(datagram(announcement("forged-again")), "10.9.1.1", t0 + 21s);
        EXPECT_NE(peers.find("real"), nullptr);
    }
}

TEST_F(LanIntakeTest, TheTableHoldsAtMost256Clients) {
    for (int i = 0; i < 400; ++i)
        take(datagram(announcement("many-" + std::to_string(i))), "10.1." + std::to_string(i / 200) + "." +
                                                                       std::to_string(i % 200), t0);
    EXPECT_EQ(peers.size(), 256u);
    // Everything was heard at t0, so it all expires together at 30 s, and the table takes new
    // clients again.
    EXPECT_EQ(peers.expire(t0 + 30s).size(), 256u);
    EXPECT_TRUE(take(datagram(announcement("after")), "10.2.0.1", t0 + 30s).listChanged);
}

// Only the kind differs between the two datagrams, and the kind is not part of what is listed, so
// the second one refreshes the time without changing the list.
TEST_F(LanIntakeTest, QueriesAreMarkedAndRepeatsOnlyRefresh) {
    auto q = announcement();
    q.kind = LanAnnouncement::Kind::query;
    auto first = take(datagram(q), "10.0.0.1", t0);
    EXPECT_TRUE(first.queried && first.listChanged);
    auto again = take(datagram(announcement()), "10.0.0.1", t0 + 10s);
    EXPECT_TRUE(again.listed);
    EXPECT_FALSE(again.listChanged || again.queried);
    // At 39 s the client has been silent for 29 s and stays. At 40 s it reaches exactly 30 s and
    // goes, so the limit itself already counts as expired.
    EXPECT_EQ(peers.expire(t0 + 39s).size(), 0u) << "heard again at 10 s";
    EXPECT_EQ(peers.expire(t0 + 40s).size(), 1u);
}

// "ID-1" and "id-1" are the same peer whatever the case. The merged record keeps the server's
// spelling, client list and bidirectional flag, and takes address and port from the LAN record,
// which can be reached locally. Peers on the server's list come first, then those heard only on
// the LAN.
TEST(MergePeersTest, APeerSeenBothWaysIsListedOnceAtItsLocalAddress) {
    DiscoveredPeer x{"ID-1", "Anna Gateway", "203.0.113.9", 12345, 100, std::vector<std::string>{"Anna"}, "192.168.1.4", true, "", {}, false, {}};
    DiscoveredPeer y{"id-2", "Bea Gateway", "203.0.113.10", 12345, 100, std::nullopt, std::nullopt, false, "", {}, false, {}};
    DiscoveredPeer lanX{"id-1", "Anna Gateway", "10.0.0.4", 23456, 150, std::nullopt, "10.0.0.4", false, "lan", {}, false, {}};
    DiscoveredPeer lanZ{"id-3", "Cleo Gateway", "10.0.0.5", 12345, 140, std::nullopt, "10.0.0.5", false, "lan", {}, false, {}};
    auto merged = mergePeers({x, y}, {lanX, lanZ});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].ID, "ID-1");
    EXPECT_EQ(merged[0].Via, "both");
    EXPECT_EQ(merged[0].IP, "10.0.0.4");
    EXPECT_EQ(merged[0].Port, 23456);
    EXPECT_EQ(merged[0].LastSeen, 150);
    EXPECT_EQ(merged[0].Clients, std::vector<std::string>{"Anna"});
    EXPECT_EQ(merged[1].Via, "server");
    EXPECT_EQ(merged[2].ID, "id-3");
    EXPECT_EQ(merged[2].Via, "lan");
    auto json = encodePeerList(merged);
    EXPECT_NE(json.find(R"("is_bidirectional":true,"via":"both")"), std::string::npos) << json;
    // The record y still has an empty Via because merging worked on copies, and the encoder leaves
    // the member out when it is empty.
    EXPECT_EQ(encodePeerList({y}).find("via"), std::string::npos) << "the server's own records stay as they were";
}

}  // namespace
}  // namespace quorva
