// A file written for its owner alone lets nobody else in, also when a file
// of that name was there before; other files stay readable for others.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace quorva {
namespace {

TEST(OwnerOnlyFile, LetsNobodyElseInOtherFilesStayReadable) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file of that name yet
        unsigned mode;
        bool ownerOnly;
    } cases[] = {
        {"new, owner only", nullptr, 0600, true},
        {"new, readable", nullptr, 0644, false},
        {"over a readable file, owner only", "alt", 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto file = dir.path() / "datei";
        if (c.before) {
            ASSERT_TRUE(platform::writeWholeFile(file, c.before, 0644).ok());
        }
        auto written = platform::writeWholeFile(file, "inhalt", c.mode);
        ASSERT_TRUE(written.ok()) << written.message();
        EXPECT_EQ(test::readFile(file), "inhalt");
        EXPECT_EQ(test::onlyOwnerMayAccess(file), c.ownerOnly);
    }
}

}  // namespace
}  // namespace quorva
