// Requests from other machines that wait for the user: hostile peers on
// their own loopback addresses (127.0.0.2 and up) flood, fill the caps and
// send oversized texts, while a real request from another address must
// still reach the page and be acceptable.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "peer/base64.h"
#include "peer/file_stream.h"
#include "peer/pending_transfers.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A client on `source` (a loopback address of its own), so the engine
// sees a different sender for each address.
class HostilePeer {
public:
    HostilePeer(const std::string& source, int port) : conn_(test::connectFrom(source, port)) {}
    bool connected() const { return conn_ != nullptr; }
    // Whether the write succeeds is not checked: the engine may close the connection while a
    // packet is still on its way, and the tests judge by what comes back.
    void send(const NetworkPacket& packet) {
        if (!conn_) return ADD_FAILURE() << "no connection";
        conn_->setWriteDeadline(platform::Clock::now() + 10s);
        (void)writePacket(*conn_, packet);
    }
    // Nothing comes back for a missing connection, a passed limit, a closed connection or an
    // unreadable packet alike; a caller that needs to tell them apart has to look at the time
    // taken, as the flood does.
    std::optional<NetworkPacket> read(std::chrono::milliseconds limit = 5s) {
        if (!conn_) return std::nullopt;
        conn_->setReadDeadline(platform::Clock::now() + limit);
        auto result = readPacket(*conn_);
        auto* received = result.ok() ? &result.value() : nullptr;
        if (!received) return std::nullopt;
        return received->decoded.packet;
    }
    // The status of the next answer, "" when none came.
    std::string answer(std::chrono::milliseconds limit = 5s) {
        auto reply = read(limit);
        return reply ? reply->Status : "";
    }

private:
    std::unique_ptr<platform::TcpConnection> conn_;
};

// TextContent is set even for an empty text. The same builder serves other types: a file carries
// its name there and its content in FileData.
NetworkPacket textPacket(const std::string& id, std::string text, const std::string& type = "text") {
    NetworkPacket p;
    p.Type = type;
    p.DeviceName = "Fremd Gateway";
    p.Status = "pending";
    p.RequestID = id;
    p.TextContent = std::move(text);
    return p;
}

NetworkPacket streamOffer(const std::string& id) {
    NetworkPacket p;
    p.Type = streamPacketType;
    p.DeviceName = "Flut Gateway";
    p.Status = streamStatus::offer;
    p.RequestID = id;
    // The 100 MB are only claimed; the tests send none of them.
    p.TextContent = encodeOffer({"flut.bin", 100'000'000});
    return p;
}

class ApprovalLimitsTest : public ::testing::Test {
protected:
    // May run several times in one test: the engine from the run before must be gone by then,
    // because all runs share the folder home. Engine::start() gives something that tests true on
    // failure. Waiting for the broker's first client keeps early events from being missed.
    void start(ApprovalLimits limits) {
        auto options = test::testEngineOptions(home.path());
        options.approvalLimits = limits;
        engine = std::make_unique<Engine>(options);
        ASSERT_FALSE(engine->start());
        events = std::make_unique<test::EventStreamReader>(engine->httpPort());
        ASSERT_TRUE(test::waitFor([&] { return engine->broker().clientCount() == 1; }));
    }
    // Announcements are not what most cases here are about.
    static ApprovalLimits withoutRate(ApprovalLimits limits = {}) {
        // A burst of a million is far beyond what these tests send, so the other caps decide.
        limits.announcementBurst = 1e6;
        return limits;
    }
    int peerPort() { return static_cast<int>(engine->settings().read().Port); }
    httplib::Response get(const std::string& path) {
        httplib::Client c("127.0.0.1", engine->httpPort());
        return test::checked(c.Get(path));
    }
    bool isWaiting(const std::string& id) {
        // The closing quote belongs to the search, so w-1 does not match a waiting w-10.
        return get("/api/pending").body.find("\"requestID\":\"" + id + "\"") != std::string::npos;
    }
    bool awaitWaiting(const std::string& id) {
        return test::waitFor([&] { return isWaiting(id); });
    }
    int decide(const std::string& id, const std::string& path = "/api/accept") {
        httplib::Client c("127.0.0.1", engine->httpPort());
        return test::checked(c.Post(path, R"({"requestID":")" + id + R"("})", "application/json")).status;
    }
    bool eventFor(const std::string& id, std::chrono::milliseconds limit = 5s) {
        return events->readUntil("\"requestID\":\"" + id + "\"", limit);
    }

