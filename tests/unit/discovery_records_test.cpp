/*
 * Checks the records that peers exchange for discovery and the choices made from them. The first
 * tests fix the JSON written for a registration and a peer list, and which input the reader
 * accepts. The next ones take a list of peers and check which address a send dials, first by name
 * and then by device id. The last decides which group names are offered. Most tests are tables of
 * cases, where the order of the peers matters as much as their content.
 */
#include <gtest/gtest.h>

#include "discovery/discovered_peer.h"
#include "core/text.h"
#include "discovery/endpoint.h"
#include "discovery/peers_api.h"
#include "support/test_support.h"

namespace quorva {
namespace {

TEST(DiscoveryRecords, RegisterPayloadHasItsKeyOrder) {
    RegisterPayload p{"R&D", {"id1", "Anna Gateway", "203.0.113.5", 12345, {"Anna"}, "192.168.1.5"}};
    // The text is compared byte for byte, so the order of the keys, the missing blanks and the
    // escape for & all count.
    EXPECT_EQ(encodeRegisterPayload(p),
              R"({"group_id":"R\u0026D","peer":{"id":"id1","name":"Anna Gateway","ip":"203.0.113.5","port":12345,)"
              R"("clients":["Anna"],"local_ip":"192.168.1.5"}})");
}

TEST(DiscoveryRecords, PeerListReadingRules) {
    // null reads as an empty list, key names match in any case, unknown members are skipped, and
    // text after the closing bracket is ignored. One member of the wrong type, or a port outside
    // 16 bits, makes the whole list unreadable. The count means nothing for an unreadable case.
    struct Case {
        std::string json;
        bool readable;
        std::size_t count;
    } cases[] = {
        {"[]", true, 0},
        {"null", true, 0},
        {R"([{"ID":"a","NAME":"x","port":1,"clients":null,"local_ip":null,"extra":[1]}])", true, 1},
        {R"([{"id":"a"}] trailing)", true, 1},
        {R"([{"id":1}])", false, 0},
        {R"([{"port":70000}])", false, 0},
        {R"([{"port":-1}])", false, 0},
        {R"([{"clients":"Anna"}])", false, 0},
        {R"({"id":"a"})", false, 0},
        {"kaputt", false, 0},
    };
    for (const auto& c : cases) {
        auto decoded = decodePeerList(c.json);
        // Stops the test on a mismatch, so that size() is not asked of a result that holds an
        // error.
        ASSERT_EQ(decoded.ok(), c.readable) << c.json;
        if (c.readable) {
            EXPECT_EQ(decoded->size(), c.count) << c.json;
        }
    }
}

TEST(DiscoveryRecords, PeerListIsWrittenBackWithNullAndOptionalMembers) {
    // The first entry has no clients and the second an empty list; they must stay apart as null
    // and []. A missing local_ip is left out when written, while other missing members appear with
    // empty, zero or false values.
    auto decoded = test::readable(decodePeerList(
        R"([{"id":"a","name":"R&D <1>","ip":"1.2.3.4","port":5,"last_seen":7,"is_bidirectional":true},)"
        R"({"id":"b","clients":[],"local_ip":"10.0.0.2"}])"));
    EXPECT_EQ(encodePeerList(decoded),
              R"([{"id":"a","name":"R\u0026D \u003c1\u003e","ip":"1.2.3.4","port":5,"last_seen":7,"clients":null,)"
              R"("is_bidirectional":true},{"id":"b","name":"","ip":"","port":0,"last_seen":0,"clients":[],)"
              R"("local_ip":"10.0.0.2","is_bidirectional":false}])");
    // An empty list is written as null, which the reader takes as an empty list again.
    EXPECT_EQ(encodePeerList({}), "null");
}

TEST(TargetEndpoint, ChoosesTheFirstMatchAndTheLocalAddressBehindOneRouter) {
    auto peer = [](std::string name, std::vector<std::string> clients, std::string ip, std::optional<std::string> local) {
        DiscoveredPeer p;
        p.Name = std::move(name);
        p.Clients = std::move(clients);
        p.IP = std::move(ip);
        p.Port = 4000;
        p.LocalIP = std::move(local);
        return p;
    };
    // Two entries carry the client Anna, to show that the first one wins. Two others share their
    // public address with self, which means they sit behind the same router: one has a local
    // address to use instead, the other an empty one and so keeps the public one.
    std::vector<DiscoveredPeer> peers = {
        peer("Anna Gateway", {"Anna"}, "198.51.100.1", "10.0.0.1"),
        peer("Zweite Gateway", {"Anna"}, "198.51.100.2", std::nullopt),
        peer("Same Gateway", {"Same"}, "203.0.113.9", "192.168.0.7"),
        peer("NoLocal Gateway", {}, "203.0.113.9", ""),
        peer("", {}, "198.51.100.3", std::nullopt),
    };
    const std::string self = "203.0.113.9";
    struct Case {
        std::string target, endpoint, expected;
    } cases[] = {
        {"Anna", "9.9.9.9:1", "198.51.100.1:4000"},
        {"Anna Gateway", "", "198.51.100.1:4000"},
        {"anna", "9.9.9.9:1", "9.9.9.9:1"},
        {"Same", "9.9.9.9:1", "192.168.0.7:4000"},
        {"NoLocal Gateway", "", "203.0.113.9:4000"},
        {"Unbekannt", "", ""},
        {"", "x:1", "198.51.100.3:4000"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveTargetEndpoint(peers, self, c.target, c.endpoint), c.expected) << c.target;
}

// A send that names a device goes to that device, whatever name another
// entry carries; its other addresses come along as fallbacks. Without a
// device the name lookup decides, as before.
TEST(TargetEndpoint, ANamedDeviceIsFoundByItsIdNotByAName) {
    const std::string bea = "bbbbbbbb-0000-4000-8000-000000000000", mallory = "00000000-0000-4000-8000-000000000000";
    DiscoveredPeer lookAlike;
    lookAlike.ID = mallory;
    lookAlike.Name = "Bea Gateway";
    lookAlike.Clients = std::vector<std::string>{"Bea"};
    lookAlike.IP = "10.0.0.66";
    lookAlike.Port = 4000;
    // Copied, so both entries share name, client and port; only id and addresses tell them apart.
    // The look-alike also stands first in the list, where a lookup by name would stop.
    DiscoveredPeer real = lookAlike;
    real.ID = bea;
    real.IP = "10.0.0.2";
    real.Disputed = true;
    // The second address is the entry's own main address. It must drop out of the fallbacks, or
    // the same address would be dialled twice; the other two keep their order.
    real.OtherAddresses = {"10.0.0.3:4000", "10.0.0.2:4000", "203.0.113.2:4000"};
    const std::vector<DiscoveredPeer> peers = {lookAlike, real};
    // The id is found in upper case too and outranks the endpoint passed in, even one that belongs
    // to the look-alike. An unknown id keeps the passed endpoint and gets no fallbacks; it must
    // not slip back to the name. Only an empty id does that, and then the first entry wins.
    struct Case {
        std::string deviceId, endpoint, address, device;
        std::vector<std::string> fallbacks;
    } cases[] = {
        {bea, "10.0.0.66:4000", "10.0.0.2:4000", bea, {"10.0.0.3:4000", "203.0.113.2:4000"}},
        {"BBBBBBBB-0000-4000-8000-000000000000", "", "10.0.0.2:4000", bea, {"10.0.0.3:4000", "203.0.113.2:4000"}},
        {"cccccccc-0000-4000-8000-000000000000", "10.0.0.9:1", "10.0.0.9:1", "cccccccc-0000-4000-8000-000000000000", {}},
        {"", "10.0.0.2:4000", "10.0.0.66:4000", mallory, {}},
    };
    for (const auto& c : cases) {
        auto target = resolveDialTarget(peers, "203.0.113.9", c.deviceId, "Bea", c.endpoint);
        EXPECT_EQ(target.address, c.address) << c.deviceId;
        // Compared without regard to case, since the id may be asked for in upper case.
        EXPECT_TRUE(equalFold(target.deviceUUID, c.device)) << c.deviceId;
        EXPECT_EQ(target.fallbacks, c.fallbacks) << c.deviceId;
        EXPECT_EQ(target.name, "Bea");
    }
}

TEST(GroupNames, OfferedOnlyWhenSafeAndShort) {
    // A slash inside a name is fine, but names that come down to the folder itself, such as "a/.."
    // or "./.", are not offered, nor are drive letters, backslashes or a double slash at the
    // start. Of the plain names, 59 characters pass and 60 do not.
    struct Case {
        std::string name;
        bool offered;
    } cases[] = {
        {"Team Nord", true},
        {"Vertrieb/Süd", true},
        {"", false},
        {".", false},
        {"a/..", false},
        {"./.", false},
        {"..", true},
        {"C:\\Windows\\System32", false},
        {"C:/x", false},
        {"\\\\server\\share", false},
        {"//server", false},
        {std::string(59, 'x'), true},
        {std::string(60, 'x'), false},
        {std::string(29, 'x') + std::string(15, 'x') + "ääääääääääääääää", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOfferedGroupName(c.name), c.offered) << c.name;
}

}  // namespace
}  // namespace quorva
