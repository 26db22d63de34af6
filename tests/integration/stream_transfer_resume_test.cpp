// A cut transfer resumes where it stopped, cuts and cancels at random
// points leave nothing behind, and kept partial files are swept and shown
// to the page.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "integration/stream_transfer_fixture.h"
#include "peer/file_stream.h"
#include "peer/partial_files.h"
#include "support/test_support.h"

namespace quorva::stream_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(StreamTransfer, CutTransferResumesWhereItStopped) {
    TestFile file(streamedFile);
    Upload cut(endpointB);
    cut.beforeBytes = [](std::size_t at) { return at < 24 * MiB; };
    auto first = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, cut); });
    acceptNext(0);
    first.get();
    auto downloads = b->downloadsDir();
    ASSERT_TRUE(test::awaitLogLine(*b, test::LogLinePrefix{"[Warning] Verbindung während der Übertragung von 'video.mp4'"}, 10s));
    EXPECT_TRUE(hasPartialFile(downloads));

    auto second = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, Upload(endpointB)); });
    acceptNext(1);
    auto res = test::checked(second.get());
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(digestOf(downloads / "video.mp4"), file.digest());
    EXPECT_FALSE(hasPartialFile(downloads));
    // The second attempt sent only what was missing.
    auto lines = b->log().lines();
    std::size_t resumedAt = 0;
    for (const auto& line : lines) {
        auto at = line.find("bei Byte ");
        if (at != std::string::npos) resumedAt = std::stoull(line.substr(at + 9));
    }
    EXPECT_GT(resumedAt, 16 * MiB);
    EXPECT_LE(resumedAt, 24 * MiB);
}

// Offers never scan the storage folder more than once per sweep interval;
// with no interval every offer sweeps, and a stale partial file goes.
TEST(PartialFileSweep, AtStartAndAtMostOncePerInterval) {
    struct Case {
        std::chrono::milliseconds interval;
        int folderFiles;
        std::uint64_t sweepsAfterOffers;  // the one at start included
    } cases[] = {{60s, 30'000, 1}, {0ms, 10, 21}};
    for (const auto& c : cases) {
        test::TempDir home;
        auto options = test::testEngineOptions(home.path());
        options.partialSweepInterval = c.interval;
        Engine engine(options);
        ASSERT_FALSE(engine.start());
        EXPECT_EQ(engine.partialFiles().sweeps(), 1u);
        auto dir = engine.downloadsDir();
        for (int i = 0; i < c.folderFiles; ++i) std::ofstream(dir / ("datei" + std::to_string(i) + ".dat"));
        auto stale = dir / ".quorva-partial-0000000000000000";
        test::writeFile(stale, "alt");
        fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
        for (int i = 0; i < 20; ++i) {
            // Each offer from an address of its own, so the rate per address
            // for offers does not refuse them before they reach the sweep.
            test::RawPeer peer(engine.peerListener().port(), "127.0.0." + std::to_string(2 + i));
            std::string id = std::to_string(i);
            peer.send(streamOffer(id + ".bin", 50 * MiB, "uuid-scan", "scan-" + id));
            EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::acknowledged);
        }
        EXPECT_TRUE(test::waitFor([&] { return engine.runningTransfers().size() == 0; }));
        EXPECT_EQ(engine.partialFiles().sweeps(), c.sweepsAfterOffers);
        EXPECT_EQ(fs::exists(stale), c.sweepsAfterOffers == 1);
    }
}

// The page's figures of kept partial files, and their removal, which spares
// the one a running transfer writes.
TEST_F(StreamTransfer, PartialFilesApiCountsAndRemovesTheUnused) {
    auto dir = b->downloadsDir();
    test::writeFile(dir / ".quorva-partial-aaaa", std::string(1000, 'a'));
    test::writeFile(dir / ".quorva-partial-bbbb", std::string(500, 'b'));
    httplib::Client c("127.0.0.1", b->httpPort());
    auto figures = [&] { return test::checked(c.Get("/api/partial-files")).body; };
    EXPECT_EQ(figures(), "{\"count\":2,\"bytes\":1500,\"inUse\":0}\n");

    test::RawPeer peer(b->peerListener().port(), "127.0.0.2");
    peer.send(streamOffer("laufend.bin", 10 * MiB, "uuid-api", "api-1"));
    EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::acknowledged);
    acceptNext(0);
    EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::accepted);
    peer.sendRaw(chunkBytes(std::string(100'000, 'c')));
    EXPECT_TRUE(test::waitFor([&] { return figures() == "{\"count\":3,\"bytes\":101500,\"inUse\":1}\n"; }))
        << figures();

    auto removed = test::checked(c.Post("/api/partial-files/remove", "", "application/json"));
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, "{\"removed\":2,\"bytes\":1500}\n");
    EXPECT_EQ(figures(), "{\"count\":1,\"bytes\":100000,\"inUse\":1}\n");
    EXPECT_EQ(test::checked(c.Post("/api/partial-files", "", "application/json")).status, 405);
    EXPECT_EQ(test::checked(c.Get("/api/partial-files/remove")).status, 405);
}

std::size_t entriesIn(const char* dir) {
    std::size_t n = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) ++n;
    return n;
}

