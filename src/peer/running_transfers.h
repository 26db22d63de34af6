// Streamed transfers in progress, in both directions, by request id: the
// cancel API finds them here, and their progress goes out as throttled
// events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorva {

class Broker;

enum class TransferDirection { in, out };

struct RunningTransfer {
    std::string requestID;
    TransferDirection direction = TransferDirection::in;
    std::string fileName;
    std::string peer;  // the other side's device name
    std::uint64_t total = 0;
    // Set by cancel(); the transfer's loop checks it between two chunks.
    std::atomic<bool> cancelled{false};
    // Set by RunningTransfers::finish(): from here on the transfer ends as
    // it is and a cancel is refused. Guarded by the registry's lock.
    bool finishing = false;
};

class RunningTransfers {
public:
    // Registers a transfer; `onCancel` runs when it is cancelled, to wake a
    // transfer that waits rather than moves bytes. It runs under this
    // registry's lock and must not call back into it.
    void add(const std::shared_ptr<RunningTransfer>& transfer, std::function<void()> onCancel = {});
    // Removes `transfer` only: a newer one with the same id stays.
    void remove(const std::shared_ptr<RunningTransfer>& transfer);
    enum class CancelResult { cancelled, finishing, notFound };
    // Marks the transfer cancelled and runs its callback, unless it already
    // finishes (see finish()).
    CancelResult cancel(const std::string& requestID);
    // Claims the end of the transfer before its last step (storing the file,
    // sending its end): false when a cancel came first. Either the cancel or
    // the end wins, never both.
    bool finish(RunningTransfer& transfer);
    std::size_t size() const;

private:
    struct Entry {
        std::shared_ptr<RunningTransfer> transfer;
        std::function<void()> onCancel;
    };
    mutable std::mutex lock_;
    std::map<std::string, Entry> running_;
};

// Publishes "transfer_progress" at most ten times a second, and always the
// final figure.
class ProgressReporter {
public:
    ProgressReporter(Broker& broker, const RunningTransfer& transfer) : broker_(broker), transfer_(transfer) {}
    void report(std::uint64_t bytes);

private:
    Broker& broker_;
    const RunningTransfer& transfer_;
    std::chrono::steady_clock::time_point last_{};
};

// Publishes "transfer_cancelled"; `byRemote` when the other side cancelled.
void publishCancelled(Broker& broker, const RunningTransfer& transfer, bool byRemote);
// "transfer_failed": the transfer ended on this side for `reason` (German);
// `partialKept` when what arrived stays for a resume.
void publishFailed(Broker& broker, const RunningTransfer& transfer, const std::string& reason, bool partialKept);

}  // namespace quorva