    // Members are destroyed in reverse, so the reader goes first, then the engine, and the folder
    // the engine works in last.
    TempDir home;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<test::EventStreamReader> events;
};

TEST_F(ApprovalLimitsTest, OfferFloodLeavesARealRequestVisibleAndAcceptable) {
    start({});
    const int port = peerPort();
    // Every offer is settled at once: answered, or its connection closed
    // because the address holds too many (the program may not have noticed
    // yet that the flood's earlier connections have gone). None is left
    // hanging until the limit.
    std::atomic<int> settled{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                HostilePeer peer("127.0.0.2", port);
                peer.send(streamOffer("flut-" + std::to_string(t) + "-" + std::to_string(i)));
                auto asked = std::chrono::steady_clock::now();
                // The read gives up after 10 s. Coming back empty before 9 s have passed therefore
                // means that the connection has ended, which counts as settled; coming back empty
                // at 10 s means the offer was left hanging.
                if (peer.read(10s) || std::chrono::steady_clock::now() - asked < 9s) ++settled;
            }
        });
    // The real request comes while the flood runs, past its first burst.
    ASSERT_TRUE(test::waitFor([&] { return settled.load() >= 100; }, 30s));
    HostilePeer real("127.0.0.3", port);
    real.send(textPacket("echt-1", "Hallo aus dem Netz"));
    for (auto& thread : flood) thread.join();

    EXPECT_EQ(settled.load(), 600);
    ASSERT_TRUE(awaitWaiting("echt-1"));
    EXPECT_TRUE(eventFor("echt-1"));
    // The flood left the log readable: its first lines are still there.
    EXPECT_TRUE(test::hasLogLine(engine->log(), "[System] Downloads-Ordner festgelegt unter: " +
                                                    engine->downloadsDir().string()));
    EXPECT_TRUE(test::hasLogLine(engine->log(),
                                 "[Warning] Zu viele Anfragen von 127.0.0.2; weitere werden vorerst sofort abgelehnt "
                                 "(diese Meldung höchstens einmal pro Minute)."));
    EXPECT_EQ(decide("echt-1"), 200);
    EXPECT_EQ(real.answer(), "accepted");
}

TEST_F(ApprovalLimitsTest, AnnouncementsBeyondTheRateAreRefusedAtOnce) {
    ApprovalLimits limits;
    limits.announcementBurst = 2;
    // At 0.001 per second the next announcement becomes free after 1000 s, so within the test each
    // address has just its burst of 2.
    limits.announcementsPerSecond = 0.001;
    start(limits);
    HostilePeer first("127.0.0.2", peerPort()), second("127.0.0.2", peerPort());
    first.send(textPacket("r-1", "eins"));
    second.send(textPacket("r-2", "zwei"));
    ASSERT_TRUE(awaitWaiting("r-1") && awaitWaiting("r-2"));

    NetworkPacket voice = textPacket("r-3", "", "walkieTalkie");
    voice.FileData = "UklGRg==";
    HostilePeer third("127.0.0.2", peerPort());
    third.send(voice);
    EXPECT_EQ(third.answer(), "rejected");
    NetworkPacket share = textPacket("r-4", "", "screenShareRequest");
    HostilePeer fourth("127.0.0.2", peerPort());
    // A refused screen share request gets no answer of its own: the first packet to come back on
    // this connection is the acknowledgement of r-5.
    fourth.send(share);
    fourth.send(streamOffer("r-5"));
    EXPECT_EQ(fourth.answer(), streamStatus::acknowledged);
    // A streamed offer is acknowledged first and rejected in a second packet, whose text holds the
    // encoded reason.
    auto busyStream = test::checked(fourth.read(5s));
    EXPECT_EQ(busyStream.Status, streamStatus::rejected);
    EXPECT_NE(decodeReason(busyStream.TextContent.value_or("")).find("ausgelastet"), std::string::npos);
    // A Quorva sender learns why; the status word stays the classic one.
    HostilePeer fifth("127.0.0.2", peerPort());
    fifth.send(textPacket("r-7", "sieben"));
    auto refused = test::checked(fifth.read(5s));
    EXPECT_EQ(refused.Status, "rejected");
    EXPECT_NE(refused.TextContent.value_or("").find("ausgelastet"), std::string::npos);

    HostilePeer other("127.0.0.3", peerPort());  // another address has a rate of its own
    other.send(textPacket("r-6", "sechs"));
    EXPECT_TRUE(awaitWaiting("r-6"));
    // r-6 is the last one sent, so once its event is in, events for the refused ones would be in
    // the received text too.
    EXPECT_TRUE(eventFor("r-6"));
    for (const char* refused : {"r-3", "r-4", "r-5"})
        EXPECT_EQ(events->received().find(std::string("\"") + refused + "\""), std::string::npos) << refused;
    EXPECT_FALSE(test::hasLogLine(engine->log(), "[System] Empfange screenshare request von 'Fremd Gateway' "
                                                 "(Status: pending, ID: r-4)"));
}

