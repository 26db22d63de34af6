/*
 * Calls the helpers behind file downloads directly: taking a file name out of a request, writing
 * it into Content-Disposition, converting HTTP dates, parsing Range headers and choosing a content
 * type. Where a test has a table, a loop compares each row with its expected result and prints the
 * input on failure, so the broken row can be found. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "store/content_type.h"
#include "store/downloads_api.h"
#include "store/file_server.h"

namespace quorva {
namespace {

// Slash, backslash and a drive prefix all end an element, so "C:win.ini" gives "win.ini". If the
// last element is empty, "." or "..", or holds a NUL byte, there is no name at all. The NUL row
// passes its length 3 because a plain literal would end after "a".
TEST(RequestedFileName, KeepsOnlyTheFinalElement) {
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    } cases[] = {
        {"bild.png", "bild.png"},
        {"..\\..\\x", "x"},
        {"../../x", "x"},
        {"/etc/passwd", "passwd"},
        {"C:\\Windows\\win.ini", "win.ini"},
        {"C:win.ini", "win.ini"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {"///", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(requestedFileName(c.name), c.expected) << c.name;
}

TEST(ContentDisposition, QuotesAndPercentEncodes) {
    EXPECT_EQ(contentDisposition("Mein \"Bild\".png"),
              "attachment; filename=\"Mein \\\"Bild\\\".png\"; filename*=UTF-8''Mein%20%22Bild%22.png");
    // The filename* form encodes UTF-8 bytes, so "ü" becomes %C3%BC, while $&+:=@~ stay as they
    // are. The quoted form keeps the whole name unchanged here, as it holds no quote.
    EXPECT_EQ(contentDisposition("Grüße;a,b?%/$&+:=@~.txt"),
              "attachment; filename=\"Grüße;a,b?%/$&+:=@~.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe%3Ba%2Cb%3F%25%2F$&+:=@~.txt");
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("gestern"), std::nullopt);
}

TEST(Ranges, ParseLikeAStandardFileServer) {
    struct Case {
        std::string header;
        RangeResult result;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
    } cases[] = {
        {"bytes=0-4", RangeResult::ranges, {{0, 5}}},
        {"bytes=5-", RangeResult::ranges, {{5, 95}}},
        {"bytes=-10", RangeResult::ranges, {{90, 10}}},
        {"bytes=90-200", RangeResult::ranges, {{90, 10}}},
        {"bytes=0-0, 10-19", RangeResult::ranges, {{0, 1}, {10, 10}}},
        {"bytes=-200", RangeResult::ranges, {{0, 100}}},
        {"bytes=0-99,0-99", RangeResult::whole, {}},  // more than the file
        {"bytes=100-", RangeResult::unsatisfiable, {}},
        {"bytes=5-2", RangeResult::unsatisfiable, {}},
        {"items=0-1", RangeResult::unsatisfiable, {}},
        {"bytes=x-1", RangeResult::unsatisfiable, {}},
    };
    for (const auto& c : cases) {
        std::vector<ByteRange> got;
        // The file size is 100, so "bytes=-10" starts at 90 and "bytes=90-200" is cut to the 10
        // bytes left. For whole and unsatisfiable the vector must stay empty.
        EXPECT_EQ(parseRanges(c.header, 100, got), c.result) << c.header;
        ASSERT_EQ(got.size(), c.ranges.size()) << c.header;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.ranges[i].first) << c.header;
            EXPECT_EQ(got[i].length, c.ranges[i].second) << c.header;
        }
    }
}

TEST(ContentType, ExtensionFirstThenSniffing) {
    EXPECT_EQ(contentTypeByExtension("a.PNG"), "image/png");
    EXPECT_EQ(contentTypeByExtension("noext"), "");
    using namespace std::string_literals;
    // Rows with NUL bytes need the s suffix, or the string would end at the first one. In the MP4
    // row the literal is split after \x18 because the "f" of "ftyp" would otherwise be read as
    // another hex digit.
    struct Case {
        std::string head, type;
    } cases[] = {
        {"  <!doctype html><p>", "text/html; charset=utf-8"},
        {"<html>", "text/html; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xff\xd8\xff\xe0", "image/jpeg"},
        {"GIF89a", "image/gif"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
        {"OggS\0\x02"s, "application/ogg"},
        {"ID3\x04", "audio/mpeg"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
        {"PK\x03\x04", "application/zip"},
        {"Hallo Welt\n", "text/plain; charset=utf-8"},
        {"\x01\x02\x03", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace quorva
