// The key under which per-address limits count a source address. One host
// on IPv6 usually owns a whole /64 (a home router hands one to each
// network, and a host may take any address inside it), so counting single
// IPv6 addresses would give one host as many shares as it likes.
#pragma once

#include <string>
#include <string_view>

namespace quorva {

inline constexpr int defaultPrefixBits = 64;

// An IPv4 address as it is; an IPv4 address mapped into IPv6 as the IPv4
// one; any other IPv6 address by its first `prefixBits` bits, written as
// "2001:db8:1:2::/64". A link-local address counts by itself without its
// "%interface": every link has the same fe80::/64, so that prefix tells no
// host from another. A text that is no address stays as it is.
std::string limitKey(std::string_view address, int prefixBits = defaultPrefixBits);

// An IPv4 address mapped into IPv6 ("::ffff:192.0.2.7", as a dual-stack
// socket names IPv4 callers) as the IPv4 one; any other text as it is.
std::string unmappedAddress(std::string_view address);

// The network an address belongs to, for the wider caps that the hosts of
// one network share: an IPv4 address (mapped ones too) by its first
// `fourBits` bits ("192.0.2.0/24"), an IPv6 address by its first `sixBits`
// ("2001:db8:1::/48", one site's prefix). A link-local address and a text
// that is no address count as limitKey() counts them.
inline constexpr int defaultNetworkBitsFour = 24;
inline constexpr int defaultNetworkBitsSix = 48;
std::string networkKey(std::string_view address, int fourBits = defaultNetworkBitsFour,
                       int sixBits = defaultNetworkBitsSix);

}  // namespace quorva
