// Files of any size between two engines on loopback: streamed with flat
// memory, still one classic packet when they fit, cancelled from either
// side, resumed after a cut, refused by a client that knows only single
// packets, and never stored when the digest does not match.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/base64.h"
#include "peer/file_stream.h"
#include "peer/partial_files.h"
#include "peer/running_transfers.h"
#include "platform/hash.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1 << 20;
#ifdef QUORVA_SANITIZED_BUILD
constexpr std::size_t bigFile = 48 * MiB;
#else
constexpr std::size_t bigFile = 200 * MiB;
#endif
// Just too large for one packet: it must be streamed.
constexpr std::size_t streamedFile = 40 * MiB;

// The file's bytes: a random block whose copies differ, made on the fly.
class TestFile {
public:
    explicit TestFile(std::size_t size) : size_(size), block_(MiB) {
        std::uint32_t x = 12345;
        for (auto& b : block_) b = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    }
    std::size_t size() const { return size_; }
    // Copies bytes [offset, offset + n) of the file to `out`.
    void bytes(std::size_t offset, std::size_t n, char* out) const {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = offset + i;
            out[i] = static_cast<char>(block_[at % MiB] ^ static_cast<char>(at / MiB));
        }
    }
    std::string digest() const {
        platform::Sha256 hash;
        std::vector<char> piece(MiB);
        for (std::size_t at = 0; at < size_; at += MiB) {
            std::size_t n = std::min(MiB, size_ - at);
            bytes(at, n, piece.data());
            hash.update(piece.data(), n);
        }
        return hash.finishHex();
    }

private:
    std::size_t size_;
    std::vector<char> block_;
};

std::string digestOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    platform::Sha256 hash;
    std::vector<char> piece(MiB);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        hash.update(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.finishHex();
}

std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

bool hasPartialFile(const fs::path& dir) {
    for (const auto& name : filesIn(dir))
        if (name.rfind(".quorva-partial-", 0) == 0) return true;
    return false;
}

// Where the upload's form fields go: before the file (as the page sends
// them), after it, or before it with one more part after it.
enum class Fields { first, last, aroundFile };

// How the test's upload goes: its field layout, and a hook that sees each
// offset of the file before its bytes go (false cuts the upload there).
struct Upload {
    explicit Upload(std::string to) : endpoint(std::move(to)) {}
    std::string endpoint;
    std::string fileName = "video.mp4";
    std::string requestID;
    Fields fields = Fields::first;
    std::function<bool(std::size_t)> beforeBytes = [](std::size_t) { return true; };
    // Sees the end of the file's bytes, before the rest of the form goes.
    std::function<void()> afterBytes = [] {};
};

const std::string formBoundary = "----quorvaTestBoundary7MA4YWxk";

// The multipart body around the file's bytes, as `up` lays it out.
struct Form {
    std::string head, tail;
};
Form formAround(const Upload& up) {
    auto part = [&](const std::string& name, const std::string& value) {
        return "--" + formBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
               "\r\n";
    };
    std::string fields = part("endpoint", up.endpoint) + part("targetName", "Bea");
    if (!up.requestID.empty()) fields += part("requestID", up.requestID);
    std::string fileHead = "--" + formBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           up.fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string closing = "--" + formBoundary + "--\r\n";
    Form form{up.fields == Fields::last ? fileHead : fields + fileHead, "\r\n" + closing};
    if (up.fields == Fields::last) form.tail = "\r\n" + fields + closing;
    if (up.fields == Fields::aroundFile) form.tail = "\r\n" + part("type", "file") + closing;
    return form;
}

// Posts the file to `port`'s /api/send as a browser does, without ever
// holding it whole.
httplib::Result postFile(int port, const TestFile& file, const Upload& up) {
    auto [head, tail] = formAround(up);
    std::size_t total = head.size() + file.size() + tail.size();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    std::vector<char> piece(256 << 10);
    return c.Post(
        "/api/send", total,
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
            std::size_t at = offset - head.size();
            if (at == file.size()) up.afterBytes();
            if (at >= file.size()) return sink.write(tail.data() + (at - file.size()), tail.size() - (at - file.size()));
            if (!up.beforeBytes(at)) return false;
            std::size_t n = std::min(piece.size(), file.size() - at);
            file.bytes(at, n, piece.data());
            return sink.write(piece.data(), n);
        },
        "multipart/form-data; boundary=" + formBoundary);
}