// Both ends hand a streamed file's bytes to a worker thread through a ring
// of buffers. Transfers cut off or cancelled at random points (by the
// browser, by the sender, by the receiver) leave no thread and no open
// file behind, and whatever partial file a cut kept still ends, resumed,
// as exactly the file.
TEST_F(StreamTransfer, CutsAndCancelsAtRandomPointsLeakNothingAndResumeWhole) {
    enum class Stop { uploadCut, senderCancels, receiverCancels };
    const std::size_t threads = entriesIn("/proc/self/task"), fds = entriesIn("/proc/self/fd");
    TestFile file(streamedFile);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Every thread a transfer started has ended: the previous transfer is
    // over on both sides.
    auto threadsEnded = [&] { return test::waitFor([&] { return entriesIn("/proc/self/task") <= threads; }, 20s); };
    std::size_t nth = 0, requests = 0;
    for (Stop stop : {Stop::uploadCut, Stop::senderCancels, Stop::uploadCut, Stop::receiverCancels, Stop::uploadCut}) {
        std::string id = "random-" + std::to_string(nth);
        std::size_t at = std::uniform_int_distribution<std::size_t>(6 * MiB, streamedFile - MiB)(random);
        SCOPED_TRACE("round " + std::to_string(nth++) + " stops at byte " + std::to_string(at));
        ASSERT_TRUE(threadsEnded()) << entriesIn("/proc/self/task") << " threads, " << threads << " before";
        Upload up(endpointB);
        up.requestID = id;
        bool done = false;
        // The stop comes once the receiver took the file.
        std::promise<void> accepted;
        std::shared_future<void> decided = accepted.get_future().share();
        up.beforeBytes = [&](std::size_t offset) {
            if (offset < at || done) return true;
            done = true;
            EXPECT_EQ(decided.wait_for(20s), std::future_status::ready);
            if (stop == Stop::uploadCut) return false;
            int status = cancel(stop == Stop::senderCancels ? *a : *b, id);
            EXPECT_TRUE(status == 200 || status == 404) << status;  // 404: a resume had sent the rest
            return true;
        };
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        acceptNext(requests++);
        accepted.set_value();
        sent.get();
    }
    ASSERT_TRUE(threadsEnded()) << entriesIn("/proc/self/task") << " threads, " << threads << " before";
    auto last = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, Upload(endpointB)); });
    acceptNext(requests);
    auto res = test::checked(last.get());
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(digestOf(b->downloadsDir() / "video.mp4"), file.digest());
    EXPECT_FALSE(hasPartialFile(b->downloadsDir()));
    EXPECT_TRUE(threadsEnded()) << entriesIn("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(test::waitFor([&] { return entriesIn("/proc/self/fd") <= fds; }, 10s))
        << entriesIn("/proc/self/fd") << " open files, " << fds << " before";
}

}  // namespace
}  // namespace quorva::stream_test