// What waits first, then the request that must be answered "rejected" at
// once, without an event.
struct CapCase {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> waiting;  // address, file size (0: a text)
    std::string probeFrom;
    std::size_t probeFile;  // 0: a text
    bool streamed;
};

NetworkPacket filePacket(const std::string& id, std::size_t size) {
    NetworkPacket p = textPacket(id, "datei.bin", "file");
    p.FileData = base64Encode(std::string(size, 'x'));
    return p;
}

TEST_F(ApprovalLimitsTest, FullCapsAnswerRejectedAtOnce) {
    ApprovalLimits limits = withoutRate();
    // The case "five in all" spreads as 2, 2 and 1, so no address reaches its own limit of 3 and
    // the total of 5 alone can refuse the probe.
    limits.waitingPerAddress = 3;
    limits.waitingTotal = 5;
    // Base64 turns a file of 200'000 bytes into 266'668 characters. One fits the share of 300'000,
    // a second does not. For the total, two make 533'336 and a third 800'004, over 700'000; by raw
    // size three would be 600'000 and fit, so the last case depends on the encoded size being
    // counted.
    limits.bytesPerAddress = 300'000;
    limits.bytesTotal = 700'000;
    const std::vector<CapCase> cases = {
        {"three from one address", {{"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}}, "127.0.0.2", 0, false},
        {"three from one address, then a streamed offer",
         {{"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}}, "127.0.0.2", 0, true},
        {"five in all", {{"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.3", 0}, {"127.0.0.3", 0}, {"127.0.0.4", 0}},
         "127.0.0.5", 0, false},
        {"the memory share of one address", {{"127.0.0.2", 200'000}}, "127.0.0.2", 200'000, false},
        {"the memory of all", {{"127.0.0.2", 200'000}, {"127.0.0.3", 200'000}}, "127.0.0.4", 200'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(limits);
        // The connections stay open while the probe is sent; closing them could end the requests
        // that fill the cap.
        std::vector<std::unique_ptr<HostilePeer>> held;
        int n = 0;
        for (const auto& [from, size] : c.waiting) {
            std::string id = "w-" + std::to_string(++n);
            held.push_back(std::make_unique<HostilePeer>(from, peerPort()));
            held.back()->send(size ? filePacket(id, size) : textPacket(id, "wartet"));
            ASSERT_TRUE(awaitWaiting(id));
        }
        HostilePeer probe(c.probeFrom, peerPort());
        if (c.streamed) {
            probe.send(streamOffer("probe"));
            EXPECT_EQ(probe.answer(), streamStatus::acknowledged);
            EXPECT_EQ(probe.answer(), streamStatus::rejected);
        } else {
            probe.send(c.probeFile ? filePacket("probe", c.probeFile) : textPacket("probe", "zu viel"));
            EXPECT_EQ(probe.answer(), "rejected");
        }
        EXPECT_FALSE(isWaiting("probe"));
        EXPECT_EQ(events->received().find("\"probe\""), std::string::npos);
        EXPECT_TRUE(test::awaitLogLine(*engine, test::LogLinePrefix{"[Warning] Zu viele wartende Übertragungsanfragen"}));
        engine->pendingTransfers().declineAll();
        // start() builds the new engine before its assignment releases the old one, so without
        // this reset two engines would share home for a moment.
        engine.reset();
    }
}

TEST_F(ApprovalLimitsTest, TextsLongerThanAnySenderSendsAreRefused) {
    ApprovalLimits limits = withoutRate();
    // 1000 bytes are let through and 1001 refused, so the limit itself is still allowed.
    limits.maxTextBytes = 1000;
    start(limits);
    for (const char* type : {"text", "link", "url", "code", "radioStation"}) {
        SCOPED_TRACE(type);
        HostilePeer atLimit("127.0.0.2", peerPort());
        atLimit.send(textPacket(std::string("ok-") + type, std::string(1000, 'a'), type));
        EXPECT_TRUE(awaitWaiting(std::string("ok-") + type));
        HostilePeer beyond("127.0.0.3", peerPort());
        beyond.send(textPacket(std::string("lang-") + type, std::string(1001, 'a'), type));
        EXPECT_EQ(beyond.answer(), "rejected");
        EXPECT_FALSE(beyond.read(2s)) << "the connection is closed";
        EXPECT_FALSE(isWaiting(std::string("lang-") + type));
        // This decline is what atLimit reads as its rejection; it also empties the list for the
        // next type.
        engine->pendingTransfers().declineAll();
        EXPECT_EQ(atLimit.answer(), "rejected");
    }
    EXPECT_TRUE(test::hasLogLine(engine->log(), "[Warning] Unlesbares Paket von 127.0.0.3: Text mit 1001 Bytes ist zu "
                                                "lang (höchstens 1000); abgelehnt."));
}

// Eight texts far beyond the senders' limit at once (the benchmark sends
// 52 MB each; 8 MB keep this fast and are refused the same way).
TEST_F(ApprovalLimitsTest, EightOversizedTextsHoldNothing) {
    start(withoutRate());
    // More than seven times the default limit of 1048576 bytes that the log line below names.
    const std::string text(8'000'000, 'a');
    std::vector<std::thread> senders;
    std::atomic<int> rejected{0};
    for (int i = 0; i < 8; ++i)
        senders.emplace_back([&, i] {
            HostilePeer peer("127.0.1." + std::to_string(i + 1), peerPort());
            peer.send(textPacket("gross-" + std::to_string(i), text));
            if (peer.answer(20s) == "rejected") ++rejected;
        });
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(rejected.load(), 8);
    EXPECT_EQ(engine->pendingTransfers().size(), 0u);
    EXPECT_EQ(engine->approvalGate().waitingBytes(), 0u);
    // The short wait gives a late event time to show up before the check that there is none.
    EXPECT_EQ(events->readFor(200ms).find("gross-"), std::string::npos);
    // Refused by their length once the type was read, without being kept.
    EXPECT_TRUE(test::hasLogLine(engine->log(), "[Warning] Unlesbares Paket von 127.0.1.1: Text ist zu lang (höchstens "
                                                "1048576 Bytes); abgelehnt."));
}

// Frames being read share a budget per address: a second large frame of
// one address waits until the first is read, one that can never fit is
// closed before its body is read, and other addresses go on meanwhile.
TEST_F(ApprovalLimitsTest, FramesBeingReadShareABudgetPerAddress) {
    ApprovalLimits limits = withoutRate();
    // Base64 makes 2'000'000 characters of each 1'500'000-byte file, so one frame fits the
    // 3'000'000 and two do not.
    limits.framesPerAddress = 3'000'000;
    limits.frameWait = 20s;  // the second frame waits for the first, however slow this machine is
    start(limits);
    auto frameOf = [](const NetworkPacket& p) {
        auto frame = encodeFrame(p);
        return std::string(frame->chars(), frame->size());
    };
    const std::string first = frameOf(filePacket("erst", 1'500'000));
    const std::string second = frameOf(filePacket("zweit", 1'500'000));
    ASSERT_GT(first.size() + second.size(), limits.framesPerAddress);

    test::RawPeer a(peerPort(), "127.0.0.2");
    // Half a frame keeps the first one unfinished, and with it its claim on the address's budget.
    a.sendRaw(first.substr(0, first.size() / 2));
    test::RawPeer b(peerPort(), "127.0.0.2");
    // The engine does not read this frame while it waits, so the write can block once the socket
    // buffers are full; on the test's own thread it would keep the rest of the first frame from
    // being sent.
    std::thread sendSecond([&] { b.sendRaw(second); });
    HostilePeer other("127.0.0.3", peerPort());
    other.send(textPacket("nachbar", "hallo"));
    EXPECT_TRUE(awaitWaiting("nachbar"));
    // Checked after the neighbour's request got through, and before the rest of the first frame
    // frees the budget.
    EXPECT_FALSE(isWaiting("zweit"));
    a.sendRaw(first.substr(first.size() / 2));
    EXPECT_TRUE(awaitWaiting("erst"));
    EXPECT_TRUE(awaitWaiting("zweit"));
    sendSecond.join();

    test::RawPeer never(peerPort(), "127.0.0.4");
    // The frame announces more than 3'500'000 bytes, and at most 4096 of them are sent. That is
    // beyond the 3'000'000 an address may hold, so it is refused by its length, with no body to
    // wait for.
    never.sendRaw(test::frameBytes(R"({"type":"file","fileData":")" + std::string(3'500'000, 'A')).substr(0, 4096));
    EXPECT_TRUE(never.closedByPeer());
    EXPECT_TRUE(test::awaitLogLine(*engine, test::LogLinePrefix{"[Warning] Zu viele gleichzeitig eingehende Pakete von 127.0.0.4"}));
    engine->pendingTransfers().declineAll();
}

TEST_F(ApprovalLimitsTest, TheEventCarriesAPreviewAndThePageAsksForTheRest) {
    ApprovalLimits limits = withoutRate();
    limits.previewBytes = 100;
    start(limits);
    HostilePeer peer("127.0.0.2", peerPort());
    peer.send(textPacket("kurz", std::string(100, '<')));
    ASSERT_TRUE(eventFor("kurz"));
    EXPECT_EQ(test::eventData(events->received(), "file_request").value_or(""),
              R"({"deviceName":"Fremd Gateway","filename":")" + [] {
                  // The file name is made from the text: 27 characters and three dots, 30 in all,
                  // counted before escaping.
                  std::string s;
                  for (int i = 0; i < 27; ++i) s += "\\u003c";
                  return s;
              }() + R"(...","requestID":"kurz","size":100,"textContent":")" + [] {
                  std::string s;
                  for (int i = 0; i < 100; ++i) s += "\\u003c";
                  return s;
              }() + R"(","type":"text"})");

    // 99 bytes, then "ä" across the 100-byte mark, then more.
    std::string longText = std::string(99, 'a') + "ä" + std::string(400, 'b');
    HostilePeer second("127.0.0.3", peerPort());
    second.send(textPacket("lang", longText, "code"));
    ASSERT_TRUE(eventFor("lang"));
    std::string data = test::eventData(events->received(), "file_request", 1).value_or("");
    // The ä takes bytes 100 and 101, so cutting at 100 would split it; the preview ends at 99. The
    // size of 501 is the whole text: 99 + 2 + 400.
    EXPECT_NE(data.find(R"("size":501,"textContent":")" + std::string(99, 'a') + R"(","textTruncated":true,)"),
              std::string::npos) << data;
    std::string list = get("/api/pending").body;
    EXPECT_LT(list.find("\"kurz\""), list.find("\"lang\"")) << "the oldest first";
    EXPECT_NE(list.find(R"("textContent":")" + std::string(99, 'a') + R"(","textTruncated":true)"), std::string::npos);
    auto whole = get("/api/pending/text?requestID=lang");
    EXPECT_EQ(whole.status, 200);
    EXPECT_NE(whole.body.find(R"("textContent":")" + longText + "\""), std::string::npos);
    EXPECT_EQ(get("/api/pending/text?requestID=weg").status, 404);

    EXPECT_EQ(decide("lang"), 200);
    EXPECT_EQ(second.answer(), "accepted");
    auto history = engine->history().list();
    // kurz is still undecided, so the accepted lang is the one entry in the history.
    ASSERT_TRUE(history && history->size() == 1);
    EXPECT_EQ((*history)[0].Content, longText) << "the history keeps the whole text";
}

}  // namespace
}  // namespace quorva
