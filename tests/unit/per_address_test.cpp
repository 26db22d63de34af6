/*
 * Checks how an address is turned into the key it is counted under, and the limits that count by
 * such keys. An endpoint loses its port, then limitKey or networkKey cuts the address to a prefix
 * so that neighbours share one count. AddressQuota limits what is held at the same moment and
 * needs it given back, while AddressRate and OncePer recover as time passes. The time is passed in
 * by the caller, so the tests move the clock without waiting.
 */
#include "core/per_address.h"

#include "core/limit_key.h"

#include <gtest/gtest.h>

namespace quorva {
namespace {

using namespace std::chrono_literals;

// In "fe80::1" the last colon is part of the address: without brackets, more than one colon means
// that there is no port to cut off.
TEST(HostOfEndpoint, TakesTheAddressWithoutPortOrBrackets) {
    struct Case {
        const char* endpoint;
        const char* host;
    } cases[] = {
        {"127.0.0.2:5000", "127.0.0.2"}, {"[::1]:80", "::1"}, {"fe80::1", "fe80::1"}, {"10.0.0.1", "10.0.0.1"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hostOfEndpoint(c.endpoint), c.host) << c.endpoint;
}

// An IPv6 host can pick from a whole /64, so counting single addresses would give it a fresh count
// at will. The mapped form may be written in hex: 7f00:2 is 127.0 and 0.2.
TEST(LimitKey, CountsIpv6ByItsPrefixAndMappedAddressesAsIpv4) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::FFFF:7f00:2", "127.0.0.2"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:ffff::7", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"2001:db8::1", "2001:db8::/64"},
        {"::1", "::/64"},
        // Every link has fe80::/64: a link-local address counts by itself.
        {"fe80::1%eth0", "fe80::1"},
        {"fe80::a:b%3", "fe80::a:b"},
        {"fe80::2", "fe80::2"},
        // No address: kept as it is.
        {"localhost", "localhost"},
        {"1:2:3", "1:2:3"},
        {"2001:db8::1::2", "2001:db8::1::2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(limitKey(c.address), c.key) << c.address;
    EXPECT_EQ(limitKey("2001:db8:1:2::1", 48), "2001:db8:1::/48");
    EXPECT_EQ(limitKey("2001:db8:1:2::1", 128), "2001:db8:1:2::1/128");
}

TEST(NetworkKey, CountsIpv4ByItsSlash24AndIpv6ByItsSlash48) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"127.0.0.2", "127.0.0.0/24"},
        {"127.0.0.80", "127.0.0.0/24"},
        {"192.0.2.200", "192.0.2.0/24"},
        {"::ffff:192.0.2.7", "192.0.2.0/24"},
        {"2001:db8:1:2::1", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::9", "2001:db8:1::/48"},
        {"2001:db8:2::1", "2001:db8:2::/48"},
        {"fe80::1%eth0", "fe80::1"},
        {"localhost", "localhost"},
    };
    for (const auto& c : cases) EXPECT_EQ(networkKey(c.address), c.key) << c.address;
    EXPECT_EQ(networkKey("10.1.2.3", 16, 48), "10.1.0.0/16");
    EXPECT_EQ(unmappedAddress("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(unmappedAddress("2001:db8::7"), "2001:db8::7");
    EXPECT_EQ(unmappedAddress("192.0.2.7"), "192.0.2.7");
    // A /56 ends in the middle of the fourth group: of 0002 the upper byte 00 stays and the lower
    // byte 02 is cleared, so the group disappears from the key.
    EXPECT_EQ(networkKey("2001:db8:1:2::1", 24, 56), "2001:db8:1::/56");
}

// The limits are 3 per address and 5 in all. a fills its own share, b and c bring the total to 5,
// and d finds no room until a gives one back.
TEST(AddressQuota, OneAddressCannotTakeWhatTheOthersNeed) {
    AddressQuota quota(3, 5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(quota.take("a"), AddressQuota::Refusal::none);
    EXPECT_EQ(quota.take("a"), AddressQuota::Refusal::address);
    EXPECT_EQ(quota.take("b"), AddressQuota::Refusal::none);
    EXPECT_EQ(quota.take("c"), AddressQuota::Refusal::none);
    EXPECT_EQ(quota.take("d"), AddressQuota::Refusal::total);
    quota.give("a");
    EXPECT_EQ(quota.take("d"), AddressQuota::Refusal::none);
    EXPECT_EQ(quota.held(), 5u);
    // Giving back more than was taken, or for a stranger, changes nothing.
    quota.give("zzz", 7);
    EXPECT_EQ(quota.held(), 5u);
}

TEST(AddressQuota, AmountsAreBytesAndTicketsGiveThemBack) {
    AddressQuota quota(100, 150);
    {
        auto first = takeTicket(quota, "a", 100);
        EXPECT_EQ(first.refusal, AddressQuota::Refusal::none);
        EXPECT_EQ(takeTicket(quota, "a", 1).refusal, AddressQuota::Refusal::address);
        // b is within its own 100, but 100 + 51 is more than the 150 in all.
        EXPECT_EQ(takeTicket(quota, "b", 51).refusal, AddressQuota::Refusal::total);
        // The moved ticket takes over the duty to give back: the 100 stay held now and are
        // returned when the block ends.
        auto moved = std::move(first.ticket);
        EXPECT_EQ(quota.heldBy("a"), 100u);
    }
    EXPECT_EQ(quota.held(), 0u);
    // The amount breaks both limits, and the address limit is the one reported.
    EXPECT_EQ(takeTicket(quota, "b", UINT64_MAX).refusal, AddressQuota::Refusal::address);
}

TEST(AddressRate, AllowsABurstThenTheRatePerAddress) {
    // Two per second with a burst of three: after 500 ms one more has accrued (0.5 × 2), so
    // exactly one request passes then.
    AddressRate rate(2.0, 3.0);
    auto t = AddressRate::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.allow("a", t));
    EXPECT_FALSE(rate.allow("a", t));
    EXPECT_TRUE(rate.allow("b", t));
    EXPECT_TRUE(rate.allow("a", t + 500ms));
    EXPECT_FALSE(rate.allow("a", t + 500ms));
}

// A full table turns a new address away instead of forgetting one that is still being counted,
// since that would hand the forgotten one a fresh burst.
TEST(AddressRate, ManyAddressesDoNotGrowTheTableWithoutBound) {
    AddressRate rate(1.0, 1.0);
    auto t = AddressRate::Clock::now();
    for (std::size_t i = 0; i < maxTrackedAddresses; ++i) EXPECT_TRUE(rate.allow(std::to_string(i), t));
    EXPECT_FALSE(rate.allow("newcomer", t));
    // Once the buckets have refilled they are forgotten and room is made.
    EXPECT_TRUE(rate.allow("newcomer", t + 2s));
}

TEST(OncePer, SaysYesOncePerKeyAndInterval) {
    OncePer once(60s);
    auto t = OncePer::Clock::now();
    EXPECT_TRUE(once.due("127.0.0.2", t));
    EXPECT_FALSE(once.due("127.0.0.2", t + 59s));
    EXPECT_TRUE(once.due("127.0.0.3", t + 1s));
    // The refusal at 59 s did not restart the interval; otherwise the key would not be due before
    // 119 s.
    EXPECT_TRUE(once.due("127.0.0.2", t + 61s));
}

}  // namespace
}  // namespace quorva
