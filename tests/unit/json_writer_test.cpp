/*
 * Checks the JSON text byte for byte: first the escaping of single strings through
 * appendJsonString, then the commas and nesting that JsonWriter puts around values.
 */
#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace quorva {
namespace {

// The positions in the long rows are chosen against blocks of 16 bytes. After 37 letters "<" is at
// offset 5 of the third block. In the last row \x01 is at index 31, the last byte of the second
// block, and \xff at index 48, the first byte of the fourth.
TEST(JsonWriter, EscapesHtmlControlAndInvalidText) {
    struct Case {
        std::string input;
        std::string json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x1b[2J", R"("\u001b[2J")"},
        {"Grüße €", "\"Grüße €\""},
        {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xc3", R"("cut \ufffd")"},
        // Long runs go through the 16-byte scan; specials at every offset of a block.
        {std::string(37, 'a') + "<" + std::string(5, 'b') + "\xc3\xa4" + std::string(20, 'c') + "\"",
         "\"" + std::string(37, 'a') + "\\u003c" + std::string(5, 'b') + "\xc3\xa4" + std::string(20, 'c') + "\\\"\""},
        {std::string(31, 'x') + "\x01" + std::string(16, 'y') + "\xff", "\"" + std::string(31, 'x') + "\\u0001" +
                                                                       std::string(16, 'y') + "\\ufffd\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.input);
        EXPECT_EQ(out, c.json) << c.input;
    }
}

// Members come out in the order of the calls, not sorted: "z" stays before "a". Each begin call
// needs its matching end call.
TEST(JsonWriter, KeepsMemberOrderAndNests) {
    JsonWriter w;
    w.beginObject().member("z", 1).member("a", "x").key("list").beginArray().string("p").number(-2).null().endArray()
        .member("ok", true).endObject();
    EXPECT_EQ(w.text(), R"({"z":1,"a":"x","list":["p",-2,null],"ok":true})");
}

}  // namespace
}  // namespace quorva
