// A few connections to one Redis server, with a time limit on everything:
// connecting, and every command, so a stalled Redis holds a server thread
// for that long at most, never for good. The pool notices when Redis is
// lost (one log line), answers at once with the error while it is, tries
// again now and then on its own, and notices when it is back (one line).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "redis_address.h"

namespace quorva {

// One reply, copied out of the client library's.
struct RedisValue {
    enum class Kind { nil, text, integer, list };
    Kind kind = Kind::nil;
    std::string text;  // a bulk string or a status
    long long integer = 0;
    std::vector<RedisValue> items;
};

using RedisCommand = std::vector<std::string>;

class RedisConnection;

class RedisPool {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        RedisAddress address;
        std::chrono::milliseconds connectTimeout{500};
        std::chrono::milliseconds commandTimeout{2000};
        // While Redis is lost: how long calls fail at once before one tries
        // to connect again.
        std::chrono::milliseconds retryInterval{250};
        std::size_t maxConnections = 16;
        std::function<void(const std::string&)> log;
    };

    explicit RedisPool(Options options);
    ~RedisPool();
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    // Connects once, without noting a failure as a loss: for the start.
    Status probe();
    // Sends the commands in one go and reads their replies in order. An
    // error reply fails the whole call; so does a lost connection.
    Result<std::vector<RedisValue>> run(const std::vector<RedisCommand>& commands);
    Result<RedisValue> run(const RedisCommand& command);
    bool lost() const;

private:
    struct Taken {
        std::unique_ptr<RedisConnection> connection;
        bool reused = false;
    };
    Result<Taken> take();
    void giveBack(std::unique_ptr<RedisConnection> connection);
    void discard();
    // Closes the idle connections, which a restarted server has cut.
    void dropIdle();
    void noteLost(const std::string& why);
    void noteBack();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<RedisConnection>> idle_;
    std::size_t open_ = 0;
    bool lost_ = false;
    std::string lostWhy_;
    Clock::time_point retryAt_{};
};

}  // namespace quorva
