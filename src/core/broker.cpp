/*
 * Fans event frames out from publishers to client queues. Broadcast offers a formatted frame to
 * messages_, and the thread in listen() pops it and offers it to each registered queue under
 * mutex_. Closing messages_ in stop() is what ends that thread.
 */
#include "core/broker.h"

#include <chrono>

namespace quorva {

Broker::Broker(Start start) {
    if (start == Start::now) this->start();
}

Broker::~Broker() { stop(); }

void Broker::start() {
    if (!task_.joinable()) task_ = std::thread([this] { listen(); });
}

void Broker::stop() {
    messages_.close();
    // Joined before mutex_ is taken: listen() locks it for each frame, so joining under the lock
    // could deadlock.
    if (task_.joinable()) task_.join();
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& client : clients_) client->close();
    clients_.clear();
}

std::string Broker::frame(std::string_view event, std::string_view data) {
    std::string out;
    // The 16 is the fixed text: 7 for "event: ", 7 for the line break and "data: ", 2 for the
    // closing breaks.
    out.reserve(event.size() + data.size() + 16);
    out += "event: ";
    out += event;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

void Broker::Broadcast(std::string_view event, std::string_view data) {
    messages_.tryPush(frame(event, data));
}

Broker::ClientQueue Broker::registerClient() {
    auto client = std::make_shared<BoundedQueue>(clientCapacity);
    std::lock_guard lock(mutex_);
    // stop() has already emptied clients_, so a late client gets a closed queue.
    if (stopped_) client->close();
    else clients_.insert(client);
    return client;
}

void Broker::unregisterClient(const ClientQueue& client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
    client->close();
}

std::size_t Broker::clientCount() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

void Broker::listen() {
    std::string frame;
    for (;;) {
        auto status = messages_.pop(frame, std::chrono::hours(24));
        if (status == BoundedQueue::PopStatus::closed) return;
        if (status != BoundedQueue::PopStatus::item) continue;
        std::lock_guard lock(mutex_);
        for (const auto& client : clients_) client->tryPush(frame);
    }
}

}  // namespace quorva
