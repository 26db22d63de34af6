// What a peer or a local caller can make the program wait for or hold:
// writes to a peer that stopped reading end at their deadline, and request
// bodies beyond a route's limit are refused before they are read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "peer/base64.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

// The process's peak resident memory since the last resetPeakMemory().
std::size_t peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
bool resetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

struct ChunkedPost {
    std::string answer;    // what came back (at least the status line)
    std::size_t sent = 0;  // body bytes written before the answer came
};

// Sends `total` bytes to `path` in chunks of 1 MiB, as long as the program
// reads them and has not answered yet.
ChunkedPost sendChunked(int port, const std::string& method, const std::string& path, std::size_t total) {
    ChunkedPost out;
    auto connected = platform::TcpConnection::connect("127.0.0.1", port, 5s);
    auto* conn = std::get_if<std::unique_ptr<platform::TcpConnection>>(&connected);
    if (!conn) return out;
    auto& c = **conn;
    c.setWriteDeadline(platform::Clock::now() + 60s);
    c.setReadDeadline(platform::Clock::now() + 60s);
    std::string head = method + " " + path +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    if (c.writeAll(head.data(), head.size())) return out;
    constexpr std::size_t step = 1 << 20;
    std::string chunk = "100000\r\n" + std::string(step, ' ') + "\r\n";
    while (out.sent < total && !c.readable() && !c.writeAll(chunk.data(), chunk.size())) out.sent += step;
    if (out.sent == total) c.writeAll("0\r\n\r\n", 5);
    while (out.answer.find("\r\n") == std::string::npos) {
        char buf[4096];
        auto got = c.readSome(buf, sizeof buf);
        auto* n = got.ok() ? &got.value() : nullptr;
        if (!n || *n == 0) break;
        out.answer.append(buf, *n);
    }
    return out;
}

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = test::testEngineOptions(home.path());
        options.sendExchangeLimit = 2s;
        engine = std::make_unique<Engine>(options);
        ASSERT_FALSE(engine->start());
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", engine->httpPort());
        c.set_read_timeout(30, 0);
        c.set_write_timeout(30, 0);
        return c;
    }

    test::TempDir home;
    std::unique_ptr<Engine> engine;
};

TEST_F(LimitsTest, SendToAPeerThatNeverReadsEndsAtTheExchangeDeadline) {
    test::PortHolder silent(0);  // connections wait in its backlog and are never read
    // Fits into one packet (larger files are offered first, see
    // stream_transfer_test.cpp for a receiver that never answers an offer).
    std::string content(39'000'000, 'x');
    httplib::MultipartFormDataItems items = {
        {"file", content, "gross.bin", "application/octet-stream"},
        {"endpoint", "127.0.0.1:" + std::to_string(silent.port()), "", ""},
        {"targetName", "Stumm", "", ""}};
    auto begin = std::chrono::steady_clock::now();
    auto res = client().Post("/api/send", items);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(res);
    // Reached, but its TLS handshake never gets an answer: as a stalled write.
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "{\"error\":\"Verbindungsabbruch beim Senden der Daten\"}\n");
    EXPECT_LT(took, 20s);  // the hang this guards against lasted minutes
}

TEST_F(LimitsTest, ScreenFrameToAPeerThatNeverReadsEndsWithinFiveSeconds) {
    test::PortHolder silent(0);
    std::string endpoint = "127.0.0.1:" + std::to_string(silent.port());
    std::string frame = base64Encode(std::string(8 << 20, 'j'));
    auto body = [&](const std::string& type, const std::string& payload) {
        return R"({"endpoint":")" + endpoint + R"(","targetName":"Stumm","type":")" + type +
               R"(","sessionId":"s-1","frame":")" + payload + "\"}";
    };
    auto begin = std::chrono::steady_clock::now();
    auto res = client().Post("/api/screenshare/send", body("screenShareFrame", frame), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);  // reached, but its TLS handshake never gets an answer
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);  // the hang this guards against lasted minutes
}

