/*
 * Serves one browser's event stream from its own broker queue. handleEvents registers the queue
 * and gives the response two callbacks: one writes at most one frame per call, the other
 * unregisters the queue when the stream is finished. Both share ownership of the queue, but the
 * broker is held by reference and must outlive the stream.
 */
#include "core/event_stream.h"

#include "core/broker.h"

namespace quorva {
namespace {

constexpr std::chrono::seconds closedCheckInterval{1};

}  // namespace

void handleEvents(Broker& broker, std::chrono::milliseconds keepAliveInterval, StreamResponse& res) {
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("Connection", "keep-alive");
    res.setHeader("Access-Control-Allow-Origin", "*");
    auto client = broker.registerClient();
    auto nextKeepAlive = std::chrono::steady_clock::now() + keepAliveInterval;
    res.streamChunked(
        "text/event-stream",
        [client, keepAliveInterval, nextKeepAlive](BodySink& sink) mutable {
            // A page that has gone ends its stream (and frees its thread)
            // within a second, not only at the next write.
            if (!sink.writable()) return false;
            // One write per call; the library calls again while we return true.
            std::string frame;
            // With a keep-alive interval of 2.5 s and no events, the waits are about 1 s, 1 s and
            // 0.5 s, then the keep-alive is due.
            auto wait = std::min<std::chrono::steady_clock::duration>(nextKeepAlive - std::chrono::steady_clock::now(),
                                                                       closedCheckInterval);
            switch (client->pop(frame, wait)) {
                case BoundedQueue::PopStatus::item:
                    return sink.write(frame.data(), frame.size());
                case BoundedQueue::PopStatus::timeout:
                    if (std::chrono::steady_clock::now() < nextKeepAlive) return true;
                    // Counted from the previous deadline, not from now, so delays do not add up.
                    nextKeepAlive += keepAliveInterval;
                    return sink.write(Broker::keepAliveFrame.data(), Broker::keepAliveFrame.size());
                case BoundedQueue::PopStatus::closed:
                    // The broker closed the queue: done() ends the body properly, where returning
                    // false would abort it.
                    sink.done();
                    return true;
            }
            return false;
        },
        [&broker, client](bool) { broker.unregisterClient(client); });
}

std::vector<Route> eventRoutes(Broker& broker, std::chrono::milliseconds keepAliveInterval) {
    return {{.path = "/api/events", .stream = [&broker, keepAliveInterval](const StreamRequest&, StreamResponse& res) {
                 handleEvents(broker, keepAliveInterval, res);
             }}};
}

}  // namespace quorva
