// The receiver's limits on a streamed file: a trickle ends after the
// progress window, and running transfers reserve their remaining bytes of
// the free space.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "integration/stream_transfer_fixture.h"
#include "peer/file_stream.h"
#include "peer/running_transfers.h"
#include "support/test_support.h"

namespace quorva::stream_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// B with a short progress window and a free space the test sets.
class StreamLimits : public StreamTransfer {
protected:
    StreamLimits() {
        tuneB = [this](EngineOptions& options) {
            options.streamProgress = {700ms, 64 << 10};
            options.freeSpace = [this](const fs::path&) -> std::optional<std::uint64_t> { return freeBytes.load(); };
        };
    }
    std::atomic<std::uint64_t> freeBytes{std::uint64_t(1) << 40};
};

TEST_F(StreamLimits, TrickleEndsAfterTheProgressWindow) {
    struct Case {
        const char* name;
        std::function<std::string(int)> piece;  // the bytes sent at step i
    } cases[] = {
        {"one-byte chunks", [](int) { return chunkBytes("x"); }},
        {"one chunk byte by byte", [](int i) { return i == 0 ? std::string("\0\x10\0\0", 4) : std::string("x"); }},
    };
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawPeer peer(b->peerListener().port(), "127.0.0.2");
        peer.send(streamOffer("langsam.bin", 100 * MiB, "uuid-trickle", "trickle-" + std::to_string(nth)));
        EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::acknowledged);
        acceptNext(nth++);
        EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::accepted);
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (int i = 0; !stop; ++i) {
                peer.sendRaw(c.piece(i));
                std::this_thread::sleep_for(50ms);
            }
        });
        auto verdict = peer.read(10s);
        stop = true;
        trickle.join();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->Status, streamStatus::failed);
        EXPECT_NE(decodeReason(verdict->TextContent.value_or("")).find("nicht voran"), std::string::npos);
        EXPECT_TRUE(test::waitFor([&] { return b->runningTransfers().size() == 0; }));
        EXPECT_TRUE(test::waitFor([&] { return !hasPartialFile(b->downloadsDir()); }));
    }
}

// Two offers that each fit the free space alone: the second is refused once
// the first runs, whether it came before or after that acceptance, and the
// refusal names no figures.
TEST_F(StreamLimits, RunningTransfersReserveTheirRemainingBytes) {
    freeBytes = 100 * MiB;
    struct Case {
        bool secondOfferedAfterAcceptance;
    } cases[] = {{true}, {false}};
    // Accepted by id: the two offers' events may come in either order.
    auto accept = [&](const std::string& id) {
        EXPECT_TRUE(test::waitFor([&] { return postRequestId(*b, "/api/accept", id) == 200; })) << id;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondOfferedAfterAcceptance ? "offered after" : "offered before");
        // The case before has let its reservation go: its peers have gone.
        ASSERT_TRUE(test::waitFor([&] { return b->runningTransfers().size() == 0; }));
        std::string tag = std::to_string(n++);
        test::RawPeer first(b->peerListener().port(), "127.0.0.2");
        test::RawPeer second(b->peerListener().port(), "127.0.0.3");
        first.send(streamOffer("eins" + tag + ".bin", 60 * MiB, "uuid-eins", "space-a" + tag));
        EXPECT_EQ(test::checked(first.read()).Status, streamStatus::acknowledged);
        if (c.secondOfferedAfterAcceptance) {
            accept("space-a" + tag);
            EXPECT_EQ(test::checked(first.read()).Status, streamStatus::accepted);
        }
        second.send(streamOffer("zwei" + tag + ".bin", 60 * MiB, "uuid-zwei", "space-b" + tag));
        EXPECT_EQ(test::checked(second.read()).Status, streamStatus::acknowledged);
        if (!c.secondOfferedAfterAcceptance) {
            accept("space-a" + tag);
            EXPECT_EQ(test::checked(first.read()).Status, streamStatus::accepted);
            accept("space-b" + tag);
        }
        auto verdict = test::checked(second.read());
        EXPECT_EQ(verdict.Status, streamStatus::failed);
        EXPECT_EQ(decodeReason(verdict.TextContent.value_or("")), "Nicht genug freier Speicherplatz beim Empfänger");
    }
    EXPECT_TRUE(test::waitFor([&] { return b->runningTransfers().size() == 0; }));
}

}  // namespace
}  // namespace quorva::stream_test
