#include "redis_client_table.h"

#include <algorithm>

#include "redis_connection.h"
#include "core/limit_key.h"

namespace quorva {
namespace {

// Redis's clock in milliseconds, expired members dropped from the sets
// (KEYS 2..), the id's owner and group read (KEYS[1]), and the verdict.
// KEYS: the id's record, its group's set, the ids of its source's limit key,
// all ids, the ids of its source's network. ARGV: prefix, id, group, source,
// expiry in ms, per address, per group, total, per network, the source's
// limit key. When the table is full, `evict` names the client that gives
// way: one of an address that holds more than the newcomer would, first
// one that never passed the reachability check, of the fullest such
// address, then the least recently registered of the fullest address. The
// limit keys that hold ids are `<prefix>addrs`, scored by their last
// registration; `<prefix>unchecked:<key>` are a key's ids that did not pass.
constexpr const char* admission = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local cutoff = '(' .. (now - tonumber(ARGV[5]))
for i = 2, #KEYS do redis.call('ZREMRANGEBYSCORE', KEYS[i], '-inf', cutoff) end
local known = redis.call('HMGET', KEYS[1], 'owner', 'group')
local owner, oldGroup = known[1], known[2]
-- An id is owned exactly as long as its group lists it: the record's own
-- expiry may lag the group's by a millisecond.
if owner then
  local seen = redis.call('ZSCORE', ARGV[1] .. 'group:' .. oldGroup, ARGV[2])
  if not seen or tonumber(seen) < now - tonumber(ARGV[5]) then owner = nil end
end
local verdict = 'accepted'
local evict = nil
if owner and owner ~= ARGV[4] then
  verdict = 'claimed'
elseif not (owner and oldGroup == ARGV[3]) and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[7]) then
  verdict = 'groupFull'
elseif not owner and redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[6]) then
  verdict = 'addressFull'
elseif not owner and redis.call('ZCARD', KEYS[5]) >= tonumber(ARGV[9]) then
  verdict = 'networkFull'
elseif not owner and redis.call('ZCARD', KEYS[4]) >= tonumber(ARGV[8]) then
  verdict = 'full'
  local room = redis.call('ZCARD', KEYS[3]) + 1
  local addrs = ARGV[1] .. 'addrs'
  redis.call('ZREMRANGEBYSCORE', addrs, '-inf', cutoff)
  local fullest, most, unchecked, uncheckedMost = nil, 0, nil, 0
  for _, key in ipairs(redis.call('ZRANGE', addrs, 0, -1)) do
    local held = ARGV[1] .. 'addr:' .. key
    redis.call('ZREMRANGEBYSCORE', held, '-inf', cutoff)
    local n = redis.call('ZCARD', held)
    if n > room then
      if n > most then fullest, most = key, n end
      local u = ARGV[1] .. 'unchecked:' .. key
      redis.call('ZREMRANGEBYSCORE', u, '-inf', cutoff)
      if n > uncheckedMost and redis.call('ZCARD', u) > 0 then unchecked, uncheckedMost = key, n end
    end
  end
  if unchecked then
    evict = redis.call('ZRANGE', ARGV[1] .. 'unchecked:' .. unchecked, 0, 0)[1]
  elseif fullest then
    evict = redis.call('ZRANGE', ARGV[1] .. 'addr:' .. fullest, 0, 0)[1]
  end
  if evict then verdict = 'accepted' end
end
)lua";

constexpr const char* admitTail = "return verdict\n";

