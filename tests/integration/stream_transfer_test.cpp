// Files of any size between two engines on loopback: streamed with flat
// memory, still one classic packet when they fit, refused by a client that
// knows only single packets, never stored when the digest does not match,
// and never corrupted by a second send of the same file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "integration/stream_transfer_fixture.h"
#include "support/fake_peer.h"
#include "peer/base64.h"
#include "peer/file_stream.h"
#include "peer/framing.h"
#include "support/test_support.h"

namespace quorva::stream_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST_F(StreamTransfer, LargeFilesArriveWholeWithFlatMemory) {
    struct Case {
        std::size_t size;
        Fields fields;
    } cases[] = {{bigFile, Fields::first}, {streamedFile, Fields::last}};
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields == Fields::first ? "fields first" : "fields after the file");
        TestFile file(c.size);
        std::size_t before = peakResidentBytes();
        Upload up(endpointB);
        up.fileName = "film " + std::to_string(nth) + ".mp4";
        up.fields = c.fields;
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        acceptNext(nth);
        auto res = test::checked(sent.get());
        EXPECT_EQ(res.status, 200) << res.body;
        auto stored = b->downloadsDir() / up.fileName;
        ASSERT_TRUE(fs::exists(stored)) << testing::PrintToString(filesIn(stored.parent_path()));
        EXPECT_EQ(fs::file_size(stored), c.size);
        EXPECT_EQ(digestOf(stored), file.digest());
        EXPECT_FALSE(hasPartialFile(stored.parent_path()));
        EXPECT_TRUE(filesIn(homeA.path() / "tmp").empty());
        // Both engines live in this process: together they stay far below
        // the file's size.
#ifndef QUORVA_SANITIZED_BUILD
        EXPECT_LT(peakResidentBytes() - before, 64 * MiB);
#endif
        EXPECT_NE(test::awaitEvent(*eventsB, "transfer_progress", 0, 1s).find("\"direction\":\"in\""), std::string::npos);
        ++nth;
    }
    EXPECT_EQ(b->history().list().value_or(std::vector<HistoryItem>{}).size(), 2u);
}

// A client that knows only single packets: stores what fits, skips what it
// does not know and keeps the connection open, as such clients do. It
// counts the connections it saw and the frame bytes as they arrive.
class ClassicPeer {
public:
    std::string endpoint() const { return peer_.endpoint(); }
    std::future<NetworkPacket> received() { return got_.get_future(); }
    std::string fileBytes;
    std::atomic<std::size_t> frameBytesSeen{0};
    std::atomic<int> connections{0};

private:
    using Then = test::FakePeer::Then;
    // A connection that carried no whole frame is closed; one that did is
    // held open.
    Then serve(platform::TcpConnection& conn) {
        bool first = true;
        while (readFrame(conn, first)) first = false;
        return first ? Then::close : Then::keepOpen;
    }
    // One frame, read in steps so that the test sees it arrive.
    // Like such clients it closes a connection whose frame is longer than
    // the limit (a TLS handshake reads as one); `connections` counts those
    // that carried packets.
    bool readFrame(platform::TcpConnection& conn, bool first) {
        std::string frame(4, '\0');
        if (conn.readExactly(frame.data(), 4)) return false;
        std::size_t length = std::size_t(std::uint8_t(frame[0])) << 24 | std::size_t(std::uint8_t(frame[1])) << 16 |
                             std::size_t(std::uint8_t(frame[2])) << 8 | std::uint8_t(frame[3]);
        if (length > maxPacketLength) return false;
        if (first) ++connections;
        frame.resize(4 + length);
        for (std::size_t got = 0; got < length;) {
            std::size_t step = std::min<std::size_t>(length - got, 1 << 20);
            if (conn.readExactly(frame.data() + 4 + got, step)) return false;
            got += step;
            frameBytesSeen += step;
        }
        std::string_view bytes = frame;
        auto result = readPacket(bytes);
        auto* packet = result.ok() ? &result.value() : nullptr;
        if (!packet) return false;
        if (packet->decoded.packet.Type != "file") return true;
        fileBytes = base64Decode(packet->decoded.fileData()).value_or("");
        (void)writePacket(conn, makeReplyPacket(packet->decoded.packet, "accepted", "Alt", "uuid-alt"));
        got_.set_value(packet->decoded.packet);
        return true;
    }
    std::promise<NetworkPacket> got_;
    test::FakePeer peer_{[this](platform::TcpConnection& conn) { return serve(conn); }};
};

