// Where the shared client table lives: redis://host[:port][/db]. The host
// is a name, an IPv4 address or an IPv6 address in brackets; the port
// defaults to 6379 and the database to 0. Anything else in the text (a
// user, a password, a query, a path beyond the database) is refused rather
// than ignored, so a mistyped address never reaches another database.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorva {

struct RedisAddress {
    std::string host;
    int port = 6379;
    int database = 0;

    // "host:port/db", for messages.
    std::string text() const;
};

Result<RedisAddress> parseRedisAddress(std::string_view url);

}  // namespace quorva