// ARGV[11]: the peer's JSON, ARGV[12]: '1' when it passed the reachability
// check, ARGV[13]: the source's network. An owner's update may move the id
// into another group: a client belongs to one group at a time.
constexpr const char* storeTail = R"lua(
if verdict ~= 'accepted' then return verdict end
if evict then
  local gone = redis.call('HMGET', ARGV[1] .. 'client:' .. evict, 'group', 'key', 'net')
  if gone[1] then redis.call('ZREM', ARGV[1] .. 'group:' .. gone[1], evict) end
  if gone[2] then
    redis.call('ZREM', ARGV[1] .. 'addr:' .. gone[2], evict)
    redis.call('ZREM', ARGV[1] .. 'unchecked:' .. gone[2], evict)
  end
  if gone[3] then redis.call('ZREM', ARGV[1] .. 'net:' .. gone[3], evict) end
  redis.call('ZREM', KEYS[4], evict)
  redis.call('DEL', ARGV[1] .. 'client:' .. evict)
end
if owner and oldGroup ~= ARGV[3] then redis.call('ZREM', ARGV[1] .. 'group:' .. oldGroup, ARGV[2]) end
redis.call('HSET', KEYS[1], 'owner', ARGV[4], 'group', ARGV[3], 'peer', ARGV[11], 'key', ARGV[10], 'net', ARGV[13])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
for i = 2, #KEYS do
  redis.call('ZADD', KEYS[i], now, ARGV[2])
  redis.call('PEXPIRE', KEYS[i], ARGV[5])
end
local unchecked = ARGV[1] .. 'unchecked:' .. ARGV[10]
if ARGV[12] == '1' then
  redis.call('ZREM', unchecked, ARGV[2])
else
  redis.call('ZADD', unchecked, now, ARGV[2])
  redis.call('PEXPIRE', unchecked, ARGV[5])
end
redis.call('ZADD', ARGV[1] .. 'addrs', now, ARGV[10])
redis.call('PEXPIRE', ARGV[1] .. 'addrs', ARGV[5])
return verdict
)lua";

// KEYS[1]: the group's set. ARGV: prefix, expiry in ms. The members' JSON,
// by id.
constexpr const char* listing = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. (now - tonumber(ARGV[2])))
local ids = redis.call('ZRANGE', KEYS[1], 0, -1)
table.sort(ids)
local out = {}
for _, id in ipairs(ids) do
  local peer = redis.call('HGET', ARGV[1] .. 'client:' .. id, 'peer')
  if peer then out[#out + 1] = peer end
end
return out
)lua";

struct VerdictName {
    const char* name;
    ClientVerdict verdict;
};
constexpr VerdictName verdicts[] = {
    {"accepted", ClientVerdict::accepted}, {"claimed", ClientVerdict::claimed},
    {"addressFull", ClientVerdict::addressFull}, {"networkFull", ClientVerdict::networkFull},
    {"groupFull", ClientVerdict::groupFull},
    {"full", ClientVerdict::full},
};

Result<ClientVerdict> readVerdict(const Result<RedisValue>& reply) {
    if (!reply.ok()) return reply.error();
    for (const auto& v : verdicts)
        if (reply->text == v.name) return v.verdict;
    return Error{"unerwartete Antwort von Redis: " + reply->text};
}

Result<std::vector<DiscoveredPeer>> readMembers(const RedisValue& reply) {
    std::string list = "[";
    for (const auto& item : reply.items) {
        if (list.size() > 1) list += ',';
        list += item.text;
    }
    list += ']';
    return decodePeerList(list);
}

class RedisClientTable final : public ClientTable {
public:
    RedisClientTable(RedisTableOptions options, ClientLimits limits, std::function<void(const std::string&)> log)
        : prefix_(options.prefix), limits_(limits),
          pool_(RedisPool::Options{options.address, options.connectTimeout, options.commandTimeout,
                                   options.retryInterval, options.maxConnections, std::move(log)}) {}

    Status start() { return pool_.probe(); }

    Result<ClientVerdict> admit(const std::string& group, const std::string& id, const std::string& source,
                                Clock::time_point) override {
        return readVerdict(pool_.run(admissionCommand(admitTail, group, id, source)));
    }

