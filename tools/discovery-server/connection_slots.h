// The connections the discovery server serves at a time: at most so many
// from one source address, so that one host can never take the slots of
// everybody else, and at most so many from all addresses together, which
// only protects the machine. Each connection is served on a thread of its
// own that holds its slot until the connection ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "core/per_address.h"

namespace quorva {

class ConnectionSlots {
public:
    ConnectionSlots(std::size_t perAddress, std::size_t total);

    // A slot for a connection from `address`. Refused at once when the
    // address holds its share already; while every slot is taken, waits for
    // one until `stopping` says so, and is then refused for the total.
    QuotaGrant take(const std::string& address, const std::function<bool()>& stopping);

    // Serves on a thread of its own, holding `slot` until `serve` returns.
    void run(QuotaTicket slot, std::function<void()> serve);

    // Waits until every connection handed to run() has ended.
    void waitIdle();

private:
    void finished();

    AddressQuota quota_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
};

}  // namespace quorva
