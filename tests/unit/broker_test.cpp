#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/broker.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

// Every frame that comes with at most `wait` between two, the first within
// `firstWait` (a task that has just started may be slow on a busy machine).
std::vector<std::string> drain(BoundedQueue& queue, std::chrono::milliseconds wait = 200ms,
                               std::chrono::milliseconds firstWait = 0ms) {
    std::vector<std::string> out;
    std::string frame;
    if (queue.pop(frame, std::max(wait, firstWait)) != BoundedQueue::PopStatus::item) return out;
    out.push_back(frame);
    while (queue.pop(frame, wait) == BoundedQueue::PopStatus::item) out.push_back(frame);
    return out;
}

bool waitUntilEmpty(const Broker& broker) {
    for (int i = 0; i < 200 && broker.queuedFrames() > 0; ++i) std::this_thread::sleep_for(5ms);
    return broker.queuedFrames() == 0;
}

TEST(Broker, FramesHaveTheEventStreamFormat) {
    EXPECT_EQ(Broker::frame("log_added", R"({"a":1})"), "event: log_added\ndata: {\"a\":1}\n\n");
    EXPECT_EQ(Broker::keepAliveFrame, ": keep-alive\n\n");
}

TEST(Broker, TwoClientsEachGetEveryFrameInOrder) {
    Broker broker;
    auto a = broker.registerClient();
    auto b = broker.registerClient();
    std::vector<std::string> gotA, gotB;
    for (int i = 0; i < 30; ++i) {
        broker.Broadcast("n", std::to_string(i));
        // Readers keep up: never 10 frames behind.
        for (auto [queue, got] : {std::pair{a, &gotA}, std::pair{b, &gotB}}) {
            std::string frame;
            ASSERT_EQ(queue->pop(frame, 2s), BoundedQueue::PopStatus::item);
            got->push_back(frame);
        }
    }
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(gotA[i], Broker::frame("n", std::to_string(i)));
        EXPECT_EQ(gotB[i], Broker::frame("n", std::to_string(i)));
    }
}

TEST(Broker, StalledClientLosesFramesWhileOtherKeepsReceiving) {
    Broker broker;
    auto stalled = broker.registerClient();
    auto reader = broker.registerClient();
    std::vector<std::string> read;
    for (int i = 0; i < 25; ++i) {
        broker.Broadcast("n", std::to_string(i));
        std::string frame;
        ASSERT_EQ(reader->pop(frame, 2s), BoundedQueue::PopStatus::item);
        read.push_back(frame);
    }
    EXPECT_EQ(read.size(), 25u);
    // Frames 0..23 have been offered to both clients before the reader got
    // frame 24: the stalled queue is full with the oldest, 10..23 dropped.
    EXPECT_EQ(stalled->size(), Broker::clientCapacity);
    // Reading frees room, so frame 24, whose hand-out to the stalled client
    // may still be under way, can follow as an eleventh, never any other.
    auto kept = drain(*stalled, 50ms);
    ASSERT_GE(kept.size(), Broker::clientCapacity);
    ASSERT_LE(kept.size(), Broker::clientCapacity + 1);
    for (std::size_t i = 0; i < Broker::clientCapacity; ++i) EXPECT_EQ(kept[i], Broker::frame("n", std::to_string(i)));
    if (kept.size() > Broker::clientCapacity) {
        EXPECT_EQ(kept.back(), Broker::frame("n", "24"));
    }
}

TEST(Broker, PublishingWhileHeldUpKeepsAtMostOneHundred) {
    Broker broker(Broker::Start::later);  // the fan-out task is held up
    auto client = broker.registerClient();
    for (int i = 0; i < 150; ++i) broker.Broadcast("n", std::to_string(i));
    EXPECT_EQ(broker.queuedFrames(), Broker::messageCapacity);
    broker.start();
    auto got = drain(*client, 200ms, 5s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), Broker::frame("n", "0"));
    EXPECT_TRUE(waitUntilEmpty(broker));
}

TEST(Broker, UnregisteredClientIsClosedAndNoLongerCounted) {
    Broker broker;
    auto client = broker.registerClient();
    EXPECT_EQ(broker.clientCount(), 1u);
    broker.unregisterClient(client);
    EXPECT_EQ(broker.clientCount(), 0u);
    std::string frame;
    EXPECT_EQ(client->pop(frame, 10ms), BoundedQueue::PopStatus::closed);
}

TEST(Broker, StopClosesClientsAndLaterRegistrations) {
    Broker broker;
    auto before = broker.registerClient();
    broker.stop();
    auto after = broker.registerClient();
    std::string frame;
    EXPECT_EQ(before->pop(frame, 10ms), BoundedQueue::PopStatus::closed);
    EXPECT_EQ(after->pop(frame, 10ms), BoundedQueue::PopStatus::closed);
    broker.Broadcast("n", "{}");  // no effect, no hang
}

}  // namespace
}  // namespace quorva