// The frame goes out while the upload still arrives; when the file turns
// out shorter than the body promised (a part follows it), the first
// connection is dropped and the whole frame goes out on a second one.
TEST_F(StreamTransfer, FileThatFitsStillGoesAsOneClassicPacket) {
    struct Case {
        std::size_t size;  // 39,321,000 bytes is the largest file one packet carries
        Fields fields;
        int connections;
    } cases[] = {{39'321'000, Fields::first, 1}, {1'000, Fields::last, 1}, {3'000'000, Fields::aroundFile, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ClassicPeer old;
        auto packet = old.received();
        TestFile file(c.size);
        Upload up(old.endpoint());
        up.fields = c.fields;
        std::optional<bool> arrivedDuringUpload;
        up.beforeBytes = [&](std::size_t at) {
            if (at >= c.size / 2 && !arrivedDuringUpload)
                arrivedDuringUpload = test::waitFor([&] { return old.frameBytesSeen > 0; }, 3s);
            return true;
        };
        auto res = test::checked(postFile(a->httpPort(), file, up));
        EXPECT_EQ(res.status, 200) << res.body;
        ASSERT_EQ(packet.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(packet.get().TextContent, "video.mp4");
        std::string expected(c.size, '\0');
        file.bytes(0, c.size, expected.data());
        EXPECT_TRUE(old.fileBytes == expected) << "size " << old.fileBytes.size();
        EXPECT_EQ(old.connections, c.connections);
        if (c.size > 10 * MiB) {
            EXPECT_EQ(arrivedDuringUpload, true);
        }
    }
}

TEST_F(StreamTransfer, ClientOfSinglePacketsOfferedALargeFileGivesTheClearError) {
    ClassicPeer old;
    TestFile file(streamedFile);
    auto started = std::chrono::steady_clock::now();
    auto res = test::checked(postFile(a->httpPort(), file, Upload(old.endpoint())));
    EXPECT_EQ(res.status, 502);
    EXPECT_NE(res.body.find("einzelnes Paket passen (bis etwa 37,5 MiB)"), std::string::npos) << res.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(StreamTransfer, DigestMismatchLeavesNoFile) {
    test::RawPeer peer(b->peerListener().port());
    NetworkPacket offer = streamOffer("falsch.bin", 1000, "uuid-mallory", "digest-test", "Mallory Gateway");
    peer.send(offer);
    EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::acknowledged);
    acceptNext(0);
    auto decision = test::checked(peer.read());
    EXPECT_EQ(decision.Status, streamStatus::accepted);
    EXPECT_EQ(decodeOffset(decision.TextContent.value_or("")), 0u);
    std::string bytes(1000, 'x');
    peer.sendRaw(std::string("\0\0\x03\xe8", 4) + bytes + std::string(4, '\0'));
    NetworkPacket done = offer;
    done.Status = streamStatus::complete;
    done.TextContent = std::string(64, '0');
    peer.send(done);
    auto verdict = test::checked(peer.read());
    EXPECT_EQ(verdict.Status, streamStatus::failed);
    EXPECT_NE(decodeReason(verdict.TextContent.value_or("")).find("Prüfsumme"), std::string::npos);
    auto downloads = b->downloadsDir();
    EXPECT_FALSE(fs::exists(downloads / "falsch.bin"));
    EXPECT_FALSE(hasPartialFile(downloads));
    EXPECT_EQ(b->history().list().value_or(std::vector<HistoryItem>{}).size(), 0u);
}

// The same file sent twice while the first still runs: the second is
// refused (or stored apart), and the stored file equals the source.
TEST_F(StreamTransfer, TwoSendsOfOneFileAtOnceNeverCorruptIt) {
    TestFile file(streamedFile);
    std::promise<void> secondDone;
    std::shared_future<void> secondOver = secondDone.get_future().share();
    Upload first(endpointB);
    first.beforeBytes = [&](std::size_t at) {
        if (at >= 8 * MiB) secondOver.wait();
        return true;
    };
    auto sentFirst = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, first); });
    acceptNext(0);
    ASSERT_FALSE(test::awaitEvent(*eventsB, "transfer_progress", 0, 10s).empty());
    auto sentSecond = std::async(std::launch::async, [&] {
        auto res = postFile(a->httpPort(), file, Upload(endpointB));
        secondDone.set_value();
        return res;
    });
    acceptIfRequested(1, [&] { return sentSecond.wait_for(0s) == std::future_status::ready; });
    auto second = test::checked(sentSecond.get());
    auto res = test::checked(sentFirst.get());
    EXPECT_EQ(res.status, 200) << res.body;
    if (second.status != 200) {
        EXPECT_NE(second.body.find("bereits empfangen"), std::string::npos) << second.body;
    }
    expectOnlyWholeCopies("video", file);
    EXPECT_FALSE(hasPartialFile(b->downloadsDir()));
}

// A peer that knows the name, the size and the sender's id offers a
// look-alike while the real transfer runs: it never writes into its file.
TEST_F(StreamTransfer, LookAlikeOfferNeverWritesIntoARunningTransfer) {
    TestFile file(streamedFile);
    std::promise<void> malloryDone;
    std::shared_future<void> malloryOver = malloryDone.get_future().share();
    Upload real(endpointB);
    real.beforeBytes = [&](std::size_t at) {
        if (at >= 8 * MiB) malloryOver.wait();
        return true;
    };
    auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, real); });
    acceptNext(0);
    ASSERT_FALSE(test::awaitEvent(*eventsB, "transfer_progress", 0, 10s).empty());
    {
        test::RawPeer mallory(b->peerListener().port(), "127.0.0.2");
        mallory.send(streamOffer("video.mp4", file.size(), a->deviceUUID(), "look-alike", "Anna"));
        EXPECT_EQ(test::checked(mallory.read()).Status, streamStatus::acknowledged);
        auto answer = mallory.read(2s);
        if (!answer && acceptIfRequested(1, [] { return false; }, 3s)) answer = mallory.read();
        ASSERT_TRUE(answer);
        if (answer->Status == streamStatus::accepted) {
            // What a look-alike would write; the connection then breaks.
            mallory.sendRaw(chunkBytes(std::string(MiB, 'M')));
            test::awaitLogLine(*b, test::LogLinePrefix{"[Warning] Verbindung während der Übertragung"}, 5s);
        } else {
            EXPECT_EQ(answer->Status, streamStatus::failed);
            EXPECT_NE(decodeReason(answer->TextContent.value_or("")).find("bereits empfangen"), std::string::npos);
        }
    }
    malloryDone.set_value();
    auto res = test::checked(sent.get());
    EXPECT_EQ(res.status, 200) << res.body;
    expectOnlyWholeCopies("video", file);
}

}  // namespace
}  // namespace quorva::stream_test
