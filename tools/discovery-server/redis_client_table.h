// The client table in Redis, shared by any number of server instances: an
// instance that ends loses nothing, and every instance lists what any of
// them stored. Each registration is one hash (`<prefix>client:<id>`: the
// peer's JSON, its group and its owner) that expires with the registration;
// each group is a sorted set of ids scored by last-seen, and so are the
// ids of each source address and all ids, which carry the caps. Every step
// that checks a rule and changes the table runs as one script in Redis, so
// two instances never let a client past a cap or take over an id between
// the check and the change. Time is Redis's own clock, the same for all
// instances. Every key expires, so nothing grows without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "client_table.h"
#include "platform/error.h"
#include "redis_address.h"

namespace quorva {

struct RedisTableOptions {
    RedisAddress address;
    std::string prefix = "quorva:";  // of every key
    std::chrono::milliseconds connectTimeout{500};
    std::chrono::milliseconds commandTimeout{2000};
    std::chrono::milliseconds retryInterval{250};
    std::size_t maxConnections = 16;
};

// The table in Redis, or why there is none: Redis cannot be reached now, or
// this build of the server has no Redis support. `log` hears once when Redis
// is lost and once when it is back.
Result<std::unique_ptr<ClientTable>> openRedisClientTable(RedisTableOptions options, ClientLimits limits,
                                                          std::function<void(const std::string&)> log);

}  // namespace quorva
