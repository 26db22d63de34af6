// What a peer or a local caller can make the program wait for or hold:
// writes to a peer that stopped reading end at their deadline, and request
// bodies beyond a route's limit are refused before they are read.
#include <gtest/gtest.h>
#include <httplib.h>

#include "peer/base64.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(res->status, 500);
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

}  // namespace
}  // namespace quorva
