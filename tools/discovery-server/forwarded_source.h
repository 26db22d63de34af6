// The address a request comes from. Behind a load balancer every request
// arrives from the balancer's address, and the rules per source address
// (ids one address holds, who owns an id, checks dialled per minute) would
// count the whole network as one host. A balancer named as trusted passes
// the client's address on in X-Forwarded-For (haproxy: option forwardfor),
// whose last entry is the one the balancer itself saw; from anyone else the
// header is ignored, so no client can choose its own source address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorva {

std::string requestSource(const std::string& remoteAddress, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

}  // namespace quorva