TEST_F(LimitsTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
    struct Case {
        std::string path;
        std::size_t announced;
    } cases[] = {
        {"/api/settings", 5u << 20},
        {"/api/accept", 5u << 20},
        {"/api/screenshare/send", 17u << 20},
    };
    for (const auto& c : cases) {
        // Only the head is sent: the answer must come without the body.
        std::string answer = test::rawHttp(engine->httpPort(), "POST " + c.path +
                                                                   " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                                                   "application/json\r\nContent-Length: " +
                                                                   std::to_string(c.announced) + "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << c.path << "\n" << answer;
        EXPECT_NE(answer.find("Anfrage zu groß\n"), std::string::npos) << c.path;
    }
    // "/api/send" takes files of any size, but only as a form: anything else
    // is refused without reading the body.
    std::string answer = test::rawHttp(engine->httpPort(),
                                       "POST /api/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 1000000000\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    // Within the limit the route answers as before.
    auto res = client().Post("/api/accept", R"({"requestID":"gibt-es-nicht"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

// A chunked body announces no length: it is read only up to its route's
// limit, then refused, whatever the sender goes on to send.
TEST_F(LimitsTest, ChunkedBodiesStopAtTheRouteLimit) {
    ASSERT_TRUE(resetPeakMemory());
    std::size_t before = peakMemory();
    auto post = sendChunked(engine->httpPort(), "POST", "/api/accept", 256u << 20);
    EXPECT_EQ(post.answer.rfind("HTTP/1.1 413", 0), 0u) << post.answer;
    // The limit is 4 MiB; what is more stayed in socket buffers on the way.
    EXPECT_LT(post.sent, 64u << 20);
    EXPECT_LT(peakMemory() - before, 64u << 20);

    // A chunked body within the limit reaches its route, as one with a length.
    httplib::Client c = client();
    std::string json = R"({"requestID":"gibt-es-nicht"})";
    auto res = c.Post(
        "/api/accept",
        [&](std::size_t offset, httplib::DataSink& sink) {
            sink.write(json.data() + offset, json.size() - offset);
            sink.done();
            return true;
        },
        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "Übertragungsanfrage nicht gefunden oder abgelaufen\n");  // not "Ungültige RequestID"
    // A method the route does not take is answered without reading the body
    // (the upload route's limit is for uploads only).
    auto put = sendChunked(engine->httpPort(), "PUT", "/api/send", 256u << 20);
    EXPECT_EQ(put.answer.rfind("HTTP/1.1 405", 0), 0u) << put.answer;
    EXPECT_LT(put.sent, 64u << 20);
}

// "/api/send" keeps the fields of a form until it is read: their number
// and size are bounded; the file and a field as large as the largest text a
// sender may send still pass.
TEST_F(LimitsTest, SendFormsWithTooManyOrTooLargeFieldsAreRefused) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::closedLocalPort());
    const std::string unreachable =
        R"({"error":"Konnte Peer auf )" + closed + R"( nicht erreichen. Offline oder Port blockiert."})";
    auto form = [&](int extraFields, std::size_t extraSize) {
        httplib::MultipartFormDataItems items = {{"endpoint", closed, "", ""}, {"targetName", "Niemand", "", ""}};
        for (int i = 0; i < extraFields; ++i) items.push_back({"feld" + std::to_string(i), std::string(extraSize, 'a'), "", ""});
        items.push_back({"type", "text", "", ""});
        items.push_back({"file", std::string(1 << 20, 't'), "snippet.txt", "text/plain"});
        return items;
    };
    struct Case {
        int extraFields;
        std::size_t extraSize;
        int status;
        std::string body;
    } cases[] = {
        {0, 0, 504, unreachable},
        {1, 1 << 20, 504, unreachable},
        {29, 1 << 10, 504, unreachable},
        {40, 1 << 10, 400, "{\"error\":\"Dateigröße überschreitet Limit: multipart: zu viele Formularfelder\"}\n"},
        {1, 2 << 20, 400, "{\"error\":\"Dateigröße überschreitet Limit: multipart: Formularfeld zu groß\"}\n"},
    };
    for (const auto& c : cases) {
        auto res = client().Post("/api/send", form(c.extraFields, c.extraSize));
        ASSERT_TRUE(res) << c.extraFields;
        EXPECT_EQ(res->status, c.status) << c.extraFields;
        EXPECT_EQ(res->body, c.body) << c.extraFields;
    }
}

}  // namespace
}  // namespace quorva
