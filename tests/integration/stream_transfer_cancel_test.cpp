// Cancelling a streamed file from either side: the other side learns it at
// once, a stuck send ends, and a cancel racing the end of a transfer
// answers what really happened.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "integration/stream_transfer_fixture.h"
#include "support/fake_peer.h"
#include "peer/file_stream.h"
#include "peer/framing.h"
#include "platform/hash.h"
#include "support/test_support.h"

namespace quorva::stream_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same upload over a raw connection, its bytes written on a thread of
// their own, so that its answer can be read while the upload is stuck.
class RawUpload {
public:
    // Connects, builds the request text by hand and leaves all writing to `writer_`. After a
    // failed connect `conn_` stays null and no thread is started; the destructor and `answer` both
    // check for that.
    RawUpload(int port, const TestFile& file, const Upload& up) {
        auto connected = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::seconds(3));
        if (auto* c = std::get_if<std::unique_ptr<platform::TcpConnection>>(&connected)) conn_ = std::move(*c);
        if (!conn_) {
            ADD_FAILURE() << "no connection to the engine";
            return;
        }
        auto form = formAround(up);
        // The announced length covers form head, file and form tail together, so the engine keeps
        // expecting the full body even while the writer is stuck partway through it.
        std::string head = "POST /api/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
                           formBoundary + "\r\nContent-Length: " +
                           std::to_string(form.head.size() + file.size() + form.tail.size()) + "\r\n\r\n" + form.head;
        // `file` is captured by reference and must outlive this object. The head and tail are
        // copied into the lambda because the locals are gone once the constructor returns.
        writer_ = std::thread([this, &file, head, tail = form.tail] {
            std::vector<char> piece(256 << 10);
            if (conn_->writeAll(head.data(), head.size())) return;
            for (std::size_t at = 0; at < file.size(); at += piece.size()) {
                std::size_t n = std::min(piece.size(), file.size() - at);
                file.bytes(at, n, piece.data());
                if (conn_->writeAll(piece.data(), n)) return;
                // Set only after the write returned, so a blocked write leaves the count at the
                // last finished piece. The form head is not counted.
                sent_ = at + n;
            }
            (void)conn_->writeAll(tail.data(), tail.size());
        });
    }
    // The shutdown has to come before the join: a writer blocked in `writeAll` would otherwise
    // keep the join waiting. Without a connection there is no thread, and joining one that was
    // never started would throw.
    ~RawUpload() {
        if (!conn_) return;
        conn_->shutdown();
        writer_.join();
    }
    std::size_t sent() const { return sent_; }
    // The status of the answer and the answer's text; 0 when none came
    // within `limit`.
    std::pair<int, std::string> answer(std::chrono::milliseconds limit) {
        if (!conn_) return {0, ""};
        // One deadline for the whole answer, not a fresh one per read.
        conn_->setReadDeadline(platform::Clock::now() + limit);
        std::string text;
        char buffer[4096];
        // `end` stays npos until the blank line after the headers has arrived, so the length is
        // parsed just once. With the blank line at 80 and "Content-Length: 25", reading stops at
        // 80 + 4 + 25 = 109 bytes.
        for (std::size_t end = std::string::npos, length = 0;;) {
            if (end == std::string::npos && (end = text.find("\r\n\r\n")) != std::string::npos) {
                auto at = text.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". A missing header gives npos, which is
                // not below `end`, so the body counts as empty.
                length = at < end ? std::stoul(text.substr(at + 16)) : 0;
            }
            if (end != std::string::npos && text.size() >= end + 4 + length) break;
            auto got = conn_->readSome(buffer, sizeof buffer);
            auto* n = got.ok() ? &got.value() : nullptr;
            // A passed deadline, an error or a closed connection ends the reading; what has come
            // so far is still evaluated below.
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        if (text.rfind("HTTP/1.1 ", 0) != 0) return {0, text};
        // In "HTTP/1.1 409 ..." the three digits of the status start at index 9.
        return {std::stoi(text.substr(9, 3)), text};
    }

private:
    std::unique_ptr<platform::TcpConnection> conn_;
    std::thread writer_;
    // Written by the writer thread while the test thread polls it through `sent()`.
    std::atomic<std::size_t> sent_{0};
};

