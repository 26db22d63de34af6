/*
 * Builds one request by hand and checks how StreamRequest looks up headers and query parameters,
 * which follow different rules for case but the same rule for repeated names.
 */
#include "core/http_stream.h"

#include <gtest/gtest.h>

namespace quorva {
namespace {

// A request as the HTTP layer hands it on: header names in whatever case the
// client sent, a name given twice, a query parameter given twice.
using Pairs = std::initializer_list<std::pair<const char*, const char*>>;

StreamRequest sample() {
    StreamRequest req{"GET", "/api/download/file", {}, {}};
    for (auto [name, value] :
         Pairs{{"range", "bytes=0-9"}, {"If-None-Match", "\"a\""}, {"RANGE", "bytes=5-"}, {"if-none-match", "\"b\""}})
        req.headers.emplace(name, value);
    for (auto [name, value] : Pairs{{"name", "erste.txt"}, {"inline", "true"}, {"name", "zweite.txt"}})
        req.params.emplace(name, value);
    return req;
}

// Both spellings of the range header count as one name, and the value added first wins, so every
// lookup gives "bytes=0-9" and not "bytes=5-". The whole name must match: "Rang" finds nothing.
TEST(StreamRequest, HeaderNamesIgnoreCaseAndTheFirstValueCounts) {
    const StreamRequest req = sample();
    struct Case {
        const char* name;
        bool present;
        const char* value;
    } cases[] = {
        {"Range", true, "bytes=0-9"},     {"range", true, "bytes=0-9"},      {"RaNgE", true, "bytes=0-9"},
        {"IF-NONE-MATCH", true, "\"a\""}, {"If-Match", false, ""},           {"Rang", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(req.hasHeader(c.name), c.present) << c.name;
        // An absent header reads as an empty string, so hasHeader is needed to tell it from one
        // sent without a value.
        EXPECT_EQ(req.header(c.name), c.value) << c.name;
    }
}

TEST(StreamRequest, QueryNamesAreExactAndTheFirstValueCounts) {
    const StreamRequest req = sample();
    EXPECT_EQ(req.param("name"), "erste.txt");
    EXPECT_EQ(req.param("inline"), "true");
    EXPECT_TRUE(req.hasParam("inline"));
    // Unlike a header name, "Name" does not find "name".
    EXPECT_FALSE(req.hasParam("Name"));
    EXPECT_EQ(req.param("Name"), "");
}

}  // namespace
}  // namespace quorva
