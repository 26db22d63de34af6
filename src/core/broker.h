// The event broker: publishers hand it (event name, one-line JSON) without
// ever waiting; its own task fans each frame out to one small queue per
// connected browser. A full queue drops the frame, so a stalled browser can
// neither slow the publishers nor the other browsers.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/bounded_queue.h"

namespace quorva {

class Broker {
public:
    static constexpr std::size_t messageCapacity = 100;
    static constexpr std::size_t clientCapacity = 10;

    using ClientQueue = std::shared_ptr<BoundedQueue>;

    enum class Start { now, later };
    explicit Broker(Start start = Start::now);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Builds the frame and queues it; drops it when 100 frames are waiting.
    void Broadcast(std::string_view event, std::string_view data);

    // A new client queue, already receiving frames.
    ClientQueue registerClient();
    // Removes the queue and closes it.
    void unregisterClient(const ClientQueue& client);

    // Starts the fan-out task (for a broker built with Start::later).
    void start();
    // Ends the fan-out task and closes every client queue.
    void stop();

    std::size_t clientCount() const;
    std::size_t queuedFrames() const { return messages_.size(); }

    static std::string frame(std::string_view event, std::string_view data);
    static constexpr std::string_view keepAliveFrame = ": keep-alive\n\n";

private:
    void listen();

    BoundedQueue messages_{messageCapacity};
    mutable std::mutex mutex_;  // guards clients_
    std::set<ClientQueue> clients_;
    bool stopped_ = false;
    std::thread task_;
};

}  // namespace quorva