// Waits until `sent` stops growing: every buffer on the way is full.
bool awaitStall(const std::function<std::size_t()>& sent) {
    // Compares samples taken half a second apart and wants two equal ones above zero, so an upload
    // that has not begun is no stall: 0, 0, 3 MiB, 3 MiB returns true at the fourth. An upload
    // that has finished also stops growing, so the caller must rule that out. Gives up with false
    // after a minute.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t last = sent();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::size_t now = sent();
        if (now == last && now > 0) return true;
        last = now;
    }
    return false;
}

// A receiver that acknowledges and accepts the offer of a streamed file and
// then never reads again. Until the offer comes it closes a connection
// whose first frame it cannot read (a TLS handshake), as a classic client
// does, and takes the next one; after it, every later one is closed.
class MuteReceiver {
public:
    std::string endpoint() const { return peer_.endpoint(); }

private:
    using Then = test::FakePeer::Then;
    Then serve(platform::TcpConnection& conn) {
        if (offered_) return Then::close;
        auto result = readPacket(conn);
        auto* offer = result.ok() ? &result.value() : nullptr;
        // `offered_` stays false here, so the next connection gets its own try at delivering the
        // offer.
        if (!offer) return Then::close;
        offered_ = true;
        (void)writePacket(conn, streamPacket(offer->decoded.packet, streamStatus::acknowledged, "Stumm", "uuid"));
        (void)writePacket(conn, streamPacket(offer->decoded.packet, streamStatus::accepted, "Stumm", "uuid",
                                             encodeOffset(0)));
        return Then::keepOpen;  // unread until the test ends
    }
    bool offered_ = false;  // the peer's thread only
    // Declared after `offered_`, so it is built later and destroyed earlier: the flag exists for
    // as long as the callback can use it.
    test::FakePeer peer_{[this](platform::TcpConnection& conn) { return serve(conn); }};
};

TEST_F(StreamTransfer, EitherSideCancelsAndTheOtherLearnsItAtOnce) {
    struct Case {
        bool receiverCancels;
        // The "by" value expected in B's event, told from B's point of view: a cancel on A is
        // "remote" there, one on B itself "local".
        const char* byOnB;
    } cases[] = {{false, "remote"}, {true, "local"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.receiverCancels ? "receiver cancels" : "sender cancels");
        std::string id = "cancel-" + std::to_string(n++);
        TestFile file(streamedFile);
        // A promise can be fulfilled only once, so each case has its own.
        std::promise<void> halfway;
        // Runs beside the upload: waits for the hook's signal, checks that B has reported
        // progress, then cancels. The upload hook in turn waits for this task, so the cancel is
        // answered while most of the 40 MiB are still unsent.
        std::shared_future<void> cancelled = std::async(std::launch::async, [&] {
            halfway.get_future().wait();
            EXPECT_TRUE(test::waitFor([&] { return eventsB->readFor(50ms).find("transfer_progress") != std::string::npos; }));
            EXPECT_EQ(cancel(c.receiverCancels ? *b : *a, id), 200);
        }).share();
        bool told = false;
        Upload up(endpointB);
        up.requestID = id;
        up.beforeBytes = [&](std::size_t at) {
            // The hook runs for each later piece too; `told` keeps it from setting the promise a
            // second time, which would throw.
            if (at >= 8 * MiB && !told) {
                told = true;
                halfway.set_value();
                cancelled.wait();
            }
            return true;
        };
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        // `n` was already raised when the id was built, so n - 1 is this case's index. B's events
        // add up over the cases: the first looks for event 0, the second for event 1.
        acceptNext(static_cast<std::size_t>(n - 1));
        auto res = test::checked(sent.get());
        EXPECT_EQ(res.status, 409) << res.body;
        std::string event = test::awaitEvent(*eventsB, "transfer_cancelled", static_cast<std::size_t>(n - 1));
        EXPECT_NE(event.find(std::string("\"by\":\"") + c.byOnB + "\""), std::string::npos) << event;
        auto downloads = b->downloadsDir();
        EXPECT_TRUE(test::waitFor([&] { return !hasPartialFile(downloads); }));
        EXPECT_FALSE(fs::exists(downloads / "video.mp4"));
        // Whichever side cancelled, the sender no longer knows the id.
        EXPECT_EQ(cancel(*a, id), 404);
    }
}