    Result<ClientVerdict> store(const std::string& group, DiscoveredPeer peer, const std::string& source,
                                Clock::time_point) override {
        auto command = admissionCommand(storeTail, group, peer.ID, source);
        std::string json;
        appendPeerJson(json, peer);
        command.push_back(std::move(json));
        command.push_back(peer.IsBidirectional ? "1" : "0");
        command.push_back(networkKey(source));
        return readVerdict(pool_.run(command));
    }

    Result<std::vector<DiscoveredPeer>> members(const std::string& group, Clock::time_point) override {
        auto reply = pool_.run(listCommand(group));
        if (!reply.ok()) return reply.error();
        return readMembers(reply.value());
    }

    Result<Groups> all(Clock::time_point) override;

    Result<std::size_t> size() override {
        auto reply = pool_.run(RedisCommand{"ZCARD", prefix_ + "clients"});
        if (!reply.ok()) return reply.error();
        return static_cast<std::size_t>(reply->integer);
    }

    bool reachable() override { return pool_.run(RedisCommand{"PING"}).ok(); }
    bool lost() const override { return pool_.lost(); }

private:
    std::string expiryMs() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limits_.expiry).count());
    }

    RedisCommand admissionCommand(const char* tail, const std::string& group, const std::string& id,
                                   const std::string& source) const {
        const std::string key = limitKey(source);
        return {"EVAL", std::string(admission) + tail, "5", prefix_ + "client:" + id, prefix_ + "group:" + group,
                prefix_ + "addr:" + key, prefix_ + "clients", prefix_ + "net:" + networkKey(source), prefix_, id,
                group, source, expiryMs(), std::to_string(limits_.perAddress), std::to_string(limits_.perGroup),
                std::to_string(limits_.total), std::to_string(limits_.perNetwork), key};
    }

    RedisCommand listCommand(const std::string& group) const {
        return {"EVAL", listing, "1", prefix_ + "group:" + group, prefix_, expiryMs()};
    }

    // The names of the groups held, at most as many as there may be clients.
    Result<std::vector<std::string>> groupNames();

    std::string prefix_;
    ClientLimits limits_;
    RedisPool pool_;
};

Result<std::vector<std::string>> RedisClientTable::groupNames() {
    const std::string head = prefix_ + "group:";
    std::vector<std::string> names;
    std::string cursor = "0";
    do {
        auto reply = pool_.run(RedisCommand{"SCAN", cursor, "MATCH", head + "*", "COUNT", "1000"});
        if (!reply.ok()) return reply.error();
        if (reply->items.size() != 2) return Error{"unerwartete Antwort von Redis auf SCAN"};
        cursor = reply->items[0].text;
        for (const auto& key : reply->items[1].items) names.push_back(key.text.substr(head.size()));
    } while (cursor != "0" && names.size() < limits_.total);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > limits_.total) names.resize(limits_.total);
    return names;
}

Result<ClientTable::Groups> RedisClientTable::all(Clock::time_point) {
    auto names = groupNames();
    if (!names.ok()) return names.error();
    std::vector<RedisCommand> lists;
    for (const auto& name : names.value()) lists.push_back(listCommand(name));
    auto replies = pool_.run(lists);
    if (!replies.ok()) return replies.error();
    Groups groups;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        auto members = readMembers(replies.value()[i]);
        if (!members.ok()) return members.error();
        if (!members->empty()) groups.emplace_back(names.value()[i], std::move(members.value()));
    }
    return groups;
}

}  // namespace

Result<std::unique_ptr<ClientTable>> openRedisClientTable(RedisTableOptions options, ClientLimits limits,
                                                          std::function<void(const std::string&)> log) {
    const std::string where = options.address.text();
    auto table = std::make_unique<RedisClientTable>(std::move(options), limits, std::move(log));
    if (auto started = table->start(); !started.ok())
        return Error{"Redis unter " + where + " ist nicht erreichbar (" + started.message() +
                     "). Läuft redis-server, und stimmt die Adresse hinter --redis?"};
    return std::unique_ptr<ClientTable>(std::move(table));
}

}  // namespace quorva
