#include "redis_connection.h"

#include <hiredis.h>

#include <algorithm>
#include <iterator>
#include <sys/time.h>

namespace quorva {
namespace {

timeval toTimeval(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return tv;
}

// The client library's reasons in the server's language, where known.
struct Reason {
    const char* english;
    const char* german;
};
constexpr Reason reasons[] = {
    {"Connection refused", "Verbindung abgelehnt"},
    {"Resource temporarily unavailable", "keine Antwort in der Zeitgrenze"},
    {"timed out", "keine Antwort in der Zeitgrenze"},
    {"Server closed the connection", "Redis hat die Verbindung geschlossen"},
    {"Connection reset", "Verbindung zurückgesetzt"},
    {"No route to host", "keine Route zum Host"},
    {"Name or service not known", "der Name ist nicht auflösbar"},
    {"Temporary failure in name resolution", "der Name ist nicht auflösbar"},
    {"Broken pipe", "Verbindung unterbrochen"},
};

std::string germanReason(const char* text) {
    std::string reason = text ? text : "";
    for (const auto& r : reasons)
        if (reason.find(r.english) != std::string::npos) return r.german;
    return reason.empty() ? "unbekannter Fehler" : reason;
}

RedisValue copyReply(const redisReply& reply) {
    RedisValue value;
    switch (reply.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        value.kind = RedisValue::Kind::text;
        value.text.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_INTEGER:
        value.kind = RedisValue::Kind::integer;
        value.integer = reply.integer;
        break;
    case REDIS_REPLY_ARRAY:
        value.kind = RedisValue::Kind::list;
        for (std::size_t i = 0; i < reply.elements; ++i) value.items.push_back(copyReply(*reply.element[i]));
        break;
    default:
        break;
    }
    return value;
}

}  // namespace

// One hiredis context; broken for good after an I/O failure or a timeout.
class RedisConnection {
public:
    static Result<std::unique_ptr<RedisConnection>> open(const RedisPool::Options& o) {
        std::unique_ptr<RedisConnection> c(new RedisConnection);
        c->context_ = redisConnectWithTimeout(o.address.host.c_str(), o.address.port, toTimeval(o.connectTimeout));
        if (!c->context_) return Error{"kein Speicher für die Verbindung"};
        if (c->context_->err) return Error{germanReason(c->context_->errstr)};
        if (redisSetTimeout(c->context_, toTimeval(o.commandTimeout)) != REDIS_OK)
            return Error{germanReason(c->context_->errstr)};
        // A server that accepts but never answers counts as lost, too.
        RedisCommand hello = o.address.database ? RedisCommand{"SELECT", std::to_string(o.address.database)}
                                                : RedisCommand{"PING"};
        if (auto answered = c->run({hello}); !answered.ok()) return answered.error();
        return c;
    }
    ~RedisConnection() {
        if (context_) redisFree(context_);
    }

    bool broken() const { return context_->err != 0; }

    Result<std::vector<RedisValue>> run(const std::vector<RedisCommand>& commands) {
        for (const auto& command : commands) {
            std::vector<const char*> argv;
            std::vector<std::size_t> lengths;
            for (const auto& part : command) {
                argv.push_back(part.data());
                lengths.push_back(part.size());
            }
            if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
                REDIS_OK)
                return Error{germanReason(context_->errstr)};
        }
        std::vector<RedisValue> values;
        std::string failed;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            void* raw = nullptr;
            if (redisGetReply(context_, &raw) != REDIS_OK) return Error{germanReason(context_->errstr)};
            std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
            // Every reply is read, so the connection stays in step.
            if (reply->type == REDIS_REPLY_ERROR && failed.empty()) failed.assign(reply->str, reply->len);
            values.push_back(copyReply(*reply));
        }
        if (!failed.empty()) return Error{"Redis antwortet mit einem Fehler: " + failed};
        return values;
    }

private:
    RedisConnection() = default;
    redisContext* context_ = nullptr;
};

RedisPool::RedisPool(Options options) : options_(std::move(options)) {}

RedisPool::~RedisPool() = default;

Status RedisPool::probe() {
    auto opened = RedisConnection::open(options_);
    if (!opened.ok()) return opened.error();
    {
        std::lock_guard lock(mutex_);
        ++open_;
    }
    giveBack(std::move(opened.value()));
    return {};
}

bool RedisPool::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

Result<RedisPool::Taken> RedisPool::take() {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + options_.commandTimeout;
    while (idle_.empty() && open_ >= options_.maxConnections)
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.maxConnections)
            return Error{"alle Verbindungen zu Redis sind belegt"};
    if (!idle_.empty()) {
        Taken taken{std::move(idle_.back()), true};
        idle_.pop_back();
        return taken;
    }
    if (lost_ && Clock::now() < retryAt_) return Error{lostWhy_};
    ++open_;
    lock.unlock();
    auto opened = RedisConnection::open(options_);
    if (opened.ok()) return Taken{std::move(opened.value()), false};
    discard();
    noteLost(opened.message());
    return opened.error();
}

void RedisPool::giveBack(std::unique_ptr<RedisConnection> connection) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    freed_.notify_one();
}

void RedisPool::discard() {
    {
        std::lock_guard lock(mutex_);
        --open_;
    }
    freed_.notify_one();
}

void RedisPool::dropIdle() {
    std::vector<std::unique_ptr<RedisConnection>> stale;
    {
        std::lock_guard lock(mutex_);
        stale = std::move(idle_);
        idle_.clear();
        open_ -= stale.size();
    }
    freed_.notify_all();
}

void RedisPool::noteLost(const std::string& why) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = !lost_;
        lost_ = true;
        lostWhy_ = "Redis unter " + options_.address.text() + " ist nicht erreichbar: " + why;
        retryAt_ = Clock::now() + options_.retryInterval;
    }
    // The idle ones went to the same server: connect afresh when it is back.
    dropIdle();
    if (first && options_.log)
        options_.log("Redis unter " + options_.address.text() + " ist nicht erreichbar (" + why +
                     "); Anfragen werden mit 503 beantwortet, bis es wieder erreichbar ist");
}

void RedisPool::noteBack() {
    bool was = false;
    {
        std::lock_guard lock(mutex_);
        was = lost_;
        lost_ = false;
    }
    if (was && options_.log) options_.log("Redis unter " + options_.address.text() + " ist wieder erreichbar");
}

Result<std::vector<RedisValue>> RedisPool::run(const std::vector<RedisCommand>& commands) {
    // A pooled connection may have died with a server that has restarted
    // since: one more try on a fresh connection. Every command sent here is
    // safe to repeat.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto taken = take();
        if (!taken.ok()) return taken.error();
        auto answered = taken->connection->run(commands);
        if (!taken->connection->broken()) {
            giveBack(std::move(taken->connection));
            noteBack();
            return answered;
        }
        taken->connection.reset();
        discard();
        if (taken->reused && attempt == 0) {
            dropIdle();
            continue;
        }
        Error why = answered.ok() ? Error{"Verbindung unterbrochen"} : answered.error();
        noteLost(why.message);
        return why;
    }
    return Error{"Verbindung unterbrochen"};
}

Result<RedisValue> RedisPool::run(const RedisCommand& command) {
    auto values = run(std::vector<RedisCommand>{command});
    if (!values.ok()) return values.error();
    return std::move(values->front());
}

}  // namespace quorva