// The same upload over a raw connection, its bytes written on a thread of
// their own, so that its answer can be read while the upload is stuck.
class RawUpload {
public:
    RawUpload(int port, const TestFile& file, const Upload& up) {
        auto connected = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::seconds(3));
        if (auto* c = std::get_if<std::unique_ptr<platform::TcpConnection>>(&connected)) conn_ = std::move(*c);
        if (!conn_) {
            ADD_FAILURE() << "no connection to the engine";
            return;
        }
        auto form = formAround(up);
        std::string head = "POST /api/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
                           formBoundary + "\r\nContent-Length: " +
                           std::to_string(form.head.size() + file.size() + form.tail.size()) + "\r\n\r\n" + form.head;
        writer_ = std::thread([this, &file, head, tail = form.tail] {
            std::vector<char> piece(256 << 10);
            if (conn_->writeAll(head.data(), head.size())) return;
            for (std::size_t at = 0; at < file.size(); at += piece.size()) {
                std::size_t n = std::min(piece.size(), file.size() - at);
                file.bytes(at, n, piece.data());
                if (conn_->writeAll(piece.data(), n)) return;
                sent_ = at + n;
            }
            (void)conn_->writeAll(tail.data(), tail.size());
        });
    }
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
        conn_->setReadDeadline(platform::Clock::now() + limit);
        std::string text;
        char buffer[4096];
        for (std::size_t end = std::string::npos, length = 0;;) {
            if (end == std::string::npos && (end = text.find("\r\n\r\n")) != std::string::npos) {
                auto at = text.find("Content-Length: ");
                length = at < end ? std::stoul(text.substr(at + 16)) : 0;
            }
            if (end != std::string::npos && text.size() >= end + 4 + length) break;
            auto got = conn_->readSome(buffer, sizeof buffer);
            auto* n = got.ok() ? &got.value() : nullptr;
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        if (text.rfind("HTTP/1.1 ", 0) != 0) return {0, text};
        return {std::stoi(text.substr(9, 3)), text};
    }

private:
    std::unique_ptr<platform::TcpConnection> conn_;
    std::thread writer_;
    std::atomic<std::size_t> sent_{0};
};

