// Incoming transfers that wait for the user's decision, by request id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/large_buffer.h"

namespace quorva {

// What the user (or a cancel, or the engine stopping) decided.
enum class Decision { accepted, declined };

// Holds at most one decision; offers never wait, and the first one counts.
class DecisionMailbox {
public:
    void offer(Decision decision);
    // The decision, or nullopt when `limit` passed first.
    std::optional<Decision> waitFor(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Decision> decision_;
};

struct PendingTransfer {
    std::string RequestID;
    std::string DeviceName;
    std::string FileName;            // the display name
    platform::LargeBuffer FileData;  // decoded content of a file or image
    DecisionMailbox ResponseChan;
    // What the page shows of the request.
    std::string Type;           // the packet's type ("file" for a streamed one)
    std::int64_t Size = 0;      // the size announced with the dialog
    std::string TextContent;    // the whole text of a snippet or station
    std::uint64_t Sequence = 0;  // the order of arrival, set by insert()
    // Whether the request came over an encrypted connection, and what this
    // device knows of its sender (a stable code: "new", "verified", ...);
    // the page shows a request without them as unencrypted. A plain
    // request that claims a pinned device's id names that device here.
    bool Encrypted = false;
    std::string DeviceState;
    std::string Impersonates;
};

class PendingTransfers {
public:
    // A new entry with an id already present replaces the old one.
    void insert(const std::shared_ptr<PendingTransfer>& transfer);
    // Removes `transfer` only: a newer request with the same id stays.
    void remove(const std::shared_ptr<PendingTransfer>& transfer);

    enum class OfferResult { offered, notFound };
    // Offers the decision to the waiting request.
    OfferResult offerDecision(const std::string& requestID, Decision decision);

    // Every waiting request, the oldest first.
    std::vector<std::shared_ptr<PendingTransfer>> waiting() const;
    // The waiting request with this id, if any.
    std::shared_ptr<PendingTransfer> find(const std::string& requestID) const;

    // Declines every waiting request (used when the engine stops).
    void declineAll();
    std::size_t size() const;

private:
    mutable std::mutex pendingLock_;
    std::map<std::string, std::shared_ptr<PendingTransfer>> pendingTransfers_;
    std::uint64_t arrivals_ = 0;
};

}  // namespace quorva
