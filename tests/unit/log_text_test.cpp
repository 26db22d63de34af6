// Text from other machines in log lines: control characters and bytes that
// form no character are replaced, printable text stays, and a forged line
// cannot split a log entry in two.
#include <gtest/gtest.h>

#include "core/activity_log.h"
#include "core/text.h"

namespace quorva {
namespace {

const std::string mark = "\xEF\xBF\xBD";  // U+FFFD

TEST(ReplaceControlCharacters, ReplacesControlsAndBrokenBytesKeepsPrintableText) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a\nb", "a#b"},
        {"a\r\nb", "a##b"},
        {"\x1b[31mrot", "#[31mrot"},
        {"tab\tnul" + std::string(1, '\0'), "tab#nul#"},
        {"del\x7f", "del#"},
        {"c1 \xc2\x80 \xc2\x9b \xc2\x9f", "c1 # # #"},  // U+0080, U+009B, U+009F
        {"\xc2\xa0nbsp \xc2\xa9", "\xc2\xa0nbsp \xc2\xa9"},  // U+00A0 and © are printable
        {"Grüße 日本 😀", "Grüße 日本 😀"},
        {"\x9b" "2J", "#2J"},           // a lone C1 byte
        {"\xc3", "#"},                  // cut short at the end
        {"\xc3(", "#("},                // lead byte without its continuation
        {"\xc0\xaf", "##"},             // overlong "/"
        {"\xed\xa0\x80", "###"},        // a surrogate
        {"\xf4\x90\x80\x80", "####"},   // above U+10FFFF
        {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // U+2028 is no control character here
    };
    for (const auto& c : cases) EXPECT_EQ(replaceControlCharacters(c.text, "#"), c.expected) << c.text;
}

// A name from another machine cannot pass for another name or drive what
// shows it: direction overrides and marks, controls and broken bytes go.
TEST(CleanPeerName, DropsWhatCouldDisguiseANameAndKeepsTheRest) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"\u202E" "ecilA", "ecilA"},
        {"Al\u2066ice\u2069\u200F", "Alice"},
        {std::string("Bea\0Gateway", 11), "BeaGateway"},
        {"Bea\x1b[31m rot\r\n", "Bea[31m rot"},
        {"J\xC3\xBCrgen \xE2\x80\x93 B\xC3\xBCro \xF0\x9F\x98\x80", "J\xC3\xBCrgen \xE2\x80\x93 B\xC3\xBCro \xF0\x9F\x98\x80"},
        {"kaputt\xC3", "kaputt"},
        {"\xC2\x9B" "2J", "2J"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPeerName(c.name), c.shown) << c.name;
    EXPECT_EQ(cleanPeerName(std::string(400, 'a')).size(), peerTextLimit + std::string("…").size());
}

TEST(ActivityLog, PeerTextCannotForgeLines) {
    ActivityLog log(nullptr);
    struct Case {
        std::string message, expected;
    } cases[] = {
        {"Anfrage von Bob\n[12:00:00] [Success] Datei gespeichert", "Anfrage von Bob" + mark + "[12:00:00] [Success] Datei gespeichert"},
        {"Name \x1b]0;Titel\x07 Ende", "Name " + mark + "]0;Titel" + mark + " Ende"},
        {"Grüße von Zoë", "Grüße von Zoë"},
    };
    for (const auto& c : cases) {
        log.clear();
        log.writeLog(c.message, LogCategory::incoming);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        auto text = lines[0].substr(lines[0].find("[Incoming] ") + 11);
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
}  // namespace quorva