TEST_F(StreamTransfer, CancelEndsASendWhoseReceiverStoppedReadingAtOnce) {
    MuteReceiver mute;
    TestFile file(256 * MiB);  // more than every buffer on the way holds
    Upload up(mute.endpoint());
    up.requestID = "stuck";
    // Declared after `mute` and `file`, so it is destroyed first and its writer has ended before
    // the file it reads goes away.
    RawUpload upload(a->httpPort(), file, up);
    ASSERT_TRUE(awaitStall([&] { return upload.sent(); }));
    // A finished upload would also look like a stall; this makes sure bytes are still waiting.
    ASSERT_LT(upload.sent(), file.size());
    EXPECT_EQ(cancel(*a, up.requestID), 200);
    // Well before the write deadline of a minute (how long it takes:
    // bench/peer_fairness.sh).
    auto [status, text] = upload.answer(20s);
    EXPECT_EQ(status, 409) << text;
    EXPECT_NE(text.find("Übertragung abgebrochen"), std::string::npos) << text;
}

// Either the cancel or the end wins, and the cancel's answer says which:
// 200 only when nothing is stored, 409 (or 404, when the transfer is
// already gone) only when the file arrived.
void expectTruthful(int cancelAnswer, bool stored, int sendAnswer) {
    if (cancelAnswer == 200) {
        EXPECT_FALSE(stored);
        // 0 stands for a send without an HTTP answer, as with a raw peer, and skips this check.
        if (sendAnswer) {
            EXPECT_EQ(sendAnswer, 409);
        }
        return;
    }
    EXPECT_TRUE(cancelAnswer == 409 || cancelAnswer == 404) << cancelAnswer;
    EXPECT_TRUE(stored);
    if (sendAnswer) {
        EXPECT_EQ(sendAnswer, 200);
    }
}

TEST_F(StreamTransfer, CancelRacingTheEndOfASendAnswersWhatHappened) {
    TestFile file(streamedFile);
    // When the cancel goes out: so many bytes before the end of the upload,
    // or so long after its last byte.
    struct Case {
        // Must be a multiple of the 256 KiB pieces `postFile` sends, because the hook compares
        // offsets for equality. For 1 MiB the match is at 39 MiB, the start of piece 156 of 160,
        // counted from zero.
        std::size_t bytesBefore;
        std::chrono::milliseconds after;
    } cases[] = {{1 * MiB, 0ms}, {256 << 10, 0ms}, {0, 0ms}, {0, 0ms}, {0, 0ms}, {0, 1ms},
                 {0, 2ms},       {0, 3ms},         {0, 5ms}, {0, 8ms}, {0, 20ms}};
    // How often each status came, only printed at the end: which side wins a given round depends
    // on timing and is not asserted.
    std::map<int, int> answers;
    std::size_t nth = 0;
    for (const auto& c : cases) {
        std::string id = "race-out-" + std::to_string(nth);
        SCOPED_TRACE(id);
        Upload up(endpointB);
        up.requestID = id;
        up.fileName = id + ".bin";
        std::future<int> cancelled;
        // Cancels from a thread of its own, so the upload hook returns at once and the upload runs
        // on against the cancel. The references it captures stay valid because the round collects
        // the result before it ends.
        auto cancelSoon = [&] {
            cancelled = std::async(std::launch::async, [&] {
                std::this_thread::sleep_for(c.after);
                return cancel(*a, id);
            });
        };
        up.beforeBytes = [&](std::size_t at) {
            if (c.bytesBefore > 0 && at + c.bytesBefore == file.size()) cancelSoon();
            return true;
        };
        up.afterBytes = [&] {
            if (c.bytesBefore == 0) cancelSoon();
        };
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        acceptNext(nth++);
        auto res = test::checked(sent.get());
        // If neither hook fired there is no cancel to ask, and `get()` on an empty future is
        // undefined.
        ASSERT_TRUE(cancelled.valid());
        int said = cancelled.get();
        ++answers[said];
        // The folder is looked at only after B has no running transfer left, so the check does not
        // see a file still being finished. The name is unique per round, so an earlier round's
        // file cannot be mistaken for this one.
        ASSERT_TRUE(test::waitFor([&] { return b->runningTransfers().size() == 0; }, 10s));
        expectTruthful(said, fs::exists(b->downloadsDir() / up.fileName), res.status);
    }
    for (auto [status, count] : answers) std::printf("figure: sender-side cancel answered %d: %d times\n", status, count);
}