// Waits until `sent` stops growing: every buffer on the way is full.
bool awaitStall(const std::function<std::size_t()>& sent) {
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
// then never reads again.
class MuteReceiver {
public:
    MuteReceiver() {
        auto listening = platform::TcpListener::listen("127.0.0.1", 0);
        listener_ = std::get<std::shared_ptr<platform::TcpListener>>(listening);
        thread_ = std::thread([this] { serve(); });
    }
    ~MuteReceiver() {
        listener_->close();
        thread_.join();
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

private:
    // Closes a connection whose first frame it cannot read (a TLS
    // handshake), as a classic client does, and takes the next one.
    void serve() {
        std::optional<Result<std::unique_ptr<platform::TcpConnection>, platform::SocketError>> accepted;
        std::unique_ptr<platform::TcpConnection>* conn = nullptr;
        std::optional<Result<ReceivedPacket, FrameError>> result;
        ReceivedPacket* offer = nullptr;
        while (!offer) {
            accepted.reset();  // closes the connection before
            accepted.emplace(listener_->accept());
            conn = accepted->ok() ? &accepted->value() : nullptr;
            if (!conn) return;
            result.emplace(readPacket(**conn));
            offer = result->ok() ? &result->value() : nullptr;
        }
        (void)writePacket(**conn, streamPacket(offer->decoded.packet, streamStatus::acknowledged, "Stumm", "uuid"));
        (void)writePacket(**conn, streamPacket(offer->decoded.packet, streamStatus::accepted, "Stumm", "uuid",
                                               encodeOffset(0)));
        // Holds the connection, unread, until the test ends.
        while (listener_->accept().ok()) {
        }
    }
    std::shared_ptr<platform::TcpListener> listener_;
    std::thread thread_;
};

class StreamTransfer : public test::TwoEngines {
protected:
    void tuneBoth(EngineOptions& options) override {
        // These tests send many files in a row from one address; the rate
        // for announcing packets has tests of its own.
        options.approvalLimits.announcementBurst = 1e6;
    }

    // Accepts the next request announced on B's event stream.
    void acceptNext(std::size_t nth = 0) {
        std::string event = test::awaitEvent(*eventsB, "file_request", nth, 20s);
        ASSERT_FALSE(event.empty());
        decide(event, "/api/accept");
    }

    int cancel(Engine& on, const std::string& id) { return postRequestId(on, "/api/cancel", id); }

    // Accepts request `nth` on B if it is announced before `done` holds or
    // `limit` passes; true when it was.
    bool acceptIfRequested(std::size_t nth, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        bool seen = false;
        test::waitFor([&] {
            eventsB->readFor(20ms);
            seen = test::eventData(eventsB->received(), "file_request", nth).has_value();
            return seen || done();
        }, limit);
        if (seen) acceptNext(nth);
        return seen;
    }

    // Every stored copy of `name` in B's folder holds exactly `file`, and
    // there is at least one.
    void expectOnlyWholeCopies(const std::string& stem, const TestFile& file) {
        int copies = 0;
        for (const auto& name : filesIn(b->downloadsDir())) {
            if (name.rfind(stem, 0) != 0) continue;
            ++copies;
            auto path = b->downloadsDir() / name;
            EXPECT_EQ(fs::file_size(path), file.size()) << name;
            EXPECT_EQ(digestOf(path), file.digest()) << name;
        }
        EXPECT_GE(copies, 1);
    }
};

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
    ClassicPeer() {
        auto listening = platform::TcpListener::listen("127.0.0.1", 0);
        listener_ = std::get<std::shared_ptr<platform::TcpListener>>(listening);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClassicPeer() {
        listener_->close();
        {
            std::lock_guard lock(connLock_);
            if (conn_) conn_->shutdown();
        }
        thread_.join();
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
    std::future<NetworkPacket> received() { return got_.get_future(); }
    std::string fileBytes;
    std::atomic<std::size_t> frameBytesSeen{0};
    std::atomic<int> connections{0};

private:
    void serve() {
        for (;;) {
            auto accepted = listener_->accept();
            auto* conn = accepted.ok() ? &accepted.value() : nullptr;
            if (!conn) return;
            {
                std::lock_guard lock(connLock_);
                conn_ = std::move(*conn);
            }
            bool first = true;
            while (readFrame(first)) first = false;
            if (first) {
                std::lock_guard lock(connLock_);
                conn_.reset();
            }
        }
    }
    // One frame, read in steps so that the test sees it arrive.
    // Like such clients it closes a connection whose frame is longer than
    // the limit (a TLS handshake reads as one); `connections` counts those
    // that carried packets.
    bool readFrame(bool first) {
        std::string frame(4, '\0');
        if (conn_->readExactly(frame.data(), 4)) return false;
        std::size_t length = std::size_t(std::uint8_t(frame[0])) << 24 | std::size_t(std::uint8_t(frame[1])) << 16 |
                             std::size_t(std::uint8_t(frame[2])) << 8 | std::uint8_t(frame[3]);
        if (length > maxPacketLength) return false;
        if (first) ++connections;
        frame.resize(4 + length);
        for (std::size_t got = 0; got < length;) {
            std::size_t step = std::min<std::size_t>(length - got, 1 << 20);
            if (conn_->readExactly(frame.data() + 4 + got, step)) return false;
            got += step;
            frameBytesSeen += step;
        }
        std::string_view bytes = frame;
        auto result = readPacket(bytes);
        auto* packet = result.ok() ? &result.value() : nullptr;
        if (!packet) return false;
        if (packet->decoded.packet.Type != "file") return true;
        fileBytes = base64Decode(packet->decoded.fileData()).value_or("");
        (void)writePacket(*conn_, makeReplyPacket(packet->decoded.packet, "accepted", "Alt", "uuid-alt"));
        got_.set_value(packet->decoded.packet);
        return true;
    }
    std::shared_ptr<platform::TcpListener> listener_;
    std::mutex connLock_;
    std::unique_ptr<platform::TcpConnection> conn_;
    std::promise<NetworkPacket> got_;
    std::thread thread_;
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

TEST_F(StreamTransfer, EitherSideCancelsAndTheOtherLearnsItAtOnce) {
    struct Case {
        bool receiverCancels;
        const char* byOnB;
    } cases[] = {{false, "remote"}, {true, "local"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.receiverCancels ? "receiver cancels" : "sender cancels");
        std::string id = "cancel-" + std::to_string(n++);
        TestFile file(streamedFile);
        std::promise<void> halfway;
        std::shared_future<void> cancelled = std::async(std::launch::async, [&] {
            halfway.get_future().wait();
            EXPECT_TRUE(test::waitFor([&] { return eventsB->readFor(50ms).find("transfer_progress") != std::string::npos; }));
            EXPECT_EQ(cancel(c.receiverCancels ? *b : *a, id), 200);
        }).share();
        bool told = false;
        Upload up(endpointB);
        up.requestID = id;
        up.beforeBytes = [&](std::size_t at) {
            if (at >= 8 * MiB && !told) {
                told = true;
                halfway.set_value();
                cancelled.wait();
            }
            return true;
        };
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        acceptNext(static_cast<std::size_t>(n - 1));
        auto res = test::checked(sent.get());
        EXPECT_EQ(res.status, 409) << res.body;
        std::string event = test::awaitEvent(*eventsB, "transfer_cancelled", static_cast<std::size_t>(n - 1));
        EXPECT_NE(event.find(std::string("\"by\":\"") + c.byOnB + "\""), std::string::npos) << event;
        auto downloads = b->downloadsDir();
        EXPECT_TRUE(test::waitFor([&] { return !hasPartialFile(downloads); }));
        EXPECT_FALSE(fs::exists(downloads / "video.mp4"));
        EXPECT_EQ(cancel(*a, id), 404);
    }
}

TEST_F(StreamTransfer, CancelEndsASendWhoseReceiverStoppedReadingAtOnce) {
    MuteReceiver mute;
    TestFile file(256 * MiB);  // more than every buffer on the way holds
    Upload up(mute.endpoint());
    up.requestID = "stuck";
    RawUpload upload(a->httpPort(), file, up);
    ASSERT_TRUE(awaitStall([&] { return upload.sent(); }));
    ASSERT_LT(upload.sent(), file.size());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel(*a, up.requestID), 200);
    // Well before the write deadline of a minute.
    auto [status, text] = upload.answer(20s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(status, 409) << text;
    EXPECT_NE(text.find("Übertragung abgebrochen"), std::string::npos) << text;
    std::printf("figure: from the cancel to the answer of the stuck send: %lld ms\n",
                static_cast<long long>(took.count()));
}

// Either the cancel or the end wins, and the cancel's answer says which:
// 200 only when nothing is stored, 409 (or 404, when the transfer is
// already gone) only when the file arrived.
void expectTruthful(int cancelAnswer, bool stored, int sendAnswer) {
    if (cancelAnswer == 200) {
        EXPECT_FALSE(stored);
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
        std::size_t bytesBefore;
        std::chrono::milliseconds after;
    } cases[] = {{1 * MiB, 0ms}, {256 << 10, 0ms}, {0, 0ms}, {0, 0ms}, {0, 0ms}, {0, 1ms},
                 {0, 2ms},       {0, 3ms},         {0, 5ms}, {0, 8ms}, {0, 20ms}};
    std::map<int, int> answers;
    std::size_t nth = 0;
    for (const auto& c : cases) {
        std::string id = "race-out-" + std::to_string(nth);
        SCOPED_TRACE(id);
        Upload up(endpointB);
        up.requestID = id;
        up.fileName = id + ".bin";
        std::future<int> cancelled;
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
        ASSERT_TRUE(cancelled.valid());
        int said = cancelled.get();
        ++answers[said];
        ASSERT_TRUE(test::waitFor([&] { return b->runningTransfers().size() == 0; }, 10s));
        expectTruthful(said, fs::exists(b->downloadsDir() / up.fileName), res.status);
    }
    for (auto [status, count] : answers) std::printf("figure: sender-side cancel answered %d: %d times\n", status, count);
}

TEST_F(StreamTransfer, CancelRacingTheEndOfAnIncomingFileAnswersWhatHappened) {
    enum class When { beforeTheEnd, withTheEnd, afterTheVerdict };
    struct Case {
        When when;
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
            NetworkPacket offer;
            offer.Type = streamPacketType;
            offer.DeviceName = "Rita Gateway";
            offer.TextContent = encodeOffer({id + ".bin", bytes.size()});
            offer.Status = streamStatus::offer;
            offer.RequestID = id;
            offer.SenderUUID = "uuid-rita";
            peer.send(offer);
            EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::acknowledged);
            acceptNext(nth++);
            EXPECT_EQ(test::checked(peer.read()).Status, streamStatus::accepted);
            peer.sendRaw(std::string("\0\x01\x86\xa0", 4) + bytes);
            int said = 0;
            if (c.when == When::beforeTheEnd) said = cancel(*b, id);
            NetworkPacket done = offer;
            done.Status = streamStatus::complete;
            done.TextContent = digest;
            peer.sendRaw(std::string(4, '\0'));
            peer.send(done);
            if (c.when == When::withTheEnd) said = cancel(*b, id);
            auto verdict = test::checked(peer.read());
            if (c.when == When::afterTheVerdict) said = cancel(*b, id);
            ++answers[said];
            EXPECT_EQ(verdict.Status, said == 200 ? streamStatus::cancelled : streamStatus::stored);
            expectTruthful(said, fs::exists(b->downloadsDir() / (id + ".bin")), 0);
        }
    for (auto [status, count] : answers)
        std::printf("figure: receiver-side cancel answered %d: %d times\n", status, count);
}

TEST_F(StreamTransfer, CancelEndsAWaitingSinglePacketRequestOnEitherSide) {
    struct Case {
        bool receiverCancels;
        int status;
    } cases[] = {{true, 403}, {false, 409}};
    std::size_t nth = 0;
    for (const auto& c : cases) {
        std::string id = "small-" + std::to_string(nth);
        TestFile file(1000);
        Upload up(endpointB);
        up.requestID = id;
        auto sent = std::async(std::launch::async, [&] { return postFile(a->httpPort(), file, up); });
        ASSERT_FALSE(test::awaitEvent(*eventsB, "file_request", nth++).empty());
        EXPECT_EQ(cancel(c.receiverCancels ? *b : *a, id), 200);
        EXPECT_EQ(test::checked(sent.get()).status, c.status);
    }
    EXPECT_EQ(cancel(*b, "gibt-es-nicht"), 404);
}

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

TEST_F(StreamTransfer, DigestMismatchLeavesNoFile) {
    test::RawPeer peer(b->peerListener().port());
    NetworkPacket offer;
    offer.Type = streamPacketType;
    offer.DeviceName = "Mallory Gateway";
    offer.TextContent = encodeOffer({"falsch.bin", 1000});
    offer.Status = streamStatus::offer;
    offer.RequestID = "digest-test";
    offer.SenderUUID = "uuid-mallory";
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


// A "fileStream" offer as a raw peer sends it.
NetworkPacket streamOffer(const std::string& name, std::uint64_t size, const std::string& uuid,
                          const std::string& requestID, const std::string& device = "Mallory") {
    NetworkPacket offer;
    offer.Type = streamPacketType;
    offer.DeviceName = device;
    offer.TextContent = encodeOffer({name, size});
    offer.Status = streamStatus::offer;
    offer.RequestID = requestID;
    offer.SenderUUID = uuid;
    return offer;
}

std::string chunkBytes(const std::string& body) { return test::frameBytes(body); }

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

}  // namespace
}  // namespace quorva

namespace quorva {
namespace {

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
}  // namespace quorva
