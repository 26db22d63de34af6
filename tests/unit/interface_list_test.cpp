// The one list of interfaces the start-up code and the LAN search read.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"

namespace quorva {
namespace {

using platform::InterfaceAddress;

TEST(InterfaceList, LinkLocalIsFe80Slash10OfIpv6Only) {
    auto six = [](std::uint8_t a, std::uint8_t b) {
        std::vector<std::uint8_t> bytes(16, 0);
        bytes[0] = a;
        bytes[1] = b;
        bytes[15] = 1;
        return InterfaceAddress{bytes};
    };
    struct Case {
        InterfaceAddress address;
        bool linkLocal;
    } cases[] = {
        {six(0xfe, 0x80), true},   // fe80::1
        {six(0xfe, 0xbf), true},   // last of fe80::/10
        {six(0xfe, 0xc0), false},  // site-local, not link-local
        {six(0xfd, 0x80), false},  // unique local
        {InterfaceAddress{{0xfe, 0x80, 0, 1}}, false},  // four bytes are IPv4
    };
    for (const auto& c : cases) EXPECT_EQ(c.address.linkLocal(), c.linkLocal);
}

#ifndef _WIN32
// Wine's adapter list is not the system under test; Linux's is.
TEST(InterfaceList, LoopbackIsListedUpWithItsIndex) {
    auto list = platform::interfaceAddresses();
    ASSERT_TRUE(list.has_value());
    auto loopback = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
        return a.bytes == std::vector<std::uint8_t>{127, 0, 0, 1};
    });
    ASSERT_NE(loopback, list->end());
    EXPECT_TRUE(loopback->ipv4());
    EXPECT_TRUE(loopback->loopback);
    EXPECT_TRUE(loopback->up);
    EXPECT_NE(loopback->index, 0u);
}
#endif

}  // namespace
}  // namespace quorva
