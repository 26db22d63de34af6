// Handlers called directly, without HTTP: their rules are plain functions of
// the request parts they take.
#include <gtest/gtest.h>

#include "app/settings_api.h"
#include "outbound/send_api.h"
#include "support/test_support.h"

namespace quorva {
namespace {

// Bodies go straight to parseSettings, and the table compares only acceptance and the start of the
// refusal text. One accepted body is therefore parsed again after the loop to check that each
// value lands in its field.
TEST(SettingsRules, FieldsMatchTheirKeysInAnyCaseAndMustHaveTheirKind) {
    struct Case {
        std::string body;
        bool accepted;
        // Left empty it matches any message, so the "{kaputt" row asks only for a refusal, not for
        // a particular text.
        std::string error;  // start of the 400 text
    } cases[] = {
        {R"({"PeerName":"Ada","GroupID":"Team","Port":12346,"DiscoveryURL":"http://127.0.0.1:8700"})", true, ""},
        {R"({"peername":"Ada","groupid":"Team","port":1,"discoveryurl":""})", true, ""},  // keys in any case
        {R"({"PeerName":"Ada","GroupID":"Team","Port":"12346","DiscoveryURL":""})", false,
         "json: cannot unmarshal string into field Port"},
        {R"({"PeerName":7,"GroupID":"Team","Port":1,"DiscoveryURL":""})", false,
         "json: cannot unmarshal number into field PeerName"},
        {"{kaputt", false, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parseSettings(c.body);
        EXPECT_EQ(parsed.ok(), c.accepted) << c.body;
        if (!parsed.ok()) {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test; the parser may add more text behind it.
            EXPECT_EQ(parsed.message().rfind(c.error, 0), 0u) << c.body << " gave " << parsed.message();
        }
    }
    // "x" is no URL and is still taken: parsing checks a field's kind, not its form.
    auto parsed = parseSettings(R"({"PeerName":"Ada","GroupID":"Team","Port":12346,"DiscoveryURL":"x"})");
    ASSERT_TRUE(parsed.ok());
    const auto& config = parsed.value();
    EXPECT_EQ(config.PeerName, "Ada");
    EXPECT_EQ(config.GroupID, "Team");
    EXPECT_EQ(config.Port, 12346);
    EXPECT_EQ(config.DiscoveryURL, "x");
}

TEST(SettingsRules, TheOfferedNameIsCleanUtf8OfSaneLength) {
    // In the control character row the literal is split after \x01 because a hex escape swallows
    // the hex digits that follow, and b is one. In the last row 62 x and the two bytes of ü make
    // 64; a cut at 63 would leave half of ü, so 62 bytes remain.
    struct Case {
        std::string hostName;
        std::string offered;
    } cases[] = {
        {"werkstatt-pc", "werkstatt-pc"},
        {"", ""},
        {"a\x01" "b\nc\x7f", "abc"},                     // control characters go
        {"b\xffro\xc3", "bro"},                           // bytes of no character go
        {std::string(100, 'x'), std::string(63, 'x')},    // cut to 63 bytes
        {std::string(62, 'x') + "ü", std::string(62, 'x')},  // never inside a character
    };
    for (const auto& c : cases) EXPECT_EQ(offeredPeerName(c.hostName), c.offered) << c.hostName;
}

TEST(SendErrors, AnswersOfAnUploadThatCannotGoOut) {
    test::TempDir home;
    Engine engine(test::testEngineOptions(home.path()));
    ASSERT_FALSE(engine.start());
    const std::string closed = "127.0.0.1:" + std::to_string(test::closedLocalPort());
    struct Case {
        std::string endpoint;
        // Handed to answerSend beside the request, so a missing file and an empty one stay apart:
        // the third row has size 0 and still reaches the dial.
        bool haveFile;
        int status;
        std::string body;
        std::string type = "";
        std::size_t size = 0;
    } cases[] = {
        {closed, false, 400, "{\"error\":\"Dateiupload fehlgeschlagen\"}\n"},
        {"", true, 400, "{\"error\":\"Ziel-Endpunkt fehlt\"}\n"},
        {closed, true, 504, R"({"error":"Konnte Peer auf )" + closed + R"( nicht erreichen. Offline oder Port blockiert."})"},
        // A text snippet of 1 MB still goes out; one byte more is refused before dialling.
        {closed, true, 504, R"({"error":"Konnte Peer auf )" + closed + R"( nicht erreichen. Offline oder Port blockiert."})",
         "text", 1u << 20},
        {closed, true, 413, "{\"error\":\"Text zu lang: ein Text-Snippet darf höchstens 1 MB groß sein\"}\n", "code",
         (1u << 20) + 1},
        {closed, true, 504, R"({"error":"Konnte Peer auf )" + closed + R"( nicht erreichen. Offline oder Port blockiert."})",
         "file", (1u << 20) + 1},
    };
    // Nothing listens on the closed port, so 504 shows that a request passed the checks and was
    // dialled, while 400 and 413 show that it was stopped before. The same 1048577 bytes are
    // refused as "code" and dialled as "file".
    for (const auto& c : cases) {
        SendRequest request;
        request.endpoint = c.endpoint;
        request.targetName = "Niemand";
        request.fileName = "a.txt";
        request.type = c.type;
        ASSERT_TRUE(request.content.resize(c.size));
        HttpAnswer answer = answerSend(engine.outbound(), request, c.haveFile);
        EXPECT_EQ(answer.status, c.status) << c.endpoint;
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.contentType, "application/json");
    }
}

}  // namespace
}  // namespace quorva
