// The Windows build of the server: no Redis client library there, so the
// table lives in memory only.
#include "redis_client_table.h"

namespace quorva {

Result<std::unique_ptr<ClientTable>> openRedisClientTable(RedisTableOptions, ClientLimits,
                                                          std::function<void(const std::string&)>) {
    return Error{"--redis ist in der Windows-Ausgabe von quorva-discovery nicht verfügbar; "
                 "mehrere Instanzen mit Redis laufen unter Linux"};
}

}  // namespace quorva