TEST_F(StreamTransfer, CancelRacingTheEndOfAnIncomingFileAnswersWhatHappened) {
    enum class When { beforeTheEnd, withTheEnd, afterTheVerdict };
    struct Case {
        When when;
        // Only the cancel sent together with the end is a real race, so that case is repeated.
        int times;
    } cases[] = {{When::beforeTheEnd, 1}, {When::withTheEnd, 20}, {When::afterTheVerdict, 1}};
    std::string bytes(100'000, 'q');
    platform::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    const std::string digest = hash.finishHex();
    std::map<int, int> answers;
    std::size_t nth = 0;
    for (const auto& c : cases)
        for (int i = 0; i < c.times; ++i) {
            std::string id = "race-in-" + std::to_string(nth);
            SCOPED_TRACE(id);
            test::RawPeer peer(b->peerListener().port());
            NetworkPacket offer = streamOffer(id + ".bin", bytes.size(), "uuid-rita", id, "Rita Gateway");
            peer.send(offer);
            EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::acknowledged);
            acceptNext(nth++);
            EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::accepted);
            // The chunk length as four bytes, highest first: 0x000186a0 is 100,000. The explicit 4
            // is needed because the literal starts with a zero byte and would otherwise become an
            // empty string.
            peer.sendRaw(std::string("\0\x01\x86\xa0", 4) + bytes);
            int said = 0;
            if (c.when == When::beforeTheEnd) said = cancel(*b, id);
            NetworkPacket done = offer;
            done.Status = streamStatus::complete;
            done.TextContent = digest;
            // A chunk length of zero follows the data, then the packet with the digest.
            peer.sendRaw(std::string(4, '\0'));
            peer.send(done);
            // Sent before the verdict is read, so completion and cancel can overlap inside B.
            if (c.when == When::withTheEnd) said = cancel(*b, id);
            auto verdict = test::checked(peer.read());
            if (c.when == When::afterTheVerdict) said = cancel(*b, id);
            ++answers[said];
            // The peer's verdict must agree with what the canceller was told: `cancelled` goes
            // with 200 and `stored` with any other answer.
            EXPECT_EQ(verdict.Status, said == 200 ? streamStatus::cancelled : streamStatus::stored);
            expectTruthful(said, fs::exists(b->downloadsDir() / (id + ".bin")), 0);
        }
    for (auto [status, count] : answers)
        std::printf("figure: receiver-side cancel answered %d: %d times\n", status, count);
}

TEST_F(StreamTransfer, CancelEndsAWaitingSinglePacketRequestOnEitherSide) {
    struct Case {
        bool receiverCancels;
        // What the upload on A is answered: 403 when the receiver cancels the request, 409 when
        // the sender does.
        int status;
    } cases[] = {{true, 403}, {false, 409}};
    std::size_t nth = 0;
    for (const auto& c : cases) {
        std::string id = "small-" + std::to_string(nth);
        TestFile file(1000);
        Upload up(endpointB);
        up.requestID = id;
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        // Nobody accepts, so once B has announced the request it is known to be waiting there when
        // the cancel comes.
        ASSERT_FALSE(test::awaitEvent(*eventsB, "file_request", nth++).empty());
        EXPECT_EQ(cancel(c.receiverCancels ? *b : *a, id), 200);
        EXPECT_EQ(test::checked(sent.get()).status, c.status);
    }
    EXPECT_EQ(cancel(*b, "gibt-es-nicht"), 404);
}

}  // namespace
}  // namespace quorva::stream_test
